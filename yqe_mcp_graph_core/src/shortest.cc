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

#include <algorithm>
#include <new>
#include <optional>

#include "base/pool.h"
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
  const detail::Components components = detail::components_of(a);
  detail::Adjacency sub;
  sub.offsets.assign(1, 0);
  if (components.count() == 0) return sub;
  std::uint32_t best = 0;
  for (std::uint32_t c = 1; c < components.count(); ++c)
    if (components.size(c) > components.size(best)) best = c;
  const std::uint32_t size = components.size(best);
  const std::uint32_t* members = components.members(best);

  sub.n = size;
  sub.offsets.resize(static_cast<std::size_t>(size) + 1);
  std::vector<std::uint32_t> position(a.n);  // old id -> position, for the members
  for (std::uint32_t p = 0; p < size; ++p) {
    position[members[p]] = p;
    sub.offsets[p + 1] = sub.offsets[p] + (a.end(members[p]) - a.begin(members[p]));
  }
  sub.targets.resize(sub.offsets[size]);
  for (std::uint32_t p = 0; p < size; ++p) {
    std::uint64_t out = sub.offsets[p];
    for (std::uint64_t e = a.begin(members[p]); e < a.end(members[p]); ++e) sub.targets[out++] = position[a.targets[e]];
  }
  return sub;
}

detail::Adjacency component_of(const Csr& g) {
  // Nodes are numbered with 32 bits; a larger graph is a capacity failure.
  if (g.n_nodes > detail::kMaxIndexedNodes) throw std::bad_alloc();
  return largest_connected_component_subgraph(build_ungraph_from_csr(g));
}

// Sums of hop distances from up to 64 sources at once. Bit i of a node's
// word stands for source i: `seen` holds the sources that reached the node,
// `frontier` those that reached it at the current level. One sweep per level
// advances all the searches together, so a batch costs about as many edge
// visits as a single search. A level is pushed from the frontier nodes while
// their edges are few, and pulled by every unfinished node otherwise.
// REQUIRES: the graph is connected (every search reaches every node).
class BatchSearch {
 public:
  static constexpr unsigned kWidth = 64;

  explicit BatchSearch(std::uint32_t c) : seen_(c), frontier_(c), next_(c) {
    frontier_list_.reserve(c);
    next_list_.reserve(c);
  }

  std::uint64_t distance_sum(const detail::Adjacency& a, const std::uint32_t* sources, unsigned k) {
    const std::uint32_t c = a.n;
    const std::uint64_t* off = a.offsets.data();
    const std::uint32_t* adj = a.targets.data();
    std::uint64_t* seen = seen_.data();
    const std::uint64_t all = k == kWidth ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1;

    std::fill(seen_.begin(), seen_.end(), 0);
    std::fill(frontier_.begin(), frontier_.end(), 0);
    std::fill(next_.begin(), next_.end(), 0);
    frontier_list_.clear();
    for (unsigned i = 0; i < k; ++i) {
      const std::uint32_t s = sources[i];
      if (frontier_[s] == 0) frontier_list_.push_back(s);
      seen[s] |= std::uint64_t{1} << i;
      frontier_[s] |= std::uint64_t{1} << i;
    }

    std::uint64_t total = 0;
    const std::uint64_t edges = a.targets.size();
    for (std::uint64_t level = 1; !frontier_list_.empty(); ++level) {
      std::uint64_t frontier_edges = 0;
      for (std::uint32_t v : frontier_list_) frontier_edges += off[v + 1] - off[v];
      std::uint64_t* frontier = frontier_.data();
      std::uint64_t* next = next_.data();
      next_list_.clear();
      if (frontier_edges * 8 < edges) {
        // Push: next is all zero here.
        for (std::uint32_t v : frontier_list_) {
          const std::uint64_t f = frontier[v];
          for (std::uint64_t e = off[v]; e < off[v + 1]; ++e) {
            const std::uint32_t w = adj[e];
            const std::uint64_t fresh = f & ~seen[w] & ~next[w];
            if (fresh == 0) continue;
            if (next[w] == 0) next_list_.push_back(w);
            next[w] |= fresh;
          }
          frontier[v] = 0;
        }
        for (std::uint32_t w : next_list_) {
          seen[w] |= next[w];
          total += level * static_cast<std::uint64_t>(__builtin_popcountll(next[w]));
        }
      } else {
        // Pull: every node not yet reached by all sources gathers its
        // neighbours' frontier bits.
        for (std::uint32_t w = 0; w < c; ++w) {
          std::uint64_t fresh = 0;
          if (seen[w] != all) {
            for (std::uint64_t e = off[w]; e < off[w + 1]; ++e) fresh |= frontier[adj[e]];
            fresh &= ~seen[w];
          }
          next[w] = fresh;
          if (fresh != 0) {
            seen[w] |= fresh;
            total += level * static_cast<std::uint64_t>(__builtin_popcountll(fresh));
            next_list_.push_back(w);
          }
        }
        std::fill(frontier_.begin(), frontier_.end(), 0);
      }
      frontier_.swap(next_);
      frontier_list_.swap(next_list_);
    }
    return total;
  }

 private:
  std::vector<std::uint64_t> seen_;
  std::vector<std::uint64_t> frontier_;
  std::vector<std::uint64_t> next_;
  std::vector<std::uint32_t> frontier_list_;
  std::vector<std::uint32_t> next_list_;
};

}  // namespace

double average_shortest_path_length(const Csr& g) {
  const detail::Adjacency a = component_of(g);
  const std::uint32_t c = a.n;
  if (c < 2) return 0.0;
  std::vector<std::uint32_t> sources(c);
  for (std::uint32_t s = 0; s < c; ++s) sources[s] = s;
  const std::uint32_t batches = (c + BatchSearch::kWidth - 1) / BatchSearch::kWidth;
  auto batch_sum = [&](BatchSearch& search, std::uint32_t b) {
    const std::uint32_t first = b * BatchSearch::kWidth;
    const unsigned k = static_cast<unsigned>(std::min<std::uint32_t>(BatchSearch::kWidth, c - first));
    return search.distance_sum(a, sources.data() + first, k);
  };
  std::uint64_t total = 0;
  if (c < kParallelFrom) {
    BatchSearch search(c);
    for (std::uint32_t b = 0; b < batches; ++b) total += batch_sum(search, b);
  } else {
    const std::size_t width = base::parallel_width();
    std::vector<std::optional<BatchSearch>> searches(width);
    std::vector<std::uint64_t> sums(width, 0);
    base::parallel_for(batches, [&](std::size_t b, std::size_t slot) {
      if (!searches[slot]) searches[slot].emplace(c);
      sums[slot] += batch_sum(*searches[slot], static_cast<std::uint32_t>(b));
    });
    for (std::uint64_t sum : sums) total += sum;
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
  std::vector<std::uint32_t> sources(s);
  for (std::uint64_t w = 0; w < s; ++w) sources[w] = static_cast<std::uint32_t>(w * c / s);
  // Within one component every other node is reached at distance >= 1, so
  // each search counts c - 1 distances; integer sums make the batching exact.
  BatchSearch search(a.n);
  std::uint64_t total = 0;
  for (std::uint64_t first = 0; first < s; first += BatchSearch::kWidth) {
    const auto k = static_cast<unsigned>(std::min<std::uint64_t>(BatchSearch::kWidth, s - first));
    total += search.distance_sum(a, sources.data() + first, k);
  }
  const std::uint64_t counted = s * (c - 1);
  return static_cast<double>(total) / static_cast<double>(counted);
}

}  // namespace yqe_mcp_graph_core::shortest
