// Core checks that need no Python: the generator to the bit, message texts
// at the limits Python cannot reach cheaply, and the in-place walk's bounds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "base/pool.h"
#include "yqe_mcp_graph_core/graph.h"

namespace yqe_mcp_graph_core {
namespace {

using u128 = unsigned __int128;
u128 make128(std::uint64_t high, std::uint64_t low) { return (static_cast<u128>(high) << 64) | low; }

// Raw outputs from NumPy's PCG64 (the same XSL-RR 128/64 generator) set to
// the given state and increment.
TEST(Pcg64, MatchesReferenceOutputs) {
  generators::Pcg64 rng(make128(0x0123456789abcdefULL, 0x0fedcba987654321ULL),
                        make128(0x1111111111111111ULL, 0xabcdefabcdef0001ULL));
  EXPECT_EQ(rng.next_u64(), 0x7a69c06d09e45dadULL);
  EXPECT_EQ(rng.next_u64(), 0xe741505ab8c3a867ULL);
  EXPECT_EQ(rng.next_u64(), 0x6b0e5c56a2baf945ULL);
}

TEST(Pcg64, SeedExpansion) {
  struct Case {
    std::uint64_t seed;
    u128 state, increment;
    std::uint64_t first, second;
  };
  const Case cases[] = {
      {0, make128(0x85ad5b8977eaa32bULL, 0x44921103aebf30c2ULL), make128(0xfe7d8ad772ea9bf2ULL, 0x67e71733e3a3d0d1ULL),
       0x20ae25dad4e2bc53ULL, 0x58f938e12bbf69fbULL},
      {42, make128(0x885a4fdb1d009febULL, 0xf6d2ce35380ef4f6ULL), make128(0xf220dfe4a16e448dULL, 0x54f7b41875c88c2bULL),
       0x39fcb970a3001809ULL, 0x3d3618972c55d911ULL},
      {UINT64_MAX, make128(0xac0fbf635b43bb67ULL, 0x289912e2c6bf2c0dULL),
       make128(0x3e612043b0c77a63ULL, 0x37c5dd037b34e99bULL), 0xd78e73f247b68a71ULL, 0xbd948ee639a5d81aULL},
  };
  for (const Case& c : cases) {
    generators::Pcg64 rng = generators::Pcg64::seed_from_u64(c.seed);
    EXPECT_TRUE(rng.state() == c.state) << c.seed;
    EXPECT_TRUE(rng.increment() == c.increment) << c.seed;
    EXPECT_EQ(rng.next_u64(), c.first) << c.seed;
    EXPECT_EQ(rng.next_u64(), c.second) << c.seed;
  }
}

// The range sampler on a generator whose outputs are known: the 32-bit path
// uses the low half of each output, the 64-bit path all of it.
TEST(Pcg64, RangeSampler) {
  const u128 state = make128(0x0123456789abcdefULL, 0x0fedcba987654321ULL);
  const u128 increment = make128(0x1111111111111111ULL, 0xabcdefabcdef0001ULL);
  const std::uint64_t out0 = 0x7a69c06d09e45dadULL;
  {
    generators::Pcg64 rng(state, increment);
    const std::uint64_t n = 1000;
    EXPECT_EQ(rng.below(n), ((out0 & 0xFFFFFFFFULL) * n) >> 32);
  }
  {
    generators::Pcg64 rng(state, increment);
    const std::uint64_t n = (std::uint64_t{1} << 40) + 7;
    EXPECT_EQ(rng.below(n), static_cast<std::uint64_t>((static_cast<u128>(out0) * n) >> 64));
  }
  {
    generators::Pcg64 rng(state, increment);
    EXPECT_EQ(rng.below(1), 0u);
  }
}

TEST(Gnm, Messages) {
  struct Case {
    std::uint64_t n, m;
    std::string message;
  };
  const Case cases[] = {
      {0, 0, "n must be >= 1 (G(n, m) is undefined for n=0)"},
      {0, 5, "n must be >= 1 (G(n, m) is undefined for n=0)"},
      {1, 1, "m=1 exceeds n*(n-1)/2=0 for undirected G(n, m) with n=1"},
      {4, 7, "m=7 exceeds n*(n-1)/2=6 for undirected G(n, m) with n=4"},
  };
  for (const Case& c : cases) {
    auto r = generators::gnm_random_graph_core(c.n, c.m, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), GraphError::Kind::InvalidParameters);
    EXPECT_EQ(r.error().text(), c.message);
  }
  auto overflow = generators::gnm_random_graph_core((std::uint64_t{1} << 32) + 1, 1, 1);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message().rfind("n=4294967297 ", 0), 0u) << overflow.error().message();
  // The largest n whose n(n - 1) fits is accepted.
  auto largest = generators::gnm_random_graph_core(std::uint64_t{1} << 32, 3, 1);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->u.size(), 3u);
}

TEST(Gnm, HugeCountsAreAllocationFailures) {
  // Near 2^63 edges: the complete graph and the drawn one both refuse to
  // allocate instead of aborting.
  const std::uint64_t n = std::uint64_t{1} << 32;
  const std::uint64_t max_edges = n * (n - 1) / 2;
  EXPECT_THROW((void)generators::gnm_random_graph_core(n, max_edges, 1), std::bad_alloc);
  EXPECT_THROW((void)generators::gnm_random_graph_core(n, max_edges - 1, 1), std::bad_alloc);
}

TEST(Gnm, DistinctEdgesNearTheMaximum) {
  const std::uint64_t n = 40, m = n * (n - 1) / 2 - 1;
  auto r = generators::gnm_random_graph_core(n, m, 7);
  ASSERT_TRUE(r.has_value());
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (std::size_t i = 0; i < m; ++i) {
    ASSERT_NE(r->u[i], r->v[i]);
    ASSERT_LT(std::max(r->u[i], r->v[i]), n);
    ASSERT_TRUE(seen.emplace(std::min(r->u[i], r->v[i]), std::max(r->u[i], r->v[i])).second);
  }
}

TEST(Csr, LengthMessagesAtTheLargestCount) {
  const std::int64_t indptr[] = {0};
  const Csr g{indptr, {}, UINT64_MAX};
  auto v = validate_csr(g);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "invalid node id: indptr length 1 != n_nodes + 1 = 18446744073709551616");
  auto c = connectivity::connected_components(g);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "indptr length 1 != n_nodes + 1 (18446744073709551616)");
  auto b = centrality::betweenness_centrality(g, true);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "indptr length 1 != n_nodes + 1 (18446744073709551616)");
  auto s = connectivity::selfloop_edges(g);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "indptr length 1 != n_nodes + 1 (18446744073709551616)");
}

// Offsets far past the end of indices: the builder stops at the first
// position past the end, and the self-loop scan clips.
TEST(Csr, RowsPastTheEndNeverReadOutside) {
  const std::int64_t indptr[] = {0, 1, std::numeric_limits<std::int64_t>::max()};
  const std::int64_t indices[] = {0, 1};
  const Csr g{indptr, indices, 2};
  auto c = connectivity::connected_components(g);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "indices[2] out of range");
  auto s = connectivity::selfloop_edges(g);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (std::vector<std::int64_t>{0, 1}));
  // A negative start reads as a huge unsigned position: an empty row.
  const std::int64_t reversed[] = {-5, 0, 2};
  auto r = connectivity::selfloop_edges(Csr{reversed, indices, 2});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::int64_t>{1}));
}

// Betweenness shares its sources out over the pool; called from inside a
// pool item it runs them all on one thread. Both must give the same bits.
TEST(Betweenness, ScoresDoNotDependOnTheSplit) {
  auto edges = generators::gnm_random_graph_core(300, 900, 3);
  ASSERT_TRUE(edges.has_value());
  std::vector<std::vector<std::int64_t>> rows(300);
  for (std::size_t i = 0; i < edges->u.size(); ++i) {
    rows[edges->u[i]].push_back(static_cast<std::int64_t>(edges->v[i]));
    rows[edges->v[i]].push_back(static_cast<std::int64_t>(edges->u[i]));
  }
  std::vector<std::int64_t> indptr{0}, indices;
  for (auto& row : rows) {
    std::sort(row.begin(), row.end());
    indices.insert(indices.end(), row.begin(), row.end());
    indptr.push_back(static_cast<std::int64_t>(indices.size()));
  }
  const Csr g{indptr, indices, 300};
  for (bool normalized : {false, true}) {
    auto pooled = centrality::betweenness_centrality(g, normalized);
    ASSERT_TRUE(pooled.has_value());
    std::vector<double> alone;
    base::parallel_for(2, [&](std::size_t item, std::size_t) {
      if (item == 0) alone = *centrality::betweenness_centrality(g, normalized);
    });
    ASSERT_EQ(alone.size(), pooled->size());
    EXPECT_EQ(std::memcmp(alone.data(), pooled->data(), alone.size() * sizeof(double)), 0);
    EXPECT_EQ(*centrality::betweenness_centrality(g, normalized), *pooled);
  }
}

// A graph as symmetric CSR arrays: each edge in the rows of both ends (a
// self-loop once), rows sorted.
struct TestGraph {
  std::vector<std::int64_t> indptr{0}, indices;
  std::uint64_t n = 0;
  Csr csr() const { return Csr{indptr, indices, n}; }
};

TestGraph graph_of(std::uint64_t n, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges) {
  std::vector<std::vector<std::int64_t>> rows(n);
  for (auto [u, v] : edges) {
    rows[u].push_back(static_cast<std::int64_t>(v));
    if (u != v) rows[v].push_back(static_cast<std::int64_t>(u));
  }
  TestGraph g;
  g.n = n;
  for (auto& row : rows) {
    std::sort(row.begin(), row.end());
    g.indices.insert(g.indices.end(), row.begin(), row.end());
    g.indptr.push_back(static_cast<std::int64_t>(g.indices.size()));
  }
  return g;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> gnm_edges(std::uint64_t n, std::uint64_t m, std::uint64_t seed) {
  auto e = generators::gnm_random_graph_core(n, m, seed);
  EXPECT_TRUE(e.has_value());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  for (std::size_t i = 0; i < e->u.size(); ++i) edges.emplace_back(e->u[i], e->v[i]);
  return edges;
}

// Components of many sizes (one of 500 nodes, some between 49 and 150,
// triangles, isolated nodes) whose ids interleave, with a few doubled edges
// and self-loops.
TestGraph mixed_components() {
  constexpr std::uint64_t kNodes = 1300;
  auto id = [](std::uint64_t i) { return (i * 7919 + 13) % kNodes; };  // spreads every component over the ids
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  std::uint64_t next = 0;
  auto add = [&](const std::vector<std::pair<std::uint64_t, std::uint64_t>>& part, std::uint64_t size) {
    for (auto [u, v] : part) edges.emplace_back(id(next + u), id(next + v));
    next += size;
  };
  add(gnm_edges(500, 2000, 21), 500);
  add(gnm_edges(150, 400, 22), 150);
  add(gnm_edges(70, 140, 23), 70);
  add(gnm_edges(49, 100, 24), 49);
  for (int t = 0; t < 40; ++t) add({{0, 1}, {1, 2}, {2, 0}}, 3);
  for (std::size_t i = 0; i < 60; i += 6) edges.push_back(edges[i]);
  for (std::uint64_t v : {id(3), id(510), id(700)}) edges.emplace_back(v, v);
  EXPECT_LE(next, kNodes);  // the rest stay isolated
  return graph_of(kNodes, edges);
}

std::uint64_t fnv1a(const std::vector<double>& x) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (double v : x) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) h = (h ^ ((bits >> (8 * i)) & 0xff)) * 0x100000001b3ULL;
  }
  return h;
}

// The scores to the bit, as the kernel gave them when it added every
// source's dependencies over all n nodes in source order: only the bits of
// the sums are recorded here. Sources share their nodes within a component
// only, and there the order of the adds decides the last bits. The scores are
// also the same bits when the sources all run on one thread (inside a pool
// item the pool runs everything inline).
TEST(Betweenness, ScoresToTheBitWhateverTheSplit) {
  struct Case {
    const char* name;
    TestGraph g;
    std::uint64_t raw, normalized;  // digests of the scores' bytes
  };
  const Case cases[] = {
      {"isolated nodes", graph_of(3000, {}), 0x8fed60f1e1889625, 0x8fed60f1e1889625},
      {"sparse, mostly small trees", graph_of(3000, gnm_edges(3000, 1200, 11)), 0xe3ceedfa956e81e4,
       0x9c9734fd302be439},
      {"mixed components", mixed_components(), 0x0cd1c7016fefeee8, 0xaf80512eb4a210cb},
      {"one component", graph_of(300, gnm_edges(300, 900, 3)), 0xd735b57beefddcce, 0xe3a94aa29b7c2ba5},
      {"below 50 nodes", graph_of(40, [] {
         auto e = gnm_edges(40, 70, 2);
         e.push_back(e[0]);
         e.emplace_back(5, 5);
         return e;
       }()), 0x9b228047952546b7, 0x75c1da01bb31b3ed},
  };
  for (const Case& c : cases) {
    for (bool normalized : {false, true}) {
      auto pooled = centrality::betweenness_centrality(c.g.csr(), normalized);
      ASSERT_TRUE(pooled.has_value()) << c.name;
      EXPECT_EQ(fnv1a(*pooled), normalized ? c.normalized : c.raw)
          << c.name << (normalized ? ", normalized" : ", raw") << ": 0x" << std::hex << fnv1a(*pooled);
      std::vector<double> alone;
      base::parallel_for(2, [&](std::size_t item, std::size_t) {
        if (item == 0) alone = *centrality::betweenness_centrality(c.g.csr(), normalized);
      });
      ASSERT_EQ(alone.size(), pooled->size()) << c.name;
      EXPECT_EQ(std::memcmp(alone.data(), pooled->data(), alone.size() * sizeof(double)), 0) << c.name;
    }
  }
}

}  // namespace
}  // namespace yqe_mcp_graph_core
