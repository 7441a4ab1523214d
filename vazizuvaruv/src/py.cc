// yqe_mcp_native.engine: registration of the classes and SnapshotFenceError.
// The classes live in py/ (one file per class).
#include "py/engine_py.h"

namespace vazizuvaruv::py {

void register_submodule(PyObject* module) {
  // __all__ follows this order.
  pyglue::add_to_module(module, "Connection", reinterpret_cast<PyObject*>(connection_type()));
  pyglue::add_to_module(module, "Cursor", reinterpret_cast<PyObject*>(cursor_type()));
  pyglue::add_to_module(module, "Row", reinterpret_cast<PyObject*>(row_type()));
  pyglue::add_to_module(module, "RawConn", reinterpret_cast<PyObject*>(raw_conn_type()));
  pyglue::add_to_module(module, "IndexSnapshot", reinterpret_cast<PyObject*>(index_snapshot_type()));
  pyglue::add_to_module(module, "SnapshotFenceError", snapshot_fence_error());
}

}  // namespace vazizuvaruv::py
