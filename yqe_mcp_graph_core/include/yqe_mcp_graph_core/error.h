// GraphError: the one error type of the graph kernels.
#pragma once

#include <string>
#include <utility>

namespace yqe_mcp_graph_core {

class GraphError {
 public:
  enum class Kind { InvalidNodeId };

  static GraphError invalid_node_id(std::string text) { return GraphError(Kind::InvalidNodeId, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "invalid node id: " followed by the text; the message Python sees.
  std::string display() const;

 private:
  GraphError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace yqe_mcp_graph_core
