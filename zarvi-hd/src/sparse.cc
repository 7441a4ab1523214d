/*
 * Combines hypervector codes held as lists of 16-bit indices. Binding takes the union of two codes
 * and unbinding the difference, and both finish in pad_to_k, which trims or fills the result to
 * exactly kK ascending indices. Bundling keeps the most frequent indices, permuting shifts them
 * modulo kD, and similarity divides the shared indices by the united ones. The masks with kD - 1
 * equal that modulo only while kD is a power of two.
 */
#include "zarvi_hd/sparse.h"

#include <algorithm>
#include <map>
#include <string>

#include "codebook.h"

namespace zarvi_hd::sparse {

namespace {

Indices smallest_k(const std::set<std::uint16_t>& values) {
  Indices out;
  out.reserve(kK);
  for (auto it = values.begin(); it != values.end() && out.size() < kK; ++it) out.push_back(*it);
  return out;
}

// "[1, 2]" for the values of `v` sorted ascending.
std::string sorted_list_text(IndexView v) {
  Indices sorted(v.begin(), v.end());
  std::sort(sorted.begin(), sorted.end());
  std::string text = "[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(sorted[i]);
  }
  text += "]";
  return text;
}

}  // namespace

// The filler comes from a generator seeded by both operands, each sorted first, so element order
// does not affect it. Swapping a and b changes the seed text and can change the padding.
Indices pad_to_k(std::set<std::uint16_t> found, IndexView a, IndexView b) {
  if (found.size() >= kK) return smallest_k(found);
  std::uint64_t state = codebook::seed_from_str("sparse-pad", sorted_list_text(a) + "|" + sorted_list_text(b));
  // Terminates: kD candidates exist and fewer than kK are ever needed.
  while (found.size() < kK) found.insert(static_cast<std::uint16_t>(codebook::splitmix64(state) & (kD - 1)));
  return Indices(found.begin(), found.end());
}

Indices bind_impl(IndexView a, IndexView b) {
  std::set<std::uint16_t> united(a.begin(), a.end());
  united.insert(b.begin(), b.end());
  return pad_to_k(std::move(united), a, b);
}

Indices unbind_impl(IndexView bound, IndexView key) {
  std::set<std::uint16_t> remaining(bound.begin(), bound.end());
  for (std::uint16_t v : key) remaining.erase(v);
  return pad_to_k(std::move(remaining), bound, key);
}

Indices bundle_impl(std::span<const Indices> items) {
  std::map<std::uint16_t, std::uint64_t> counts;
  for (const Indices& item : items) {
    // An index repeated within one item counts each time.
    for (std::uint16_t v : item) ++counts[v];
  }
  std::vector<std::pair<std::uint16_t, std::uint64_t>> ranked(counts.begin(), counts.end());
  // Ranked by count descending; the map's order already puts ties by value.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  if (ranked.size() > kK) ranked.resize(kK);
  Indices out;
  out.reserve(ranked.size());
  for (const auto& [value, count] : ranked) out.push_back(value);
  std::sort(out.begin(), out.end());
  return out;
}

Indices permute_impl(IndexView hv, std::int64_t shift) {
  // The cast wraps modulo 2^64, a multiple of kD, so a shift of -1 becomes kD - 1.
  const auto s = static_cast<std::uint64_t>(shift) & (kD - 1);
  Indices out;
  out.reserve(hv.size());
  for (std::uint16_t v : hv) out.push_back(static_cast<std::uint16_t>((v + s) % kD));
  // Indices that wrapped past kD are now out of order.
  std::sort(out.begin(), out.end());
  return out;
}

double similarity_impl(IndexView a, IndexView b) {
  const std::set<std::uint16_t> sa(a.begin(), a.end()), sb(b.begin(), b.end());
  std::size_t common = 0;
  for (std::uint16_t v : sa) common += sb.count(v);
  const std::size_t united = sa.size() + sb.size() - common;
  // Two empty codes would otherwise divide zero by zero.
  if (united == 0) return 0.0;
  return static_cast<double>(common) / static_cast<double>(united);
}

}  // namespace zarvi_hd::sparse
