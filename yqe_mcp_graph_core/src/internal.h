// Shared internals of the graph kernels: element loads, message pieces, the
// indexed-graph row walk and the compact adjacency the kernels run on.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "yqe_mcp_graph_core/graph.h"

namespace yqe_mcp_graph_core::detail {

// Reads one element exactly once. The in-place kernels read arrays another
// thread may be writing; a plain load could be repeated by the compiler after
// the value was checked.
inline std::int64_t load_once(const std::int64_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// n + 1 in decimal without wrapping (n = 2^64 - 1 gives 18446744073709551616).
std::string n_plus_one_text(std::uint64_t n);
// The builders' length message: "indptr length {len} != n_nodes + 1 ({n+1})".
std::string invalid_length_text(std::size_t length, std::uint64_t n);
// True when a length equals n + 1 exactly.
inline bool length_is_n_plus_one(std::size_t length, std::uint64_t n) {
  return n != UINT64_MAX && static_cast<std::uint64_t>(length) == n + 1;
}

// The indexed graph numbers nodes with 32-bit indices; one value is kept free.
constexpr std::uint64_t kMaxIndexedNodes = UINT32_MAX - 1;

// The row walk shared by the two indexed-graph builders: length check, then
// for each row u ascending and each position in order, the position, sign and
// range checks; entries v >= u are handed to `add(u, v)` (an entry v < u is
// left to row v). Every element is loaded once.
template <class Add>
std::expected<void, GraphError> walk_indexed_edges(const Csr& g, Add&& add);

// An undirected graph as adjacency rows over nodes 0 .. n - 1: row u is
// targets[offsets[u] .. offsets[u + 1]). Each edge appears in the rows of
// both ends (a self-loop once in its own row).
struct Adjacency {
  std::uint32_t n = 0;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> targets;

  std::uint64_t begin(std::uint32_t u) const { return offsets[u]; }
  std::uint64_t end(std::uint32_t u) const { return offsets[u + 1]; }
};

// Builds the adjacency of an edge list over n nodes (counting sort, so each
// row keeps the edges in list order).
Adjacency adjacency_from_edges(std::uint32_t n, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges);

// The connected components of an adjacency, numbered by their smallest node:
// component c lists its nodes in ascending order in
// nodes[offsets[c] .. offsets[c + 1]).
struct Components {
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint32_t> nodes;

  std::uint32_t count() const { return static_cast<std::uint32_t>(offsets.size() - 1); }
  std::uint32_t size(std::uint32_t c) const { return offsets[c + 1] - offsets[c]; }
  const std::uint32_t* members(std::uint32_t c) const { return nodes.data() + offsets[c]; }
};

// Labels the components by breadth-first search from each node not yet
// reached, in ascending order, then lists them by a counting sort.
Components components_of(const Adjacency& a);

// ------------------------------------------------------------------ inline

template <class Add>
std::expected<void, GraphError> walk_indexed_edges(const Csr& g, Add&& add) {
  if (!length_is_n_plus_one(g.indptr.size(), g.n_nodes))
    return std::unexpected(GraphError::invalid_node_id(invalid_length_text(g.indptr.size(), g.n_nodes)));
  if (g.n_nodes > kMaxIndexedNodes)
    return std::unexpected(GraphError::invalid_node_id(
        "n_nodes " + std::to_string(g.n_nodes) + " exceeds the limit of " + std::to_string(kMaxIndexedNodes) +
        " nodes"));
  const std::int64_t* indptr = g.indptr.data();
  const std::int64_t* indices = g.indices.data();
  const std::uint64_t length = g.indices.size();
  const std::int64_t n = static_cast<std::int64_t>(g.n_nodes);
  std::uint64_t start = static_cast<std::uint64_t>(load_once(indptr));
  for (std::uint64_t u = 0; u < g.n_nodes; ++u) {
    const std::uint64_t end = static_cast<std::uint64_t>(load_once(indptr + u + 1));
    for (std::uint64_t j = start; j < end; ++j) {
      if (j >= length)
        return std::unexpected(GraphError::invalid_node_id("indices[" + std::to_string(j) + "] out of range"));
      const std::int64_t v = load_once(indices + j);
      if (v < 0)
        return std::unexpected(GraphError::invalid_node_id("indices[" + std::to_string(j) + "] = " +
                                                           std::to_string(v) + " is negative"));
      if (v >= n)
        return std::unexpected(GraphError::invalid_node_id("indices[" + std::to_string(j) + "] = " +
                                                           std::to_string(v) + " >= n_nodes (" +
                                                           std::to_string(g.n_nodes) + ")"));
      if (static_cast<std::uint64_t>(v) >= u) add(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(v));
    }
    start = end;
  }
  return {};
}

}  // namespace yqe_mcp_graph_core::detail
