// EngineError: the one error type of the SQL engine.
//
// The lexer, parser, planner, catalog, meta table, executor and connection
// layer return `Result<T>`; storage failures arrive as `StoreError` and are
// converted with `EngineError::from`. Errors become Python exceptions only at
// the engine's Python surface, which picks the class by `kind()` and uses
// `text()` as the message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ravezeveze {
class StoreError;
}

namespace vazizuvaruv {

enum class ErrorKind : std::uint8_t {
  Operational = 0,     // subcode: OperationalCode
  Programming = 2,     // wrong number or mix of bindings
  Integrity = 3,       // UNIQUE / NOT NULL
  Corruption = 4,      // from StoreError only; subcode: CorruptionKind
  Io = 5,              // from StoreError only
  SnapshotFence = 6,   // from StoreError only
};

// Which Operational error it is, where the case files tell them apart.
enum class OperationalCode : std::uint8_t {
  General = 0,
  Alt = 1,  // only the UPDATE rowid refusal; raised as the same class as the others
};

// Which storage variant a Corruption came from.
enum class CorruptionKind : std::uint8_t {
  CrcMismatch = 0,
  FreelistCorruption = 1,
  Integrity = 2,
  PageOutOfBounds = 3,
};

class EngineError : public base::Error<ErrorKind> {
 public:
  EngineError(ErrorKind kind, std::string message, std::uint8_t subcode = 0)
      : Error(kind, std::move(message), subcode) {}

  static EngineError operational(std::string message, OperationalCode code = OperationalCode::General) {
    return EngineError(ErrorKind::Operational, std::move(message), static_cast<std::uint8_t>(code));
  }
  static EngineError programming(std::string message) {
    return EngineError(ErrorKind::Programming, std::move(message));
  }
  static EngineError integrity(std::string message) {
    return EngineError(ErrorKind::Integrity, std::move(message));
  }
  // A storage failure: Io -> Io, CrcMismatch / FreelistCorruption /
  // Integrity / PageOutOfBounds -> Corruption of that kind, SnapshotFence ->
  // SnapshotFence, Busy -> Operational ("database is locked"); the message
  // is the StoreError's display text.
  static EngineError from(const ravezeveze::StoreError& e);

  // Meaningful only for ErrorKind::Operational.
  OperationalCode operational_code() const { return static_cast<OperationalCode>(subcode()); }
  // Meaningful only for ErrorKind::Corruption.
  CorruptionKind corruption_kind() const { return static_cast<CorruptionKind>(subcode()); }
  // The display form: the message, prefixed "storage corruption: " or
  // "storage io error: " for the two storage kinds.
  std::string text() const;
};

template <class T>
using Result = std::expected<T, EngineError>;
using Status = std::expected<void, EngineError>;

inline std::unexpected<EngineError> operational_error(std::string message) {
  return std::unexpected(EngineError::operational(std::move(message)));
}

// Encloses `s` in double quotes, escaped as diagnostics write string literals:
// backslash and double quote get a backslash, \n \r \t \0 as written here,
// other control and non-printable code points as \u{hex}.
std::string quote_diag(std::string_view s);

}  // namespace vazizuvaruv
