// Shared by the connection's source files only.
#pragma once

#include <string_view>

namespace vazizuvaruv::conn {

// PRAGMA query_only's and the raw adapter's reading of a value.
inline bool pragma_flag(std::string_view rhs) { return rhs == "1" || rhs == "TRUE" || rhs == "ON"; }

}  // namespace vazizuvaruv::conn
