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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "eval/eval.h"
#include "index/column_scan.h"
#include "index/ordered_index.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv {

class KeyIndex {
 public:
  using Rowids = std::vector<std::int64_t>;  // ascending
  struct ColumnMap {
    std::unordered_map<std::string, Rowids> keys;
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
  std::vector<const Rowids*> lists(std::string_view column, const Value& value) const;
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
