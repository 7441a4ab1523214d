// Shared by the connection's source files only.
#pragma once

#include <string_view>

#include "ravezeveze/error.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv {
// The storage-error conversion under its older name; declared here so the
// connection builds against either spelling of the SQL layer.
EngineError from_store_error(const ravezeveze::StoreError& e);
}  // namespace vazizuvaruv

namespace vazizuvaruv::conn {

template <class E = EngineError>
E storage_error(const ravezeveze::StoreError& e) {
  if constexpr (requires { E::from(e); }) {
    return E::from(e);
  } else {
    return from_store_error(e);
  }
}

// PRAGMA query_only's and the raw adapter's reading of a value.
inline bool pragma_flag(std::string_view rhs) { return rhs == "1" || rhs == "TRUE" || rhs == "ON"; }

}  // namespace vazizuvaruv::conn
