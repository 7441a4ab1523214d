// Quoting of texts inside diagnostic messages: the text between double
// quotes, with '"' and '\\' behind a backslash, \n \r \t, and what would not
// show escaped as \u{<hex>}. Each message format fixes the remaining escapes
// in its QuoteStyle; the texts of the existing messages depend on them byte
// for byte, so a component keeps its style once chosen.
#pragma once

#include <string>
#include <string_view>

namespace base {

struct QuoteStyle {
  // Decode UTF-8 and escape the characters that do not print (control,
  // format, surrogate, private-use, unassigned, separators other than the
  // space); otherwise go byte by byte, escaping the ASCII controls and DEL
  // and keeping every byte from 0x80 as it is.
  bool utf8 = false;
  // NUL as \0; otherwise as \u{0}.
  bool nul_as_zero = true;
  // Byte by byte only: a C1 control (U+0080..U+009F, the bytes C2 80..C2 9F)
  // escaped as \u{<hex>}.
  bool c1_controls = false;
  // UTF-8 only: a byte that starts no valid sequence as \x<2 hex digits>;
  // otherwise as the replacement character's code, \u{fffd}.
  bool invalid_as_hex = false;
};

std::string quote(std::string_view text, const QuoteStyle& style);

}  // namespace base
