/*
 * Formats an HvError's text on demand: message() visits the stored variant and builds the string
 * from the fields of whichever alternative it holds. Nothing is cached, so each call formats
 * afresh.
 */
#include "zarvi_hd/errors.h"

#include <algorithm>
#include <type_traits>

#include "base/quote.h"

namespace zarvi_hd {

namespace {

std::string decimal(unsigned __int128 v) {
  char digits[40];
  int n = 0;
  do {
    // Remainders arrive lowest digit first, so 2048 is stored as 8, 4, 0, 2 until the reverse.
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

std::string HvError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, LengthMismatch>) {
          return "length mismatch: expected " + decimal(e.expected) + ", got " + decimal(e.got);
        } else if constexpr (std::is_same_v<E, OperandsDiffer>) {
          return "operands differ in length: " + decimal(e.a) + " vs " + decimal(e.b);
        } else if constexpr (std::is_same_v<E, NonFinite>) {
          return "input contains a non-finite value";
        } else if constexpr (std::is_same_v<E, UnknownRole>) {
          return "unknown role " + quoted(e.role);
        } else {
          // Takes whatever alternative is left, here NoRoleCodebook; one added to the variant
          // without its own branch lands here and compiles only if it has a suitable dimension
          // member.
          return "no role codebook for dimension " + decimal(e.dimension);
        }
      },
      kind);
}

}  // namespace zarvi_hd
