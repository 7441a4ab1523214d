// The path quoting of the save file's read messages.
#pragma once

#include <string>
#include <string_view>

#include "base/quote.h"

namespace yqe_mcp_vec_core {

// The path as a quoted, escaped string for messages: backslash before '"' and
// '\\', \0 \t \r \n, \x.. for bytes that are not UTF-8, \u{..} for other
// characters that do not print.
inline std::string quoted(std::string_view path) { return base::quote(path, {.utf8 = true, .invalid_as_hex = true}); }

}  // namespace yqe_mcp_vec_core
