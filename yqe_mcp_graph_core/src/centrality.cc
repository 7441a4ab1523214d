// Brandes betweenness for unweighted graphs.
//
// Every edge is its own step: a node reached over two parallel edges from
// the same predecessor gets that predecessor's path count twice, and in the
// accumulation each such edge passes the dependency back once. Scanning the
// adjacency row again in the backward pass (instead of keeping predecessor
// lists) does exactly that without storing the lists. A self-loop joins a
// node to itself at the same distance, so it never counts.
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

// One source's search and accumulation. Buffers are sized once per worker;
// only the nodes a search reached are reset afterwards.
class BrandesWorker {
 public:
  explicit BrandesWorker(std::uint32_t n) : distance_(n, -1), sigma_(n, 0.0), delta_(n, 0.0), order_(n), score_(n, 0.0) {}

  void run(const detail::Adjacency& a, std::uint32_t s) {
    const std::uint64_t* off = a.offsets.data();
    const std::uint32_t* adj = a.targets.data();
    std::int32_t* dist = distance_.data();
    double* sigma = sigma_.data();
    std::uint32_t* order = order_.data();

    dist[s] = 0;
    sigma[s] = 1.0;
    order[0] = s;
    std::size_t head = 0, tail = 1;
    while (head < tail) {
      const std::uint32_t v = order[head++];
      const std::int32_t next = dist[v] + 1;
      const double sv = sigma[v];
      for (std::uint64_t e = off[v]; e < off[v + 1]; ++e) {
        const std::uint32_t w = adj[e];
        if (dist[w] < 0) {
          dist[w] = next;
          order[tail++] = w;
        }
        if (dist[w] == next) sigma[w] += sv;
      }
    }

    double* delta = delta_.data();
    double* score = score_.data();
    for (std::size_t i = tail; i-- > 1;) {
      const std::uint32_t w = order[i];
      const std::int32_t previous = dist[w] - 1;
      const double coefficient = (1.0 + delta[w]) / sigma[w];
      for (std::uint64_t e = off[w]; e < off[w + 1]; ++e) {
        const std::uint32_t v = adj[e];
        if (dist[v] == previous) delta[v] += sigma[v] * coefficient;
      }
      score[w] += delta[w];
    }
    for (std::size_t i = 0; i < tail; ++i) {
      const std::uint32_t v = order[i];
      dist[v] = -1;
      sigma[v] = 0.0;
      delta[v] = 0.0;
    }
  }

  std::vector<double>& score() { return score_; }

 private:
  std::vector<std::int32_t> distance_;
  std::vector<double> sigma_;
  std::vector<double> delta_;
  std::vector<std::uint32_t> order_;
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
    BrandesWorker worker(n);
    for (std::uint32_t s = 0; s < n; ++s) worker.run(a, s);
    scores = std::move(worker.score());
  } else {
    tbb::enumerable_thread_specific<BrandesWorker> workers([n] { return BrandesWorker(n); });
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
