// Connected components, connectivity and self-loops.
//
// The indexed graph is never materialised here: its edges (the entries
// v >= u of each row u) go straight into a union-find, which gives the same
// components with one pass over the arrays and no edge list. The builder's
// checks run in the same order, so a bad entry fails just as it would when
// building the graph first.

#include <algorithm>
#include <numeric>

#include "internal.h"
#include "yqe_mcp_graph_core/graph.h"

namespace yqe_mcp_graph_core::connectivity {

namespace {

// Union by size with path halving.
class DisjointSets {
 public:
  explicit DisjointSets(std::uint32_t n) : parent_(n), size_(n, 1) {
    std::iota(parent_.begin(), parent_.end(), 0u);
  }

  std::uint32_t find(std::uint32_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }

  void unite(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (size_[a] < size_[b]) std::swap(a, b);
    parent_[b] = a;
    size_[a] += size_[b];
  }

 private:
  std::vector<std::uint32_t> parent_;
  std::vector<std::uint32_t> size_;
};

std::expected<DisjointSets, GraphError> component_sets(const Csr& g) {
  // The walk checks the node limit before the sets are sized by it.
  DisjointSets sets(detail::length_is_n_plus_one(g.indptr.size(), g.n_nodes) &&
                            g.n_nodes <= detail::kMaxIndexedNodes
                        ? static_cast<std::uint32_t>(g.n_nodes)
                        : 0);
  auto walked = detail::walk_indexed_edges(g, [&](std::uint32_t u, std::uint32_t v) { sets.unite(u, v); });
  if (!walked) return std::unexpected(walked.error());
  return sets;
}

}  // namespace

std::expected<std::vector<std::vector<std::int64_t>>, GraphError> connected_components(const Csr& g) {
  auto sets = component_sets(g);
  if (!sets) return std::unexpected(sets.error());
  const auto n = static_cast<std::uint32_t>(g.n_nodes);
  // Visiting nodes in ascending order numbers the components by their
  // smallest node and fills each one in ascending order.
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> slot(n, kNone);
  std::vector<std::vector<std::int64_t>> components;
  for (std::uint32_t u = 0; u < n; ++u) {
    const std::uint32_t root = sets->find(u);
    if (slot[root] == kNone) {
      slot[root] = static_cast<std::uint32_t>(components.size());
      components.emplace_back();
    }
    components[slot[root]].push_back(u);
  }
  return components;
}

std::expected<bool, GraphError> is_connected(const Csr& g) {
  auto sets = component_sets(g);
  if (!sets) return std::unexpected(sets.error());
  const auto n = static_cast<std::uint32_t>(g.n_nodes);
  if (n == 0) return false;
  const std::uint32_t root = sets->find(0);
  for (std::uint32_t u = 1; u < n; ++u)
    if (sets->find(u) != root) return false;
  return true;
}

std::expected<std::vector<std::int64_t>, GraphError> selfloop_edges(const Csr& g) {
  using detail::load_once;
  if (!detail::length_is_n_plus_one(g.indptr.size(), g.n_nodes))
    return std::unexpected(GraphError::invalid_node_id(detail::invalid_length_text(g.indptr.size(), g.n_nodes)));
  const std::uint64_t length = g.indices.size();
  std::vector<std::int64_t> loops;
  std::uint64_t start = static_cast<std::uint64_t>(load_once(g.indptr.data()));
  for (std::uint64_t u = 0; u < g.n_nodes; ++u) {
    const std::uint64_t end = static_cast<std::uint64_t>(load_once(g.indptr.data() + u + 1));
    const std::uint64_t stop = std::min(end, length);
    for (std::uint64_t j = start; j < stop; ++j) {
      if (static_cast<std::uint64_t>(load_once(g.indices.data() + j)) == u) {
        loops.push_back(static_cast<std::int64_t>(u));
        break;
      }
    }
    start = end;
  }
  return loops;
}

}  // namespace yqe_mcp_graph_core::connectivity
