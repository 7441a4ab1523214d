// HvError: the one error type of the hypervector operations.
//
// Every fallible operation of zarvi_hd returns std::expected<T, HvError>;
// the Python layer turns an HvError into ValueError carrying message().
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace zarvi_hd {

struct LengthMismatch {
  // 128 bits wide: rounding a bit count up to whole bytes can step one past
  // the 64-bit range (d = 2**64 - 1 expects 2**64).
  unsigned __int128 expected;
  std::uint64_t got;
};
struct OperandsDiffer {
  std::uint64_t a;
  std::uint64_t b;
};
struct NonFinite {};
struct UnknownRole {
  std::string role;
};
struct NoRoleCodebook {
  std::uint64_t dimension;
};

struct HvError {
  std::variant<LengthMismatch, OperandsDiffer, NonFinite, UnknownRole, NoRoleCodebook> kind;

  // The fixed text of the variant, e.g. "length mismatch: expected 384, got 383".
  std::string message() const;
};

}  // namespace zarvi_hd
