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
//
// When such rows are also symmetric (the usual input), the links of u are
// the triangles through u, and each triangle u < v < w is found once, from
// u, by looking only at the entries above v in the row of each v > u. One
// merge-like pass over the rows decides symmetry.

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

// REQUIRES: rows strictly ascending without self entries. Rows are consumed
// in ascending order: when row u comes up, its entries below u must all have
// been matched by the rows before it, and each entry v > u must find u as
// the next unmatched entry of row v.
bool rows_symmetric(const Csr& g) {
  const std::int64_t* ptr = g.indptr.data();
  const std::int64_t* idx = g.indices.data();
  const auto length = static_cast<std::int64_t>(g.indices.size());
  std::vector<std::int64_t> next(ptr, ptr + g.n_nodes);
  for (std::uint64_t u = 0; u < g.n_nodes; ++u) {
    const auto self = static_cast<std::int64_t>(u);
    std::int64_t j = ptr[u];
    const std::int64_t end = ptr[u + 1];
    while (j < end && idx[j] < self) ++j;
    if (next[u] != j) return false;
    for (; j < end; ++j) {
      if (j + 8 < length) __builtin_prefetch(next.data() + idx[j + 8]);
      if (j + 4 < length) __builtin_prefetch(idx + next[idx[j + 4]]);
      const std::int64_t v = idx[j];
      if (next[v] >= ptr[v + 1] || idx[next[v]] != self) return false;
      ++next[v];
    }
  }
  return true;
}

using Bitset = std::vector<std::uint64_t>;
inline void set_bit(Bitset& b, std::int64_t i) { b[static_cast<std::uint64_t>(i) >> 6] |= std::uint64_t{1} << (i & 63); }
inline std::uint64_t bit(const Bitset& b, std::int64_t i) { return (b[static_cast<std::uint64_t>(i) >> 6] >> (i & 63)) & 1; }
inline void clear_word(Bitset& b, std::int64_t i) { b[static_cast<std::uint64_t>(i) >> 6] = 0; }

// Links of every node of a symmetric graph with sorted simple rows.
std::vector<std::uint64_t> triangle_links(const Csr& g) {
  const std::int64_t* ptr = g.indptr.data();
  const std::int64_t* idx = g.indices.data();
  const auto length = static_cast<std::int64_t>(g.indices.size());
  std::vector<std::uint64_t> links(g.n_nodes, 0);
  Bitset mark((g.n_nodes + 63) / 64, 0);
  for (std::uint64_t u = 0; u < g.n_nodes; ++u) {
    const auto self = static_cast<std::int64_t>(u);
    const std::int64_t end = ptr[u + 1];
    std::int64_t upper = ptr[u];
    while (upper < end && idx[upper] < self) ++upper;
    if (end - upper < 2) continue;
    for (std::int64_t j = upper; j < end; ++j) set_bit(mark, idx[j]);
    for (std::int64_t a = upper; a < end; ++a) {
      // The rows are read from their ends (positions past this row are the
      // next rows', likely read soon).
      if (a + 8 < length) __builtin_prefetch(ptr + idx[a + 8] + 1);
      if (a + 4 < length) __builtin_prefetch(idx + ptr[idx[a + 4] + 1] - (ptr[idx[a + 4] + 1] > 0));
      const std::int64_t v = idx[a];
      for (std::int64_t j = ptr[v + 1] - 1; j >= ptr[v] && idx[j] > v; --j) {
        const std::int64_t w = idx[j];
        if (bit(mark, w)) {
          ++links[u];
          ++links[v];
          ++links[w];
        }
      }
    }
    for (std::int64_t j = upper; j < end; ++j) clear_word(mark, idx[j]);
  }
  return links;
}

// Links of u from sorted simple rows, symmetric or not.
std::uint64_t sorted_links(const Csr& g, std::uint64_t u, Bitset& mark) {
  const std::int64_t* ptr = g.indptr.data();
  const std::int64_t* idx = g.indices.data();
  const auto length = static_cast<std::int64_t>(g.indices.size());
  const std::int64_t begin = ptr[u], end = ptr[u + 1];
  std::uint64_t links = 0;
  for (std::int64_t j = begin; j < end; ++j) set_bit(mark, idx[j]);
  for (std::int64_t a = begin; a < end; ++a) {
    // Neighbour rows are scattered: fetch the offsets and rows of the entries
    // a little ahead (positions past this row are the next rows').
    if (a + 8 < length) __builtin_prefetch(ptr + idx[a + 8]);
    if (a + 4 < length) __builtin_prefetch(idx + ptr[idx[a + 4]]);
    const std::int64_t v = idx[a];
    const std::int64_t* row_end = idx + ptr[v + 1];
    for (const std::int64_t* w = idx + ptr[v]; w != row_end; ++w) links += (*w > v) & bit(mark, *w);
  }
  for (std::int64_t j = begin; j < end; ++j) clear_word(mark, idx[j]);
  return links;
}

}  // namespace

double compute_average_clustering(const Csr& g) {
  if (g.n_nodes == 0) return 0.0;
  const std::int64_t* ptr = g.indptr.data();
  const bool simple = rows_strictly_ascending_without_self(g);
  const std::vector<std::uint64_t> triangles = simple && rows_symmetric(g) ? triangle_links(g) : std::vector<std::uint64_t>{};
  Bitset mark(simple && triangles.empty() ? (g.n_nodes + 63) / 64 : 0, 0);

  double sum = 0.0;
  for (std::uint64_t u = 0; u < g.n_nodes; ++u) {
    const auto k = static_cast<std::uint64_t>(ptr[u + 1] - ptr[u]);
    if (k < 2) continue;  // adds 0.0
    const std::uint64_t links =
        !triangles.empty() ? triangles[u] : simple ? sorted_links(g, u, mark) : literal_links(g, u);
    const auto l = static_cast<double>(links);
    sum += (l + l) / static_cast<double>(k * (k - 1));
  }
  return sum / static_cast<double>(g.n_nodes);
}

}  // namespace yqe_mcp_graph_core::clustering
