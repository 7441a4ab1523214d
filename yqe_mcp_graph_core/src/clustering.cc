// Average clustering straight from the CSR rows.
//
// The coefficient of u counts, for every pair of positions a < b of its row
// whose entries v and w both differ from u, whether a binary search finds w
// in the row of v. The degree k counts every entry, self entries and repeats
// included, and the coefficient is 2 * links / (k (k - 1)).
//
// When every row is strictly ascending and lists no self entry, a < b means
// v < w and the search is plain membership, so the links of u are the
// entries w > v of each neighbour's row that are marked as neighbours of u
// (a bitset of n bits, small enough to stay in cache). That path visits each
// neighbour row once instead of searching it k times and gives the same
// counts; any other input takes the literal search.

#include "internal.h"
#include "yqe_mcp_graph_core/graph.h"

namespace yqe_mcp_graph_core::clustering {

namespace {

// The binary search for an ascending row, exactly as rows are probed.
bool row_contains(const std::int64_t* row, std::uint64_t size, std::int64_t w) {
  if (size == 0) return false;
  std::uint64_t base = 0;
  while (size > 1) {
    const std::uint64_t half = size / 2;
    if (row[base + half] <= w) base += half;
    size -= half;
  }
  return row[base] == w;
}

bool rows_strictly_ascending_without_self(const Csr& g) {
  const std::int64_t* ptr = g.indptr.data();
  const std::int64_t* idx = g.indices.data();
  for (std::uint64_t u = 0; u < g.n_nodes; ++u) {
    const std::int64_t begin = ptr[u], end = ptr[u + 1];
    for (std::int64_t j = begin; j < end; ++j) {
      if (idx[j] == static_cast<std::int64_t>(u)) return false;
      if (j > begin && idx[j] <= idx[j - 1]) return false;
    }
  }
  return true;
}

std::uint64_t literal_links(const Csr& g, std::uint64_t u) {
  const std::int64_t* ptr = g.indptr.data();
  const std::int64_t* idx = g.indices.data();
  const auto self = static_cast<std::int64_t>(u);
  const std::int64_t begin = ptr[u], end = ptr[u + 1];
  std::uint64_t links = 0;
  for (std::int64_t a = begin; a < end; ++a) {
    const std::int64_t v = idx[a];
    if (v == self) continue;
    const std::int64_t* row_v = idx + ptr[v];
    const auto size_v = static_cast<std::uint64_t>(ptr[v + 1] - ptr[v]);
    for (std::int64_t b = a + 1; b < end; ++b) {
      const std::int64_t w = idx[b];
      if (w != self && row_contains(row_v, size_v, w)) ++links;
    }
  }
  return links;
}

}  // namespace

double compute_average_clustering(const Csr& g) {
  if (g.n_nodes == 0) return 0.0;
  const std::int64_t* ptr = g.indptr.data();
  const std::int64_t* idx = g.indices.data();
  const bool simple = rows_strictly_ascending_without_self(g);
  const auto length = static_cast<std::int64_t>(g.indices.size());
  // Bit w is set while u's row is being counted.
  std::vector<std::uint64_t> mark(simple ? (g.n_nodes + 63) / 64 : 0, 0);
  auto marked = [&](std::int64_t w) { return (mark[static_cast<std::uint64_t>(w) >> 6] >> (w & 63)) & 1; };

  double sum = 0.0;
  for (std::uint64_t u = 0; u < g.n_nodes; ++u) {
    const std::int64_t begin = ptr[u], end = ptr[u + 1];
    const auto k = static_cast<std::uint64_t>(end - begin);
    if (k < 2) continue;  // adds 0.0
    std::uint64_t links = 0;
    if (simple) {
      for (std::int64_t j = begin; j < end; ++j) mark[static_cast<std::uint64_t>(idx[j]) >> 6] |= std::uint64_t{1} << (idx[j] & 63);
      for (std::int64_t a = begin; a < end; ++a) {
        // Neighbour rows are scattered: fetch the offsets and rows of the
        // entries a little ahead (positions past this row are the next rows').
        if (a + 8 < length) __builtin_prefetch(ptr + idx[a + 8]);
        if (a + 4 < length) __builtin_prefetch(idx + ptr[idx[a + 4]]);
        const std::int64_t v = idx[a];
        const std::int64_t* row_end = idx + ptr[v + 1];
        for (const std::int64_t* w = idx + ptr[v]; w != row_end; ++w) links += (*w > v) & marked(*w);
      }
      for (std::int64_t j = begin; j < end; ++j) mark[static_cast<std::uint64_t>(idx[j]) >> 6] = 0;
    } else {
      links = literal_links(g, u);
    }
    const auto l = static_cast<double>(links);
    sum += (l + l) / static_cast<double>(k * (k - 1));
  }
  return sum / static_cast<double>(g.n_nodes);
}

}  // namespace yqe_mcp_graph_core::clustering
