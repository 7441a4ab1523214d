// Graph kernels over undirected graphs given as compressed sparse rows.
//
// A graph is the triple (indptr, indices, n_nodes): row u holds the entries
// indices[indptr[u] .. indptr[u + 1]), and an entry v in row u stands for the
// undirected edge {u, v}. Callers are expected to list every edge in both
// rows with each row sorted; nothing here checks symmetry, order, repeated
// entries or self entries, and each kernel states how it reads them.
//
// Threading: every function is safe to call from any thread and keeps no
// state between calls. Betweenness and the exact average shortest-path
// length use the process-wide pool from 50 nodes on.
//
// The functions that read arrays the caller may still be changing
// (`connected_components`, `is_connected`, `selfloop_edges`) load every
// element once and validate that copy, so a concurrent writer can change the
// answer but never make them read out of bounds.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "yqe_mcp_graph_core/error.h"

namespace yqe_mcp_graph_core {

struct Csr {
  std::span<const std::int64_t> indptr;
  std::span<const std::int64_t> indices;
  std::uint64_t n_nodes = 0;
};

// The full check: length of indptr, monotonic offsets (the value before
// indptr[0] is 0), tail equal to the length of indices, entries in range.
// Returns the first failure.
std::expected<void, GraphError> validate_csr(const Csr& g);

namespace connectivity {

// Components of the graph whose edges are the entries v >= u of each row u,
// each ascending, ordered by their smallest node. Fails with the builder's
// checks (length, positions, negative and too large entries).
std::expected<std::vector<std::vector<std::int64_t>>, GraphError> connected_components(const Csr& g);

// True when there is exactly one component; false for the null graph, which
// the Python layer refuses before asking.
std::expected<bool, GraphError> is_connected(const Csr& g);

// The nodes u, ascending, whose row lists u. Only the length of indptr is
// checked; rows are clipped to indices and reversed offsets give empty rows.
std::expected<std::vector<std::int64_t>, GraphError> selfloop_edges(const Csr& g);

}  // namespace connectivity

namespace shortest {

// Mean hop distance over the ordered pairs of the largest connected
// component (most nodes; ties go to the smaller smallest id) of the graph
// that uses every entry as an undirected edge; 0.0 below two nodes.
// REQUIRES: validate_csr(g) succeeded.
double average_shortest_path_length(const Csr& g);

// The same mean taken from min(c, n_sources) breadth-first searches whose
// sources are spread evenly over the component's ascending ids; exact when
// n_sources >= c, 0.0 when n_sources is 0. Runs on the calling thread.
// REQUIRES: validate_csr(g) succeeded.
double average_shortest_path_length_sampled(const Csr& g, std::uint64_t n_sources);

}  // namespace shortest

namespace centrality {

// Brandes betweenness of every node of the graph built like
// connected_components' (entries v >= u; parallel edges each a step,
// self-loops never on a path). Not normalised: halved. Normalised: divided by
// (n - 1)(n - 2) when n >= 3, unchanged below.
std::expected<std::vector<double>, GraphError> betweenness_centrality(const Csr& g, bool normalized);

}  // namespace centrality

namespace clustering {

// Mean local clustering coefficient straight from the rows: the degree counts
// every entry, links are found by a binary search of the neighbour's row (so
// unsorted rows give what that search finds). 0.0 for the null graph.
// REQUIRES: validate_csr(g) succeeded.
double compute_average_clustering(const Csr& g);

}  // namespace clustering

namespace generators {

// PCG-64, the XSL-RR 128/64 generator, with the 64-bit seed expansion and
// the unbiased range sampler that make gnm_random_graph_core reproducible.
class Pcg64 {
 public:
  Pcg64(unsigned __int128 state, unsigned __int128 increment) : state_(state), increment_(increment) {}
  // Expands a 64-bit seed into state and increment and steps once.
  static Pcg64 seed_from_u64(std::uint64_t seed);

  std::uint64_t next_u64();
  // Uniform in [0, n). REQUIRES: n > 0.
  std::uint64_t below(std::uint64_t n);

  unsigned __int128 state() const { return state_; }
  unsigned __int128 increment() const { return increment_; }

 private:
  unsigned __int128 state_;
  unsigned __int128 increment_;
};

struct GnmEdges {
  std::vector<std::uint64_t> u;
  std::vector<std::uint64_t> v;
};

// A uniformly drawn graph with n nodes and m distinct edges; edge i joins
// u[i] and v[i] in the order drawn. Failure: InvalidParameters. Throws
// std::bad_alloc when m edges do not fit in memory.
std::expected<GnmEdges, GraphError> gnm_random_graph_core(std::uint64_t n, std::uint64_t m, std::uint64_t seed);

}  // namespace generators

}  // namespace yqe_mcp_graph_core
