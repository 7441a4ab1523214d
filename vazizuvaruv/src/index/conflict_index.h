// The conflict index of one table: the cache the INSERT executor's UNIQUE
// check and conflict forms (exec/insert.cc) ask for the row that already
// holds a new row's key. It belongs to the writing connection alone.
//
// Used only under the owning engine connection's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "eval/eval.h"
#include "index/column_scan.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv {

// The writing connection's conflict cache of one table: per column set
// (ordered, exact names: a UNIQUE set, or a conflict target that is none),
// conflict key -> the rows holding it. UPDATE can store a key twice (it
// checks no UNIQUE), and a target that is no UNIQUE set may be held by many
// rows, so a key may have several holders. Every write keeps every built
// map current. Never persisted or shared.
class ConflictIndex {
 public:
  using ColumnSet = std::vector<std::string>;

  // The rows holding one key: the highest rowid among them (the owner a
  // fresh build names) and how many rows hold it.
  struct Holders {
    std::int64_t rowid = 0;
    std::size_t count = 0;
    bool operator==(const Holders&) const = default;
  };
  using KeyMap = std::unordered_map<std::string, Holders>;

  // Creates the set's map when missing and fills it by one scan unless built.
  // On error the set stays unbuilt and keeps what the scan recorded.
  Status ensure_built(const ColumnScan& scan, const ColumnSet& set, const std::vector<std::string>& table_columns);
  bool built_for(const ColumnSet& set) const;
  std::optional<std::int64_t> lookup(const ColumnSet& set, const std::string& key) const;
  // A new row `rowid`, the table's highest: every built map, a UNIQUE set's
  // or another conflict target's, takes its key, as a fresh scan would.
  void add_row(const Row& row, std::int64_t rowid);
  // A row written with other values, or deleted (`after` absent), leaves
  // every built map exact. When a key's owner goes while other rows still
  // hold the key, the next owner is unknown without a scan: that set's map
  // is dropped, to be rebuilt when next asked.
  void rewrite_row(const Row& before, const Row* after, std::int64_t rowid);
  void clear() { sets_.clear(); }

  // The built maps, for comparison with a fresh build.
  std::vector<ColumnSet> built_sets() const;
  // Whether pred(set) holds for the column set of some built map.
  template <class Pred>
  bool any_built_set(Pred pred) const {
    for (const auto& [set, keys] : sets_)
      if (keys.built && pred(set)) return true;
    return false;
  }
  const KeyMap* built_map(const ColumnSet& set) const;

 private:
  struct KeysetMap {
    KeyMap map;
    bool built = false;
  };
  struct SetHash {
    std::size_t operator()(const ColumnSet& set) const;
  };
  static void add_holder(KeyMap& map, const std::string& key, std::int64_t rowid);

  std::unordered_map<ColumnSet, KeysetMap, SetHash> sets_;
};

}  // namespace vazizuvaruv
