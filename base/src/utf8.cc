#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace base::utf8 {

std::optional<char32_t> decode(std::string_view s, std::size_t& i) {
  const auto c = static_cast<std::uint8_t>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte fixes the length and the range of the second byte, which
  // rules out overlong forms, surrogates and values past U+10FFFF.
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return std::nullopt;
  }
  if (s.size() - i < len) {
    ++i;
    return std::nullopt;
  }
  const auto second = static_cast<std::uint8_t>(s[i + 1]);
  if (second < lo || second > hi) {
    ++i;
    return std::nullopt;
  }
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

bool valid(std::string_view s) {
  // Stored texts are mostly ASCII: runs of it pass eight bytes at a time,
  // then byte by byte, and only the rest is decoded.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const char* const p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (true) {
    for (std::uint64_t word; n - i >= sizeof word; i += sizeof word) {
      std::memcpy(&word, p + i, sizeof word);
      if (word & kHighBits) break;
    }
    while (i < n && static_cast<std::uint8_t>(p[i]) < 0x80) ++i;
    if (i == n) return true;
    std::size_t at = i;
    if (!decode(s, at)) return false;
    i = at;
  }
}

}  // namespace base::utf8
