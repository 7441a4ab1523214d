// The key index of one table: for each PRIMARY KEY or UNIQUE column, the
// rows under each value, for equalities and IN lists on keys of any name and
// type.
//
// UPDATE checks no constraint, so a key value may be held by several rows,
// and SQL equality crosses kinds (a text meets a number as its spelling or
// as the number it spells, an integer meets an equal float). A value is
// therefore listed under every key an equal value can probe for: numbers by
// their exact value (an integral float under the integer, every NaN as the
// one NaN), texts by their bytes and, when they spell a number, by that
// number. The rows a probe names are then a superset of those
// that compare equal, in ascending rowid order; the caller checks WHERE on
// each. Beside it, the order of one key column for ORDER BY under a LIMIT
// and MIN/MAX, where no declared index gives one. Never persisted or shared.
//
// Used only under the owning engine connection's mutex.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "eval/eval.h"
#include "index/column_scan.h"
#include "index/compact_text.h"
#include "index/node_pool.h"
#include "index/ordered_index.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv {

// The ascending rowids listed under one key. Nearly every key is one row's:
// that rowid is held inline, and a list is allocated only for a key several
// rows hold.
class KeyRowids {
 public:
  KeyRowids() = default;
  KeyRowids(const KeyRowids& o)
      : one_(o.one_), has_one_(o.has_one_),
        many_(o.many_ ? std::make_unique<std::vector<std::int64_t>>(*o.many_) : nullptr) {}
  KeyRowids(KeyRowids&&) noexcept = default;
  KeyRowids& operator=(KeyRowids o) noexcept {
    one_ = o.one_;
    has_one_ = o.has_one_;
    many_ = std::move(o.many_);
    return *this;
  }

  const std::int64_t* begin() const { return many_ ? many_->data() : &one_; }
  const std::int64_t* end() const { return begin() + size(); }
  std::size_t size() const { return many_ ? many_->size() : has_one_ ? 1 : 0; }
  bool empty() const { return size() == 0; }
  friend bool operator==(const KeyRowids& a, const KeyRowids& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  // As rowid_list's: in its place, once; and out.
  void insert(std::int64_t rowid);
  void erase(std::int64_t rowid);

 private:
  std::int64_t one_ = 0;
  bool has_one_ = false;
  std::unique_ptr<std::vector<std::int64_t>> many_;  // two rowids or more
};

namespace rowid_list {
inline void insert(KeyRowids& list, std::int64_t rowid) { list.insert(rowid); }
inline void erase(KeyRowids& list, std::int64_t rowid) { list.erase(rowid); }
}  // namespace rowid_list

class KeyIndex {
 public:
  using Rowids = std::vector<std::int64_t>;  // ascending
  struct ColumnMap {
    std::unordered_map<CompactText, KeyRowids, CompactTextHash, CompactTextEqual,
                       NodePoolAllocator<std::pair<const CompactText, KeyRowids>>>
        keys;
  };
  using Map = std::vector<ColumnMap>;  // parallel to columns()

  explicit KeyIndex(std::vector<std::string> columns = {})
      : columns_(std::move(columns)), map_(std::make_shared<Map>(columns_.size())) {}

  // Builds from one scan unless built; on error stays unbuilt.
  Status ensure_built(const ColumnScan& scan, const std::vector<std::string>& table_columns);
  // Whether `column` is one of the keyed columns.
  bool keys(std::string_view column) const;
  // The ascending rowids of every row whose value in `column` may equal
  // `value` under `=` or IN. REQUIRES: built() and keys(column).
  Rowids candidates(std::string_view column, const Value& value) const;
  // How many rowids candidates() gathers before it drops repeats.
  std::size_t candidates_bound(std::string_view column, const Value& value) const;
  // The ascending lists whose union candidates() gathers, valid until the
  // index changes. REQUIRES: built() and keys(column).
  std::vector<const KeyRowids*> lists(std::string_view column, const Value& value) const;
  // The ordered index of key column `column`, replacing one of another.
  // REQUIRES: keys(column).
  OrderedColIndex* ordered(const std::string& column);
  // Each index only while built.
  void insert_row(const Row& row, std::int64_t rowid);
  void remove_row(const Row& row, std::int64_t rowid);
  void invalidate();

  bool built() const { return built_; }
  // How many rows the table holds. REQUIRES: built().
  std::size_t rows() const { return rows_; }
  // Whether a write must keep it: the map or the ordered index is built.
  bool kept() const { return built_ || (ordered_ && ordered_->built()); }
  const std::vector<std::string>& columns() const { return columns_; }
  const OrderedColIndex* built_ordered() const { return ordered_ && ordered_->built() ? &*ordered_ : nullptr; }
  // Its identity for one life, from build or invalidation on.
  std::shared_ptr<Map> shared_map() const { return map_; }

 private:
  std::vector<std::string> columns_;
  std::shared_ptr<Map> map_;
  bool built_ = false;
  std::size_t rows_ = 0;  // a rewrite removes and inserts its row
  std::optional<OrderedColIndex> ordered_;
};

}  // namespace vazizuvaruv
