/*
 * Turns the values behind a failed operation into HvError objects, each pairing a kind with text
 * finished at construction. The factories that report numbers share one 128-bit decimal formatter,
 * and the role goes through a quoting helper.
 */
#include "zarvi_hd/error.h"

#include <algorithm>

#include "base/quote.h"

namespace zarvi_hd {

namespace {

std::string decimal(unsigned __int128 v) {
  // The largest 128-bit value has 39 digits, so 40 places suffice without a terminator.
  char digits[40];
  int n = 0;
  // Testing after the first digit makes zero print as "0"; 384 is stored as 4, 8, 3 and reversed
  // below.
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::string out(digits, static_cast<std::size_t>(n));
  std::reverse(out.begin(), out.end());
  return out;
}

// The role as a double-quoted literal with quotes, backslashes and control
// characters escaped; other bytes (UTF-8 included) are kept.
std::string quoted(const std::string& text) { return base::quote(text, {}); }

}  // namespace

HvError HvError::length_mismatch(unsigned __int128 expected, std::uint64_t got) {
  return {Kind::LengthMismatch, "length mismatch: expected " + decimal(expected) + ", got " + decimal(got)};
}

HvError HvError::operands_differ(std::uint64_t a, std::uint64_t b) {
  return {Kind::OperandsDiffer, "operands differ in length: " + decimal(a) + " vs " + decimal(b)};
}

HvError HvError::non_finite() { return {Kind::NonFinite, "input contains a non-finite value"}; }

HvError HvError::unknown_role(const std::string& role) { return {Kind::UnknownRole, "unknown role " + quoted(role)}; }

HvError HvError::no_role_codebook(std::uint64_t dimension) {
  return {Kind::NoRoleCodebook, "no role codebook for dimension " + decimal(dimension)};
}

}  // namespace zarvi_hd
