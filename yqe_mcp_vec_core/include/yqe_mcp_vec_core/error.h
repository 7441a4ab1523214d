// VecError: the one error type of the vector index. Its message is the text
// Python sees; its kind picks the class (ValueError for a bad argument,
// RuntimeError for the rest).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/error.h"

namespace yqe_mcp_vec_core {

enum class VecErrorKind : std::uint8_t {
  InvalidArgument,  // a vector of the wrong length, a capacity below the element count
  Label,            // a label not in the index, or not in the deleted state asked for
  Io,               // a save file that could not be written or read
  Format,           // a file that is no save file, or a damaged one
};

class VecError : public base::Error<VecErrorKind> {
 public:
  using Kind = VecErrorKind;
  VecError(Kind kind, std::string message) : Error(kind, std::move(message)) {}
};

template <class T>
using Result = std::expected<T, VecError>;
using Status = Result<void>;

// Shorthand for returning an error: `return fail(VecError::Kind::Label, "...");`
inline std::unexpected<VecError> fail(VecErrorKind kind, std::string message) {
  return std::unexpected<VecError>(VecError(kind, std::move(message)));
}

}  // namespace yqe_mcp_vec_core
