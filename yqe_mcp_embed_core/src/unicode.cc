/*
 * Encodes code points as UTF-8, sorts them into character classes, and lowercases and normalizes
 * text for the tokenizer. All the class tests except the whitespace one are binary searches over
 * range tables from unicode_tables.inc, which is included after the two structs because its tables
 * are arrays of them. Lowercasing searches a table of its own and writes through append, while
 * normalization is handed to utf8proc. No call leaves state behind for the next one.
 */
#include "unicode.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/utf8.h"

namespace yqe_mcp_embed_core::unicode {
namespace {

// Both ends are inclusive: in_ranges accepts c equal to last.
struct CodeRange {
  char32_t first;
  char32_t last;
};
struct LowerMapping {
  char32_t from;
  char32_t to;
  char32_t to2;  // second code point, 0 if none
};

#include "unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  // The table must be sorted with no overlaps. upper_bound finds the first range that starts after
  // c, so only the range before it can hold c. With ranges 30-39 and 41-5A (hex), 40 lands on the
  // second, steps back to the first and fails the check against 39.
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  if (it == std::begin(table)) return false;
  --it;
  return c <= it->last;
}

}  // namespace

std::size_t length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t count_chars(std::string_view s) {
  // Counts every byte that is not a continuation byte (10xxxxxx), so a two-byte letter counts
  // once.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool is_whitespace(char32_t c) {
  return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t leading_whitespace(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size()) {
    // Decoding advances i, and n follows only after the code point proved to be whitespace, so the
    // first other character is not counted.
    std::size_t i = n;
    if (!is_whitespace(base::utf8::decode_or_replace(s, i))) break;
    n = i;
  }
  return n;
}

std::size_t trailing_whitespace(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0) {
    // Steps back over continuation bytes to the lead byte: for U+3000 (E3 80 80) start moves back
    // two more bytes.
    std::size_t start = e - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!is_whitespace(base::utf8::decode_or_replace(s, i))) break;
    e = start;
  }
  return s.size() - e;
}

bool is_removed_by_clean(char32_t c) { return in_ranges(k_removed, c); }
bool is_chinese(char32_t c) { return in_ranges(k_chinese, c); }
bool is_punctuation(char32_t c) { return in_ranges(k_punctuation, c); }
bool is_nonspacing_mark(char32_t c) { return in_ranges(k_nonspacing_mark, c); }
bool is_combining_mark(char32_t c) { return in_ranges(k_combining_mark, c); }
bool is_word(char32_t c) { return in_ranges(k_word, c); }

bool is_numeric(char32_t c) { return in_ranges(k_numeric, c); }
bool is_alphanumeric(char32_t c) { return in_ranges(k_alphanumeric, c); }

void append_lower(std::string& out, char32_t c) {
  auto it = std::lower_bound(std::begin(k_lowercase), std::end(k_lowercase), c,
                             [](const LowerMapping& m, char32_t v) { return m.from < v; });
  // lower_bound may stop at a larger key, so a code point without an entry is appended unchanged.
  if (it == std::end(k_lowercase) || it->from != c) {
    append(out, c);
    return;
  }
  append(out, it->to);
  if (it->to2 != 0) append(out, it->to2);
}

std::optional<std::string> normalize(std::string_view s, Form form) {
  int options = UTF8PROC_STABLE;
  switch (form) {
    case Form::NFC: options |= UTF8PROC_COMPOSE; break;
    case Form::NFD: options |= UTF8PROC_DECOMPOSE; break;
    case Form::NFKC: options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    case Form::NFKD: options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
  }
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                        static_cast<utf8proc_ssize_t>(s.size()), &out,
                        static_cast<utf8proc_option_t>(options));
  // utf8proc_map allocates the result with malloc. Taking ownership before the error check frees
  // it on both returns.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (n < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace yqe_mcp_embed_core::unicode
