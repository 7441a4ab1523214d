// Brandes betweenness for unweighted graphs.
//
// Every edge is its own step: a node reached over two parallel edges from
// the same predecessor gets that predecessor's path count twice, and in the
// accumulation each such edge passes the dependency back once. A self-loop
// joins a node to itself at the same distance, so it never counts.
//
// From 50 nodes on the sources are split over the process-wide oneTBB pool;
// each worker adds its sources' dependencies into scores of its own, and the
// workers' scores are added up at the end. Which sources a worker gets varies
// from call to call, so the last bits of a score may too.

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <utility>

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
  BrandesWorker(std::uint32_t n, std::uint64_t steps) : node_(n), order_(n), score_(n, 0.0) { steps_.reserve(steps); }

  void run(const detail::Adjacency& a, std::uint32_t s) {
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
    double* score = score_.data();
    for (std::size_t i = 1; i < tail; ++i) score[order[i]] += node[order[i]].delta;
    for (std::size_t i = 0; i < tail; ++i) node[order[i]] = Node{};
  }

  std::vector<double>& score() { return score_; }

 private:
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
  std::vector<double> score_;
};

}  // namespace

std::expected<std::vector<double>, GraphError> betweenness_centrality(const Csr& g, bool normalized) {
  auto graph = build_graph_from_csr(g);
  if (!graph) return std::unexpected(graph.error());
  const detail::Adjacency& a = *graph;
  const std::uint32_t n = a.n;

  std::vector<double> scores;
  if (n < kParallelFrom) {
    BrandesWorker worker(n, a.targets.size());
    for (std::uint32_t s = 0; s < n; ++s) worker.run(a, s);
    scores = std::move(worker.score());
  } else {
    tbb::enumerable_thread_specific<BrandesWorker> workers([&] { return BrandesWorker(n, a.targets.size()); });
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, n, 16), [&](const tbb::blocked_range<std::uint32_t>& r) {
      BrandesWorker& worker = workers.local();
      for (std::uint32_t s = r.begin(); s != r.end(); ++s) worker.run(a, s);
    });
    scores.assign(n, 0.0);
    for (BrandesWorker& worker : workers)
      for (std::uint32_t v = 0; v < n; ++v) scores[v] += worker.score()[v];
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
