// CSR validation and the pieces every kernel shares.

#include <string>

#include "internal.h"
#include "yqe_mcp_graph_core/graph.h"

namespace yqe_mcp_graph_core {

namespace detail {

// For the largest n, n + 1 would wrap to 0, so that one sum is spelled out as text.
std::string n_plus_one_text(std::uint64_t n) {
  if (n == UINT64_MAX) return "18446744073709551616";
  return std::to_string(n + 1);
}

std::string invalid_length_text(std::size_t length, std::uint64_t n) {
  return "indptr length " + std::to_string(length) + " != n_nodes + 1 (" + n_plus_one_text(n) + ")";
}

// Counting sort of the edges into rows: count each row's entries, turn the counts into offsets,
// then place the targets in edge order. Parallel edges stay separate entries and a self-loop gets
// one entry, not two. Endpoints must be below n, as nothing here checks them. With n = 3, edges
// (0,1), (1,1), (0,2) give offsets 0, 2, 4, 5 and targets 1, 2, 0, 1, 0.
Adjacency adjacency_from_edges(std::uint32_t n, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges) {
  Adjacency a;
  a.n = n;
  a.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
  for (const auto& [u, v] : edges) {
    ++a.offsets[u + 1];
    if (u != v) ++a.offsets[v + 1];
  }
  for (std::uint32_t u = 0; u < n; ++u) a.offsets[u + 1] += a.offsets[u];
  a.targets.resize(a.offsets[n]);
  // A moving copy of the row starts, so that offsets itself stays intact while rows fill.
  std::vector<std::uint64_t> fill(a.offsets.begin(), a.offsets.end() - 1);
  for (const auto& [u, v] : edges) {
    a.targets[fill[u]++] = v;
    if (u != v) a.targets[fill[v]++] = u;
  }
  return a;
}

Components components_of(const Adjacency& a) {
  const std::uint32_t n = a.n;
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> label(n, kNone);
  // Nodes are labelled when queued, not when taken out, so each enters once and n slots suffice.
  std::vector<std::uint32_t> queue(n);
  Components c;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (label[s] != kNone) continue;
    const std::uint32_t id = c.count();
    std::uint32_t head = 0, tail = 0;
    label[s] = id;
    queue[tail++] = s;
    while (head < tail) {
      const std::uint32_t v = queue[head++];
      for (std::uint64_t e = a.begin(v); e < a.end(v); ++e) {
        const std::uint32_t w = a.targets[e];
        if (label[w] == kNone) {
          label[w] = id;
          queue[tail++] = w;
        }
      }
    }
    c.offsets.push_back(c.offsets.back() + tail);
  }
  // Visiting nodes in ascending order lists each component in ascending order.
  std::vector<std::uint32_t>& fill = queue;  // reused: each component's next position
  // Every component holds at least one node, so n slots are enough here too; membership now lives
  // in label alone.
  for (std::uint32_t id = 0; id < c.count(); ++id) fill[id] = c.offsets[id];
  c.nodes.resize(n);
  for (std::uint32_t v = 0; v < n; ++v) c.nodes[fill[label[v]]++] = v;
  return c;
}

}  // namespace detail

std::expected<void, GraphError> validate_csr(const Csr& g) {
  using detail::load_once;
  const std::size_t length = g.indices.size();
  if (!detail::length_is_n_plus_one(g.indptr.size(), g.n_nodes))
    return std::unexpected(GraphError::invalid_node_id("indptr length " + std::to_string(g.indptr.size()) +
                                                       " != n_nodes + 1 = " + detail::n_plus_one_text(g.n_nodes)));
  // Starting from 0 makes a negative first offset fail as well. Offsets 0, 3, 2 fail at position 2
  // with "2 < 3". Once this loop and the tail check pass, every offset read lies between 0 and
  // length.
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < g.indptr.size(); ++i) {
    const std::int64_t value = load_once(g.indptr.data() + i);
    if (value < previous)
      return std::unexpected(GraphError::invalid_node_id("indptr not monotonic at " + std::to_string(i) + ": " +
                                                         std::to_string(value) + " < " + std::to_string(previous)));
    previous = value;
  }
  // `previous` is the tail: the last offset, as read above.
  if (static_cast<std::uint64_t>(previous) != length)
    return std::unexpected(GraphError::invalid_node_id("indptr tail " + std::to_string(previous) +
                                                       " != indices length " + std::to_string(length)));
  for (std::size_t j = 0; j < length; ++j) {
    const std::int64_t value = load_once(g.indices.data() + j);
    // The sign is tested first because a negative value cast to unsigned would turn huge. With
    // zero nodes any entry fails.
    if (value < 0 || static_cast<std::uint64_t>(value) >= g.n_nodes)
      return std::unexpected(GraphError::invalid_node_id("indices[" + std::to_string(j) + "] = " +
                                                         std::to_string(value) + " out of range [0, " +
                                                         std::to_string(g.n_nodes) + ")"));
  }
  return {};
}

}  // namespace yqe_mcp_graph_core
