/*
 * Turns a GraphError into its message text, prefixing only invalid-node-id errors.
 */
#include "yqe_mcp_graph_core/error.h"

namespace yqe_mcp_graph_core {

std::string GraphError::text() const {
  return kind() == Kind::InvalidNodeId ? "invalid node id: " + message() : message();
}

}  // namespace yqe_mcp_graph_core
