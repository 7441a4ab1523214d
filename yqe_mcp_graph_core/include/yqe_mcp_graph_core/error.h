// GraphError: the one error type of the graph kernels.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace yqe_mcp_graph_core {

enum class GraphErrorKind {
  InvalidNodeId,      // a CSR array that names nodes outside the graph
  InvalidParameters,  // generator parameters that describe no graph
};

class GraphError : public base::Error<GraphErrorKind> {
 public:
  using Kind = GraphErrorKind;

  static GraphError invalid_node_id(std::string text) { return GraphError(Kind::InvalidNodeId, std::move(text)); }
  static GraphError invalid_parameters(std::string text) {
    return GraphError(Kind::InvalidParameters, std::move(text));
  }

  // The text Python sees: "invalid node id: " followed by the message, or
  // the message alone for InvalidParameters.
  std::string text() const;

 private:
  GraphError(Kind kind, std::string text) : Error(kind, std::move(text)) {}
};

}  // namespace yqe_mcp_graph_core
