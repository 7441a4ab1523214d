/*
 * Turns text into a double-quoted string with backslash escapes. quote() adds the quotes and
 * style.utf8 picks the walk: by decoded code point, with Unicode categories deciding what is shown
 * as is, or byte by byte, where bytes from 0x80 up pass through apart from optional C1 escapes.
 * Both walks ask common_escape before applying their own rules.
 */
#include "base/quote.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/utf8.h"

namespace base {
namespace {

void append_code(std::string& out, std::uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out += buf;
}

// The escape every style shares, or nullptr.
const char* common_escape(std::uint32_t c, const QuoteStyle& style) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case 0: return style.nul_as_zero ? "\\0" : nullptr;
    default: return nullptr;
  }
}

bool prints(utf8proc_int32_t cp) {
  // Space is in category ZS, which is refused below, so it is let through first.
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS: return false;
    default: return true;
  }
}

void quote_utf8(std::string& out, std::string_view text, const QuoteStyle& style) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // decode must move i forward even when it fails, since the loop goes on from i. One escape is
    // written per failure; the hex style shows only the byte at start.
    const std::optional<char32_t> cp = utf8::decode(text, i);
    if (!cp) {
      if (style.invalid_as_hex) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[start]));
        out += buf;
      } else {
        append_code(out, 0xfffd);
      }
      continue;
    }
    if (const char* e = common_escape(*cp, style))
      out += e;
    else if (prints(static_cast<utf8proc_int32_t>(*cp)))
      out.append(text.substr(start, i - start));
    else
      append_code(out, *cp);
  }
}

void quote_bytes(std::string& out, std::string_view text, const QuoteStyle& style) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (const char* e = common_escape(c, style)) {
      out += e;
    } else if (c < 0x20 || c == 0x7f) {
      append_code(out, c);
    } else if (style.c1_controls && c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      append_code(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string quote(std::string_view text, const QuoteStyle& style) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  if (style.utf8)
    quote_utf8(out, text, style);
  else
    quote_bytes(out, text, style);
  out += '"';
  return out;
}

}  // namespace base
