// The label -> slot map of the exact index: open addressing with linear
// probing in one flat table, so a bulk add costs a probe per label instead of
// an allocation and a bucket walk. Shaped like the unordered_map subset the
// index uses (find/end, try_emplace, operator[], erase, reserve).
//
// Not thread-safe; runs under the index's mutex like the rest of the index.
// Growth allocates a new table first, so a bad_alloc leaves the map as it was.
// Pointers returned by find and try_emplace are invalidated by any insertion.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace yqe_mcp_vec_core {

class LabelMap {
 public:
  struct Entry {
    std::int64_t first;    // the label
    std::uint64_t second;  // its slot; kEmpty marks a free entry
  };
  using iterator = Entry*;
  using const_iterator = const Entry*;

  iterator end() { return nullptr; }
  const_iterator end() const { return nullptr; }
  std::size_t size() const { return size_; }
  std::size_t max_size() const { return std::numeric_limits<std::size_t>::max() / (2 * sizeof(Entry)); }

  iterator find(std::int64_t label) { return const_cast<iterator>(std::as_const(*this).find(label)); }
  const_iterator find(std::int64_t label) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(label);; i = (i + 1) & mask_) {
      const Entry& e = table_[i];
      if (e.second == kEmpty) return nullptr;
      if (e.first == label) return &e;
    }
  }

  // Maps `label` to `slot` unless it is mapped already; true when inserted.
  std::pair<iterator, bool> try_emplace(std::int64_t label, std::uint64_t slot) {
    if (2 * (size_ + 1) > table_.size()) grow_to(size_ + 1);
    for (std::size_t i = home(label);; i = (i + 1) & mask_) {
      Entry& e = table_[i];
      if (e.second == kEmpty) {
        e = {label, slot};
        ++size_;
        return {&e, true};
      }
      if (e.first == label) return {&e, false};
    }
  }

  std::uint64_t& operator[](std::int64_t label) { return try_emplace(label, 0).first->second; }

  std::size_t erase(std::int64_t label) {
    iterator at = find(label);
    if (at == nullptr) return 0;
    // Backward shift: pull each later entry of the probe run into the hole
    // unless its home lies cyclically after the hole, so that no lookup ever
    // meets a free entry before its label.
    std::size_t hole = static_cast<std::size_t>(at - table_.data());
    for (std::size_t i = (hole + 1) & mask_; table_[i].second != kEmpty; i = (i + 1) & mask_) {
      const std::size_t h = home(table_[i].first);
      if (((i - h) & mask_) >= ((i - hole) & mask_)) {
        table_[hole] = table_[i];
        hole = i;
      }
    }
    table_[hole].second = kEmpty;
    --size_;
    return 1;
  }

  // Room for `count` labels without another growth; never shrinks.
  void reserve(std::size_t count) {
    if (count > max_size()) throw std::bad_alloc();
    if (2 * count > table_.size()) grow_to(count);
  }

 private:
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();

  // Fibonacci hashing: consecutive labels land far apart.
  static std::size_t home(std::int64_t label, int shift) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(label) * 0x9E3779B97F4A7C15ULL) >> shift);
  }
  // REQUIRES: a table (shift_ < 64).
  std::size_t home(std::int64_t label) const { return home(label, shift_); }

  // At most half full once `count` labels are in.
  void grow_to(std::size_t count) {
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, 2 * count));
    std::vector<Entry> table(capacity, Entry{0, kEmpty});
    const std::size_t mask = capacity - 1;
    const int shift = 64 - std::countr_zero(capacity);
    for (const Entry& e : table_) {
      if (e.second == kEmpty) continue;
      std::size_t i = home(e.first, shift);
      while (table[i].second != kEmpty) i = (i + 1) & mask;
      table[i] = e;
    }
    table_ = std::move(table);
    mask_ = mask;
    shift_ = shift;
  }

  std::vector<Entry> table_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  int shift_ = 64;
};

}  // namespace yqe_mcp_vec_core
