// Average shortest-path lengths on the largest connected component.
//
// The keyed graph uses every entry as an undirected edge and keeps one edge
// per pair; a breadth-first search only needs each row's distinct
// neighbours, so the graph is held as a symmetric adjacency with sorted,
// duplicate-free rows (self-loops dropped: they never shorten a path).
//
// The largest component is cut out and renumbered by ascending node id, the
// positions the sampled estimate is defined on; ids ascend with positions,
// so its rows stay sorted.
//
// The exact mean never builds the c x c distance matrix (80 GB at 10^5
// nodes): each search adds its integer distances into a 64-bit count, and
// the total is converted once. Distances are integers, so this is the sum
// the matrix would give, whatever the order of the searches.

#include <tbb/blocked_range.h>
#include <tbb/combinable.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <new>

#include "internal.h"
#include "yqe_mcp_graph_core/graph.h"

namespace yqe_mcp_graph_core::shortest {

namespace {

constexpr std::uint64_t kParallelFrom = 50;

// The keyed graph of validated rows: every entry an edge, one per pair.
detail::Adjacency build_ungraph_from_csr(const Csr& g) {
  const auto n = static_cast<std::uint32_t>(g.n_nodes);
  const std::int64_t* ptr = g.indptr.data();
  const std::int64_t* idx = g.indices.data();
  detail::Adjacency a;
  a.n = n;
  a.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
  for (std::uint32_t u = 0; u < n; ++u)
    for (std::int64_t j = ptr[u]; j < ptr[u + 1]; ++j) {
      const auto v = static_cast<std::uint32_t>(idx[j]);
      if (v == u) continue;
      ++a.offsets[u + 1];
      ++a.offsets[v + 1];
    }
  for (std::uint32_t u = 0; u < n; ++u) a.offsets[u + 1] += a.offsets[u];
  a.targets.resize(a.offsets[n]);
  std::vector<std::uint64_t> fill(a.offsets.begin(), a.offsets.end() - 1);
  for (std::uint32_t u = 0; u < n; ++u)
    for (std::int64_t j = ptr[u]; j < ptr[u + 1]; ++j) {
      const auto v = static_cast<std::uint32_t>(idx[j]);
      if (v == u) continue;
      a.targets[fill[u]++] = v;
      a.targets[fill[v]++] = u;
    }
  // Sort and deduplicate each row, compacting in place.
  std::uint64_t out = 0;
  std::uint64_t begin = 0;
  for (std::uint32_t u = 0; u < n; ++u) {
    const std::uint64_t end = a.offsets[u + 1];
    std::uint32_t* first = a.targets.data() + begin;
    std::sort(first, a.targets.data() + end);
    std::uint32_t* last = std::unique(first, a.targets.data() + end);
    a.offsets[u] = out;
    out = static_cast<std::uint64_t>(std::copy(first, last, a.targets.data() + out) - a.targets.data());
    begin = end;
  }
  a.offsets[n] = out;
  a.targets.resize(out);
  return a;
}

// The largest component (most nodes; on a tie the one whose smallest id is
// smaller, which is the one found first when starting from ascending ids),
// renumbered by ascending id.
detail::Adjacency largest_connected_component_subgraph(const detail::Adjacency& a) {
  const std::uint32_t n = a.n;
  std::vector<std::uint32_t> component(n, UINT32_MAX);
  std::vector<std::uint32_t> queue(n);
  std::uint32_t best = UINT32_MAX, best_size = 0, count = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (component[s] != UINT32_MAX) continue;
    std::uint32_t head = 0, tail = 0;
    component[s] = count;
    queue[tail++] = s;
    while (head < tail) {
      const std::uint32_t v = queue[head++];
      for (std::uint64_t e = a.begin(v); e < a.end(v); ++e) {
        const std::uint32_t w = a.targets[e];
        if (component[w] == UINT32_MAX) {
          component[w] = count;
          queue[tail++] = w;
        }
      }
    }
    if (tail > best_size) {
      best_size = tail;
      best = count;
    }
    ++count;
  }

  detail::Adjacency sub;
  sub.n = best_size;
  sub.offsets.assign(static_cast<std::size_t>(best_size) + 1, 0);
  if (best_size == 0) return sub;
  std::vector<std::uint32_t>& position = queue;  // reused: old id -> position
  std::uint32_t p = 0;
  for (std::uint32_t v = 0; v < n; ++v)
    if (component[v] == best) position[v] = p++;
  p = 0;
  for (std::uint32_t v = 0; v < n; ++v)
    if (component[v] == best) {
      sub.offsets[p + 1] = sub.offsets[p] + (a.end(v) - a.begin(v));
      ++p;
    }
  sub.targets.resize(sub.offsets[best_size]);
  p = 0;
  for (std::uint32_t v = 0; v < n; ++v)
    if (component[v] == best) {
      std::uint64_t out = sub.offsets[p++];
      for (std::uint64_t e = a.begin(v); e < a.end(v); ++e) sub.targets[out++] = position[a.targets[e]];
    }
  return sub;
}

detail::Adjacency component_of(const Csr& g) {
  // Nodes are numbered with 32 bits; a larger graph is a capacity failure.
  if (g.n_nodes > detail::kMaxIndexedNodes) throw std::bad_alloc();
  return largest_connected_component_subgraph(build_ungraph_from_csr(g));
}

// Breadth-first search over a connected graph; returns the sum of the
// distances from s. `distance` is all -1 on entry and on return.
std::uint64_t distance_sum(const detail::Adjacency& a, std::uint32_t s, std::vector<std::int32_t>& distance,
                           std::vector<std::uint32_t>& queue) {
  const std::uint64_t* off = a.offsets.data();
  const std::uint32_t* adj = a.targets.data();
  std::int32_t* dist = distance.data();
  std::uint32_t* q = queue.data();
  std::uint64_t sum = 0;
  dist[s] = 0;
  q[0] = s;
  std::uint32_t head = 0, tail = 1;
  while (head < tail) {
    const std::uint32_t v = q[head++];
    const std::int32_t next = dist[v] + 1;
    for (std::uint64_t e = off[v]; e < off[v + 1]; ++e) {
      const std::uint32_t w = adj[e];
      if (dist[w] < 0) {
        dist[w] = next;
        sum += static_cast<std::uint64_t>(next);
        q[tail++] = w;
      }
    }
  }
  for (std::uint32_t i = 0; i < tail; ++i) dist[q[i]] = -1;
  return sum;
}

struct SearchBuffers {
  explicit SearchBuffers(std::uint32_t n) : distance(n, -1), queue(n) {}
  std::vector<std::int32_t> distance;
  std::vector<std::uint32_t> queue;
};

}  // namespace

double average_shortest_path_length(const Csr& g) {
  const detail::Adjacency a = component_of(g);
  const std::uint32_t c = a.n;
  if (c < 2) return 0.0;
  std::uint64_t total = 0;
  if (c < kParallelFrom) {
    SearchBuffers buffers(c);
    for (std::uint32_t s = 0; s < c; ++s) total += distance_sum(a, s, buffers.distance, buffers.queue);
  } else {
    tbb::enumerable_thread_specific<SearchBuffers> buffers([c] { return SearchBuffers(c); });
    tbb::combinable<std::uint64_t> sums([] { return std::uint64_t{0}; });
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, c, 16), [&](const tbb::blocked_range<std::uint32_t>& r) {
      SearchBuffers& b = buffers.local();
      std::uint64_t sum = 0;
      for (std::uint32_t s = r.begin(); s != r.end(); ++s) sum += distance_sum(a, s, b.distance, b.queue);
      sums.local() += sum;
    });
    total = sums.combine([](std::uint64_t x, std::uint64_t y) { return x + y; });
  }
  const std::uint64_t pairs = static_cast<std::uint64_t>(c) * (c - 1);
  return static_cast<double>(total) / static_cast<double>(pairs);
}

double average_shortest_path_length_sampled(const Csr& g, std::uint64_t n_sources) {
  if (n_sources == 0) return 0.0;
  const detail::Adjacency a = component_of(g);
  const std::uint64_t c = a.n;
  if (c < 2) return 0.0;
  const std::uint64_t s = std::min(c, n_sources);
  SearchBuffers buffers(a.n);
  // Within one component every other node is reached at distance >= 1, so
  // each search counts c - 1 distances.
  std::uint64_t total = 0, counted = 0;
  for (std::uint64_t w = 0; w < s; ++w) {
    const auto source = static_cast<std::uint32_t>(w * c / s);
    total += distance_sum(a, source, buffers.distance, buffers.queue);
    counted += c - 1;
  }
  return static_cast<double>(total) / static_cast<double>(counted);
}

}  // namespace yqe_mcp_graph_core::shortest
