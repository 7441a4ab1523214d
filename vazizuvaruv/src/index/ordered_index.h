// The ordered column index of one table: order key of one column ->
// ascending rowids, for top-k (ORDER BY ... DESC LIMIT), ordered walks from a
// lower bound, and MIN/MAX, without decoding and sorting the table. Built
// lazily by one column-selective scan; INSERT, UPDATE and DELETE keep it
// current row by row. Its map is its own (copied whole when exported).
//
// Used only under the owning engine connection's mutex.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eval/eval.h"
#include "index/column_scan.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv {

class OrderedColIndex {
 public:
  // Ordered by class, then exactly by value; NaN sits after every other
  // number so the map's order is a strict weak order.
  struct Less {
    bool operator()(const OrderKey& a, const OrderKey& b) const { return total_order_less(a, b); }
  };
  using Map = std::map<OrderKey, std::vector<std::int64_t>, Less>;

  explicit OrderedColIndex(std::string column = {}) : column_(std::move(column)) {}

  Status ensure_built(const ColumnScan& scan, const std::vector<std::string>& table_columns);
  // Whole buckets from the highest key down until at least `limit` rowids are
  // gathered; with a bound only keys at or above (2, Text(bound)).
  std::vector<std::int64_t> candidates_desc(std::uint64_t limit, const std::optional<std::string>& bound) const;
  // The rowids of candidates_desc, in its order, handed to visit(rowid) one
  // by one without a list; visit returns false to stop.
  template <class Visit>
  void visit_candidates_desc(std::uint64_t limit, const std::optional<std::string>& bound, Visit&& visit) const {
    auto stop = map_.rend();
    if (bound) stop = std::make_reverse_iterator(map_.lower_bound(OrderKey{2, SortKey{*bound}}));
    std::uint64_t gathered = 0;
    for (auto it = map_.rbegin(); it != stop; ++it) {
      for (std::int64_t rowid : it->second)
        if (!visit(rowid)) return;
      gathered += it->second.size();
      if (gathered >= limit) break;
    }
  }
  // Where a walk starts: at `key`, or past it when `strict`.
  struct Lower {
    OrderKey key;
    bool strict = false;
  };
  // The buckets from `lower` on (all without one), ascending or descending,
  // handed to visit(key, rowids) one by one until it returns false.
  template <class Visit>
  void visit_buckets(bool descending, const std::optional<Lower>& lower, Visit&& visit) const {
    const auto first = !lower ? map_.begin() : lower->strict ? map_.upper_bound(lower->key) : map_.lower_bound(lower->key);
    if (descending) {
      for (auto it = map_.rbegin(); it != std::make_reverse_iterator(first); ++it)
        if (!visit(it->first, it->second)) return;
      return;
    }
    for (auto it = first; it != map_.end(); ++it)
      if (!visit(it->first, it->second)) return;
  }
  // The bucket a walk from the lowest key (from the highest when
  // `descending`) reaches once `rows` rows are passed over, and how many
  // rows the buckets before it hold; end() when the walk passes them all.
  std::pair<Map::const_iterator, std::uint64_t> seek_rows(bool descending, std::uint64_t rows) const;
  // visit_buckets from `start` on (a bucket seek_rows gave).
  template <class Visit>
  void visit_buckets_from(bool descending, Map::const_iterator start, Visit&& visit) const {
    if (start == map_.end()) return;
    if (descending) {
      for (auto it = std::make_reverse_iterator(std::next(start)); it != map_.rend(); ++it)
        if (!visit(it->first, it->second)) return;
      return;
    }
    for (auto it = start; it != map_.end(); ++it)
      if (!visit(it->first, it->second)) return;
  }
  void insert_row(const Row& row, std::int64_t rowid);
  void remove_row(const Row& row, std::int64_t rowid);
  // The same for a row as a scan gives it, the column at `pos` (none: the
  // table lacks it, and every row sits under NULL).
  void add_scanned(std::optional<std::size_t> pos, const std::vector<Value>& values, std::int64_t rowid);
  void remove_scanned(std::optional<std::size_t> pos, const std::vector<Value>& values, std::int64_t rowid);
  // Back to not built with an empty map (a bulk insert rolled back, column changes).
  void reset();

  bool built() const { return built_; }
  // The rowids of every bucket: a built index lists each of the table's rows once.
  std::uint64_t listed_rows() const { return listed_; }
  const std::string& column() const { return column_; }
  const Map& map() const { return map_; }
  static OrderedColIndex from_parts(std::string column, Map map, bool built);

 private:
  void add_key(const OrderKey& key, std::int64_t rowid);
  void remove_key(const OrderKey& key, std::int64_t rowid);
  // Each bucket with the rows up to and including it, in key order: built
  // by the first seek_rows, dropped by any change. A copy starts without it
  // (its iterators are the original map's).
  struct Positions {
    std::vector<std::pair<Map::const_iterator, std::uint64_t>> buckets;
    Positions() = default;
    Positions(const Positions&) {}
    Positions& operator=(const Positions&) {
      buckets.clear();
      return *this;
    }
  };

  std::string column_;
  Map map_;
  std::uint64_t listed_ = 0;  // the rowids of every bucket
  bool built_ = false;
  mutable Positions positions_;
};

// The order key a literal gives as a lower bound (Integer/Real themselves; a
// Text as the integer, else the float, else the text it spells); none for
// NULL and Blob. Shared by the ordered walk's bound derivation.
std::optional<OrderKey> bound_key_of_literal(const Value& literal);

}  // namespace vazizuvaruv
