// The in-memory read indexes of one table and the text keys they use.
//
//   IdIndex          id text -> rowid (the table's column named exactly `id`)
//   ColIndex         (column, index key tag) -> rowids, for the declared index columns
//   OrderedColIndex  order key of one column -> ascending rowids (top-k, walks, MIN/MAX)
//
// Each is built lazily by one column-selective scan and then kept current row
// by row by the write executor. IdIndex and ColIndex share their maps
// copy-on-write: a map handed to another holder (export, publication,
// persistence) is never changed in place, so its readers see a fixed state.
//
// Used only under the owning engine connection's mutex; shared maps may be
// read from other threads concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vazizuvaruv/error.h"
#include "vazizuvaruv/eval.h"

namespace vazizuvaruv {

// ---------------------------------------------------------- key texts

// Lowercase hexadecimal, two digits per byte.
std::string hex_lower(const ravezeveze::Bytes& bytes);

// "i<decimal>", "f<bits as unsigned decimal>", "t<text>", "b<hex>"; none for NULL.
std::optional<std::string> scalar_index_tag(const Value& value);

// The tags of the listed columns joined by NUL; none when the map is empty, a
// column is missing or NULL; the empty list gives the empty key.
std::optional<std::string> conflict_key_string(const std::vector<std::string>& columns,
                                               const std::unordered_map<std::string, Value>& values);
std::optional<std::string> row_conflict_key(const std::vector<std::string>& columns, const Row& row);

// ----------------------------------------------------------- scanning

// Visits every row of a table in ascending rowid order with only the wanted
// columns decoded (the others, and positions past a record's end, are NULL).
// Supplied by the caller (the executor binds it to the table's B-tree), so
// the indexes themselves know nothing of storage.
using RowVisitor = std::function<void(std::int64_t rowid, const std::vector<Value>& values)>;
using ColumnScan = std::function<Status(const std::vector<bool>& wanted, const RowVisitor& visit)>;

// ------------------------------------------------------------ IdIndex

class IdIndex {
 public:
  using Map = std::unordered_map<std::string, std::int64_t>;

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

  bool built() const { return built_; }
  const Map& map() const { return *map_; }
  // Copies of an index share its map until one of them changes it.
  std::shared_ptr<Map> shared_map() const { return map_; }
  // Adoption of a copy read back from the sidecar or another connection.
  static IdIndex from_parts(std::shared_ptr<Map> map, bool built);
  // Makes this copy own its map alone (copied when shared).
  void own_map() { writable(); }

 private:
  Map& writable();

  std::shared_ptr<Map> map_;
  bool built_ = false;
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
  void invalidate();

  bool built() const { return built_; }
  const std::vector<std::string>& columns() const { return columns_; }
  const Map& map() const { return *map_; }
  std::shared_ptr<Map> shared_map() const { return map_; }
  static ColIndex from_parts(std::vector<std::string> columns, std::shared_ptr<Map> map, bool built);
  void own_map() { writable(); }

 private:
  Map& writable();

  std::vector<std::string> columns_;
  std::shared_ptr<Map> map_;
  bool built_ = false;
};

// ----------------------------------------------------- OrderedColIndex

class OrderedColIndex {
 public:
  // Ordered by class, then exactly by value; NaN sits after every other
  // number so the map's order is a strict weak order.
  struct Less {
    bool operator()(const OrderKey& a, const OrderKey& b) const { return total_order_less(a, b); }
  };
  using Map = std::map<OrderKey, std::vector<std::int64_t>, Less>;
  using Bucket = std::pair<const OrderKey*, const std::vector<std::int64_t>*>;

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
  // Buckets at or above `lower` (all without one), ascending or descending.
  std::vector<Bucket> walk_buckets(bool descending, const std::optional<OrderKey>& lower) const;
  void insert_row(const Row& row, std::int64_t rowid);
  void remove_row(const Row& row, std::int64_t rowid);
  // Back to not built with an empty map (the UPDATE executor and column changes).
  void reset();

  bool built() const { return built_; }
  const std::string& column() const { return column_; }
  const Map& map() const { return map_; }
  static OrderedColIndex from_parts(std::string column, Map map, bool built);

 private:
  std::string column_;
  Map map_;
  bool built_ = false;
};

// ------------------------------------------------------- ConflictIndex

// The writing connection's UNIQUE-enforcement cache of one table: per column
// set (ordered, exact names), conflict key -> rowid. Never persisted or shared.
class ConflictIndex {
 public:
  using ColumnSet = std::vector<std::string>;

  // Creates the set's map when missing and fills it by one scan unless built.
  // On error the set stays unbuilt and keeps what the scan recorded.
  Status ensure_built(const ColumnScan& scan, const ColumnSet& set, const std::vector<std::string>& table_columns);
  bool built_for(const ColumnSet& set) const;
  std::optional<std::int64_t> lookup(const ColumnSet& set, const std::string& key) const;
  void insert(const ColumnSet& set, const std::string& key, std::int64_t rowid);
  void remove(const ColumnSet& set, const std::string& key);
  void clear() { sets_.clear(); }

 private:
  struct KeysetMap {
    std::unordered_map<std::string, std::int64_t> map;
    bool built = false;
  };
  struct SetHash {
    std::size_t operator()(const ColumnSet& set) const;
  };
  std::unordered_map<ColumnSet, KeysetMap, SetHash> sets_;
};

// The order key a literal gives as a lower bound (Integer/Real themselves; a
// Text as the integer, else the float, else the text it spells); none for
// NULL and Blob. Shared by the ordered walk's bound derivation.
std::optional<OrderKey> bound_key_of_literal(const Value& literal);

}  // namespace vazizuvaruv
