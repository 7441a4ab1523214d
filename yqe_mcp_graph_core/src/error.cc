#include "yqe_mcp_graph_core/error.h"

namespace yqe_mcp_graph_core {

std::string GraphError::display() const { return "invalid node id: " + message(); }

}  // namespace yqe_mcp_graph_core
