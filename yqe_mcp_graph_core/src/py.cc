#include "pyglue/pyglue.h"

namespace yqe_mcp_graph_core {

void register_submodule(PyObject* /*module*/) {}

}  // namespace yqe_mcp_graph_core
