// The UNIQUE conflict index of one table: the cache the INSERT executor's
// UNIQUE check (exec/insert.cc) asks for the row that already holds a new
// row's key. It belongs to the writing connection alone.
//
// Used only under the owning engine connection's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/column_scan.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv {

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

}  // namespace vazizuvaruv
