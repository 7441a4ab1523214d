// UTF-8 in its strict form: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing past U+10FFFF, no sequence cut short. The stored records, the model
// files and the diagnostics all read UTF-8 through these two routines, so one
// byte string is well-formed, or not, the same way everywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// True when every byte of s belongs to a well-formed sequence.
bool valid(std::string_view s);

// Decodes the sequence at s[i] and moves i past it. A byte that starts no
// well-formed sequence gives nothing and moves i on by that one byte, so a
// caller can put its own stand-in for it and go on. REQUIRES: i < s.size().
std::optional<char32_t> decode(std::string_view s, std::size_t& i);

// decode, with U+FFFD standing for each byte that starts no well-formed
// sequence.
inline char32_t decode_or_replace(std::string_view s, std::size_t& i) {
  return decode(s, i).value_or(kReplacement);
}

}  // namespace base::utf8
