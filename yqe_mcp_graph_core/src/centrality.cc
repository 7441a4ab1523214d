// Brandes betweenness for unweighted graphs.
//
// Every edge is its own step: a node reached over two parallel edges from
// the same predecessor gets that predecessor's path count twice, and in the
// accumulation each such edge passes the dependency back once. A self-loop
// joins a node to itself at the same distance, so it never counts.
//
// A node's score is the sum of its dependencies on every source, added in
// source order. A source only reaches its own component, so only that
// component's sources add to a node's score (a source elsewhere would add
// zero, which changes no sum), and the work is shared out by component.
// From 50 nodes on the sources run on the process-wide pool:
// - a small component's sources all run on one item, in source order, adding
//   straight into the scores; items hold whole components, so no node is
//   added to from two threads;
// - a large component's sources run in rounds: each source of a round writes
//   its dependencies into a row of its own, one value per node of the
//   component, and the rows are then added in source order (over ranges of
//   the component's nodes, also on the pool).
// Every score is so the same sum, in the same order, as on one thread, however
// the sources were shared out, and a source costs what it reaches: a graph of
// unlinked nodes costs one step per node.

#include <algorithm>
#include <optional>
#include <utility>

#include "base/pool.h"
#include "internal.h"
#include "yqe_mcp_graph_core/graph.h"

namespace yqe_mcp_graph_core::centrality {

namespace {

constexpr std::uint32_t kParallelFrom = 50;

std::expected<detail::Adjacency, GraphError> build_graph_from_csr(const Csr& g) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  edges.reserve(g.indices.size() / 2);
  auto walked = detail::walk_indexed_edges(g, [&](std::uint32_t u, std::uint32_t v) { edges.emplace_back(u, v); });
  if (!walked) return std::unexpected(walked.error());
  return detail::adjacency_from_edges(static_cast<std::uint32_t>(g.n_nodes), edges);
}

// One source's search and accumulation. A node's distance, path count and
// dependency sit together, so each visit touches one cache line. The search
// records every shortest-path step (v, w) as it finds it; walking that list
// backwards meets all steps out of w before any step into w, so delta[w] is
// final when it is passed back, and a doubled edge is simply two steps.
// Buffers are sized once per worker; only the nodes a search reached are
// reset afterwards.
class BrandesWorker {
 public:
  BrandesWorker(std::uint32_t n, std::uint64_t steps) : node_(n), order_(n) { steps_.reserve(steps); }

  // Adds s's dependencies into score (n values).
  void run(const detail::Adjacency& a, std::uint32_t s, double* score) {
    const std::size_t reached = search(a, s);
    for (std::size_t i = 1; i < reached; ++i) score[order_[i]] += node_[order_[i]].delta;
    reset(reached);
  }

  // Writes s's dependencies into row, one value for each node of s's
  // component at its position there (local; zero at s itself).
  void run_into(const detail::Adjacency& a, std::uint32_t s, const std::uint32_t* local, double* row) {
    const std::size_t reached = search(a, s);
    row[local[s]] = 0.0;
    for (std::size_t i = 1; i < reached; ++i) row[local[order_[i]]] = node_[order_[i]].delta;
    reset(reached);
  }

 private:
  // The search and accumulation from s; returns how many nodes it reached,
  // listed in order_ from s on.
  std::size_t search(const detail::Adjacency& a, std::uint32_t s) {
    const std::uint64_t* off = a.offsets.data();
    const std::uint32_t* adj = a.targets.data();
    Node* node = node_.data();
    std::uint32_t* order = order_.data();
    steps_.clear();

    node[s].distance = 0;
    node[s].sigma = 1.0;
    order[0] = s;
    std::size_t head = 0, tail = 1;
    while (head < tail) {
      const std::uint32_t v = order[head++];
      const std::int32_t next = node[v].distance + 1;
      const double sv = node[v].sigma;
      const std::uint64_t end = off[v + 1];
      for (std::uint64_t e = off[v]; e < end; ++e) {
        if (e + 4 < end) __builtin_prefetch(node + adj[e + 4]);
        const std::uint32_t w = adj[e];
        Node& x = node[w];
        if (x.distance < 0) {
          x.distance = next;
          order[tail++] = w;
        }
        if (x.distance == next) {
          x.sigma += sv;
          steps_.push_back({v, w});
        }
      }
    }

    for (std::size_t i = steps_.size(); i-- > 0;) {
      const auto [v, w] = steps_[i];
      node[v].delta += node[v].sigma * ((1.0 + node[w].delta) / node[w].sigma);
    }
    return tail;
  }

  void reset(std::size_t reached) {
    for (std::size_t i = 0; i < reached; ++i) node_[order_[i]] = Node{};
  }

  struct Node {
    double sigma = 0.0;
    double delta = 0.0;
    std::int32_t distance = -1;
  };
  struct Step {
    std::uint32_t from, to;
  };
  std::vector<Node> node_;
  std::vector<std::uint32_t> order_;
  std::vector<Step> steps_;
};

// Adds every source's dependencies into scores (n values, zero), on the pool.
void add_dependencies_pooled(const detail::Adjacency& a, std::vector<double>& scores) {
  const std::uint32_t n = a.n;
  const detail::Components components = detail::components_of(a);
  const std::size_t width = base::parallel_width();
  std::vector<std::optional<BrandesWorker>> workers(width);
  auto worker = [&](std::size_t slot) -> BrandesWorker& {
    if (!workers[slot]) workers[slot].emplace(n, a.targets.size());
    return *workers[slot];
  };

  // A component's work, roughly: its sources times the nodes and edges each
  // search reaches. Only the sharing out depends on it.
  std::vector<double> work(components.count());
  double total = 0.0;
  for (std::uint32_t c = 0; c < components.count(); ++c) {
    const std::uint32_t* members = components.members(c);
    std::uint64_t edges = 0;
    for (std::uint32_t i = 0; i < components.size(c); ++i) edges += a.end(members[i]) - a.begin(members[i]);
    total += work[c] = static_cast<double>(components.size(c)) * static_cast<double>(components.size(c) + edges);
  }

  // A component runs whole on one item when it is below 50 nodes or holds at
  // most a quarter of one thread's part of the work; items gather such
  // components until they hold a sixteenth of a thread's part, so the pool
  // still balances them. The others go to rounds.
  const double quarter = total / static_cast<double>(4 * width);
  std::vector<std::uint32_t> large;
  std::vector<std::uint32_t> small;
  std::vector<std::uint32_t> item_start;  // each item's first position in `small`
  double gathered = 0.0;
  for (std::uint32_t c = 0; c < components.count(); ++c) {
    if (components.size(c) >= kParallelFrom && work[c] > quarter) {
      large.push_back(c);
      continue;
    }
    if (item_start.empty() || gathered >= quarter / 4) {
      item_start.push_back(static_cast<std::uint32_t>(small.size()));
      gathered = 0.0;
    }
    small.push_back(c);
    gathered += work[c];
  }
  item_start.push_back(static_cast<std::uint32_t>(small.size()));
  base::parallel_for(item_start.size() - 1, [&](std::size_t item, std::size_t slot) {
    BrandesWorker& w = worker(slot);
    for (std::uint32_t k = item_start[item]; k < item_start[item + 1]; ++k) {
      const std::uint32_t c = small[k];
      const std::uint32_t* members = components.members(c);
      for (std::uint32_t i = 0; i < components.size(c); ++i) w.run(a, members[i], scores.data());
    }
  });

  if (large.empty()) return;
  // A round ends when its slowest source does, so rounds are made as long
  // as 32 MiB of rows allows (every source at once up to about 2,000
  // nodes), and never shorter than four sources per thread.
  constexpr std::size_t kRowBytes = std::size_t{32} << 20;
  constexpr std::uint32_t kAddNodes = 4096;  // nodes per item of the adding
  std::vector<std::uint32_t> local(n);
  std::vector<double> rows;
  std::vector<double> sums;
  for (std::uint32_t c : large) {
    const std::uint32_t size = components.size(c);
    const std::uint32_t* members = components.members(c);
    for (std::uint32_t i = 0; i < size; ++i) local[members[i]] = i;
    const std::uint32_t round = static_cast<std::uint32_t>(
        std::min<std::size_t>(size, std::max(4 * width, kRowBytes / (sizeof(double) * size))));
    rows.resize(static_cast<std::size_t>(round) * size);
    sums.assign(size, 0.0);
    for (std::uint32_t first = 0; first < size; first += round) {
      const std::uint32_t count = std::min(round, size - first);
      base::parallel_for(count, [&](std::size_t i, std::size_t slot) {
        worker(slot).run_into(a, members[first + i], local.data(), rows.data() + i * size);
      });
      base::parallel_for((size + kAddNodes - 1) / kAddNodes, [&](std::size_t item, std::size_t) {
        const std::size_t begin = item * kAddNodes, end = std::min<std::size_t>(size, begin + kAddNodes);
        for (std::uint32_t i = 0; i < count; ++i) {
          const double* row = rows.data() + static_cast<std::size_t>(i) * size;
          for (std::size_t v = begin; v < end; ++v) sums[v] += row[v];
        }
      });
    }
    for (std::uint32_t i = 0; i < size; ++i) scores[members[i]] = sums[i];
  }
}

}  // namespace

std::expected<std::vector<double>, GraphError> betweenness_centrality(const Csr& g, bool normalized) {
  auto graph = build_graph_from_csr(g);
  if (!graph) return std::unexpected(graph.error());
  const detail::Adjacency& a = *graph;
  const std::uint32_t n = a.n;

  std::vector<double> scores(n, 0.0);
  if (n < kParallelFrom) {
    BrandesWorker worker(n, a.targets.size());
    for (std::uint32_t s = 0; s < n; ++s) worker.run(a, s, scores.data());
  } else {
    add_dependencies_pooled(a, scores);
  }

  if (!normalized) {
    for (double& x : scores) x *= 0.5;
  } else if (n >= 3) {
    const double scale = 1.0 / static_cast<double>(static_cast<std::uint64_t>(n - 1) * (n - 2));
    for (double& x : scores) x *= scale;
  }
  return scores;
}

}  // namespace yqe_mcp_graph_core::centrality
