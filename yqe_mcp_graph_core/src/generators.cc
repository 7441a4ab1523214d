// G(n, m) random graphs from a 64-bit seed.
//
// One seed must give the same edge lists forever, so the generator, its seed
// expansion and its range sampler are fixed to the bit:
//  - PCG-64 (XSL-RR 128/64): state = state * M + increment (mod 2^128); an
//    output steps first, then rotates (high ^ low) right by high >> 58.
//  - Seeding: a 64-bit LCG word fills a 32-byte block with eight 32-bit
//    XSH-RR outputs (little-endian); bytes 0-15 are the state, 16-31 the
//    increment (made odd), then state = (state + increment) * M + increment.
//  - Range [0, n): below 2^32 a 32-bit multiply-and-reject on the low half of
//    each output, otherwise the same with the whole output and 128 bits.
// Drawing: u then v uniform in [0, n); a self pair or an unordered pair seen
// before is dropped; edges keep the order and orientation drawn.

#include <cassert>
#include <cstring>
#include <new>

#include "yqe_mcp_graph_core/graph.h"

namespace yqe_mcp_graph_core::generators {

namespace {

using u128 = unsigned __int128;

constexpr u128 kMultiplier = (static_cast<u128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;

std::uint64_t rotate_right64(std::uint64_t x, unsigned r) { return (x >> (r & 63)) | (x << ((64 - r) & 63)); }
std::uint32_t rotate_right32(std::uint32_t x, unsigned r) { return (x >> (r & 31)) | (x << ((32 - r) & 31)); }

u128 read_le128(const unsigned char* p) {
  u128 v = 0;
  for (int i = 15; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Open-addressing set of unordered pairs packed as (low << 32) | high with
// low < high, so 0 never occurs and marks an empty slot.
class PairSet {
 public:
  explicit PairSet(std::uint64_t expected) {
    std::uint64_t capacity = 16;
    while (capacity < expected + expected / 2 + 1) capacity *= 2;
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
  }

  // Inserts `key`; false when it was there already.
  bool insert(std::uint64_t key) {
    std::uint64_t i = (key * 0x9E3779B97F4A7C15ULL) >> shift();
    for (;; i = (i + 1) & mask_) {
      if (slots_[i] == key) return false;
      if (slots_[i] == 0) {
        slots_[i] = key;
        return true;
      }
    }
  }

 private:
  unsigned shift() const { return static_cast<unsigned>(__builtin_clzll(mask_ + 1) + 1); }
  std::vector<std::uint64_t> slots_;
  std::uint64_t mask_ = 0;
};

}  // namespace

Pcg64 Pcg64::seed_from_u64(std::uint64_t seed) {
  unsigned char block[32];
  std::uint64_t s = seed;
  for (int i = 0; i < 8; ++i) {
    s = s * 0x5851F42D4C957F2DULL + 0xA17654E46FBE17F3ULL;
    const auto xorshifted = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    const std::uint32_t word = rotate_right32(xorshifted, static_cast<unsigned>(s >> 59));
    for (int b = 0; b < 4; ++b) block[4 * i + b] = static_cast<unsigned char>(word >> (8 * b));
  }
  const u128 state = read_le128(block);
  const u128 increment = read_le128(block + 16) | 1;
  return Pcg64((state + increment) * kMultiplier + increment, increment);
}

std::uint64_t Pcg64::next_u64() {
  state_ = state_ * kMultiplier + increment_;
  const auto high = static_cast<std::uint64_t>(state_ >> 64);
  const auto low = static_cast<std::uint64_t>(state_);
  return rotate_right64(high ^ low, static_cast<unsigned>(high >> 58));
}

std::uint64_t Pcg64::below(std::uint64_t n) {
  assert(n > 0);
  if (n - 1 < (std::uint64_t{1} << 32)) {
    const std::uint64_t t = ((std::uint64_t{1} << 32) - n) % n;
    for (;;) {
      const std::uint64_t x = next_u64() & 0xFFFFFFFFULL;
      const std::uint64_t p = x * n;
      if ((p & 0xFFFFFFFFULL) >= t) return p >> 32;
    }
  }
  const std::uint64_t t = (0 - n) % n;
  for (;;) {
    const u128 p = static_cast<u128>(next_u64()) * n;
    if (static_cast<std::uint64_t>(p) >= t) return static_cast<std::uint64_t>(p >> 64);
  }
}

std::expected<GnmEdges, GraphError> gnm_random_graph_core(std::uint64_t n, std::uint64_t m, std::uint64_t seed) {
  auto invalid = [](std::string text) { return std::unexpected(GraphError::invalid_parameters(std::move(text))); };
  if (n == 0) return invalid("n must be >= 1 (G(n, m) is undefined for n=0)");
  std::uint64_t max_edges = 0;
  if (n > 1) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(n, n - 1, &product))
      return invalid("n=" + std::to_string(n) + " is too large: n*(n-1) overflows 64 bits");
    max_edges = product / 2;
  }
  if (m > max_edges)
    return invalid("m=" + std::to_string(m) + " exceeds n*(n-1)/2=" + std::to_string(max_edges) +
                   " for undirected G(n, m) with n=" + std::to_string(n));
  GnmEdges edges;
  if (m == 0) return edges;
  // Two lists of m ids (and the pair set) must fit; vector::reserve would
  // throw length_error for an impossible count, which is an allocation
  // failure here.
  if (m > edges.u.max_size()) throw std::bad_alloc();
  edges.u.reserve(m);
  edges.v.reserve(m);

  if (m == max_edges) {
    for (std::uint64_t u = 0; u + 1 < n; ++u)
      for (std::uint64_t v = u + 1; v < n; ++v) {
        edges.u.push_back(u);
        edges.v.push_back(v);
      }
    return edges;
  }

  // n(n - 1) fits in 64 bits, so n <= 2^32 and every id fits in 32 bits.
  if (m > (UINT64_MAX / 3) / sizeof(std::uint64_t)) throw std::bad_alloc();
  PairSet accepted(m);
  Pcg64 rng = Pcg64::seed_from_u64(seed);
  while (edges.u.size() < m) {
    const std::uint64_t u = rng.below(n);
    const std::uint64_t v = rng.below(n);
    if (u == v) continue;
    const std::uint64_t low = u < v ? u : v, high = u < v ? v : u;
    if (!accepted.insert((low << 32) | high)) continue;
    edges.u.push_back(u);
    edges.v.push_back(v);
  }
  return edges;
}

}  // namespace yqe_mcp_graph_core::generators
