// GraphError: the one error type of the graph kernels.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace yqe_mcp_graph_core {

enum class GraphErrorKind { InvalidNodeId };

class GraphError : public base::Error<GraphErrorKind> {
 public:
  using Kind = GraphErrorKind;

  static GraphError invalid_node_id(std::string text) { return GraphError(Kind::InvalidNodeId, std::move(text)); }

  // "invalid node id: " followed by the message; the text Python sees.
  std::string display() const;

 private:
  GraphError(Kind kind, std::string text) : Error(kind, std::move(text)) {}
};

}  // namespace yqe_mcp_graph_core
