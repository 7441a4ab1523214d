// The id index and the column index of one table:
//
//   IdIndex   id text -> rowid (the table's column named exactly `id`)
//   ColIndex  (column, column key tag) -> rowids, for the declared index columns
//
// Each is built lazily by one column-selective scan and then kept current row
// by row by the write executor. Both share their maps copy-on-write: a map
// handed to another holder (export, publication, persistence) is never
// changed in place, so its readers see a fixed state.
//
// Used only under the owning engine connection's mutex; shared maps may be
// read from other threads concurrently.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "eval/eval.h"
#include "index/column_scan.h"
#include "index/compact_text.h"
#include "index/node_pool.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv {

// ------------------------------------------------------------ IdIndex

class IdIndex {
 public:
  using Map = std::unordered_map<CompactText, std::int64_t, CompactTextHash, CompactTextEqual,
                                 NodePoolAllocator<std::pair<const CompactText, std::int64_t>>>;

  IdIndex() : map_(std::make_shared<Map>()) {}

  // Builds from one scan unless built. A table without an `id` column gets a
  // built, empty index. On error the index keeps its map and stays unbuilt.
  Status ensure_built(const ColumnScan& scan, const std::vector<std::string>& table_columns);
  std::optional<std::int64_t> lookup(const std::string& id) const;
  // Only while built (an unbuilt index must not drift from the table).
  void insert(const std::string& id, std::int64_t rowid);
  // Applied whether or not built.
  void remove(const std::string& id);
  void invalidate();

  // How many rows the table holds, when known: counted by the build and
  // kept by the INSERT and DELETE executors, whatever the rows' ids. With
  // it, whether every row holds its own Text id needs no read of the table.
  std::optional<std::uint64_t> rows() const { return rows_; }
  void set_rows(std::uint64_t n) { rows_ = n; }
  void rows_added(std::uint64_t n) {
    if (rows_) *rows_ += n;
  }
  void rows_removed(std::uint64_t n) {
    if (rows_) *rows_ -= std::min(*rows_, n);
  }
  // Whether every row holds its own Text id: each key is the id of at least
  // one row and a row holds one id, so as many keys as rows means one row a
  // key. None while unbuilt or the row count is unknown.
  std::optional<bool> one_row_per_id() const {
    if (!built_ || !rows_) return std::nullopt;
    return map_->size() == *rows_;
  }

  bool built() const { return built_; }
  const Map& map() const { return *map_; }
  // Copies of an index share its map until one of them changes it.
  std::shared_ptr<Map> shared_map() const { return map_; }
  // Whether another holder has the map (asked without a copy of it, which
  // would count as one).
  bool map_shared() const { return map_.use_count() > 1; }
  // Adoption of a copy read back from the sidecar or another connection.
  static IdIndex from_parts(std::shared_ptr<Map> map, bool built);
  // Makes this copy own its map alone (copied when shared).
  void own_map() { writable(); }

 private:
  Map& writable();

  std::shared_ptr<Map> map_;
  bool built_ = false;
  std::optional<std::uint64_t> rows_;
};

// ------------------------------------------------------------ ColIndex

class ColIndex {
 public:
  struct Key {
    std::string column;
    std::string tag;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  using Map = std::unordered_map<Key, std::vector<std::int64_t>, KeyHash>;

  explicit ColIndex(std::vector<std::string> columns = {})
      : columns_(std::move(columns)), map_(std::make_shared<Map>()) {}

  Status ensure_built(const ColumnScan& scan, const std::vector<std::string>& table_columns);
  // The stored list (empty for NULL or a missing key); does not look at built.
  const std::vector<std::int64_t>& probe(std::string_view column, const Value& value) const;
  void insert_row(const Row& row, std::int64_t rowid);
  void remove_row(const Row& row, std::int64_t rowid);
  // A row as a scan gives it (`present` from wanted_columns), listed under
  // each present column's tag in ascending rowid place, as a build lists it,
  // or taken out. Only while built.
  using Present = std::vector<std::pair<std::string, std::size_t>>;
  void add_scanned(const Present& present, const std::vector<Value>& values, std::int64_t rowid);
  void remove_scanned(const Present& present, const std::vector<Value>& values, std::int64_t rowid);
  void invalidate();

  bool built() const { return built_; }
  const std::vector<std::string>& columns() const { return columns_; }
  const Map& map() const { return *map_; }
  std::shared_ptr<Map> shared_map() const { return map_; }
  bool map_shared() const { return map_.use_count() > 1; }
  static ColIndex from_parts(std::vector<std::string> columns, std::shared_ptr<Map> map, bool built);
  void own_map() { writable(); }

 private:
  Map& writable();

  std::vector<std::string> columns_;
  std::shared_ptr<Map> map_;
  bool built_ = false;
};

}  // namespace vazizuvaruv
