// HvError: the one error type of the hypervector operations.
//
// Every fallible operation of zarvi_hd returns std::expected<T, HvError>;
// the Python layer turns an HvError into ValueError carrying message(),
// the fixed text of its kind, formed when the error is made; a
// MatrixFailure, which no input causes, into an internal failure.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"

namespace zarvi_hd {

enum class HvErrorKind : std::uint8_t {
  LengthMismatch,
  OperandsDiffer,
  NonFinite,
  UnknownRole,
  NoRoleCodebook,
  MatrixFailure,  // the projection matrix failed its length or digest check
};

class HvError : public base::Error<HvErrorKind> {
 public:
  using Kind = HvErrorKind;

  // "length mismatch: expected 384, got 383". 128 bits wide: rounding a bit
  // count up to whole bytes can step one past the 64-bit range (d = 2**64 - 1
  // expects 2**64).
  static HvError length_mismatch(unsigned __int128 expected, std::uint64_t got);
  // "operands differ in length: 3 vs 4"
  static HvError operands_differ(std::uint64_t a, std::uint64_t b);
  // "input contains a non-finite value"
  static HvError non_finite();
  // "unknown role \"subject\"", the role quoted
  static HvError unknown_role(const std::string& role);
  // "no role codebook for dimension 4096"
  static HvError no_role_codebook(std::uint64_t dimension);
  // The message names the check and the two compared values.
  static HvError matrix_failure(std::string message) { return {Kind::MatrixFailure, std::move(message)}; }

 private:
  HvError(Kind kind, std::string message) : Error(kind, std::move(message)) {}
};

}  // namespace zarvi_hd
