// The UNIQUE conflict index: one map of conflict keys per column set.
#include "index/conflict_index.h"

#include <algorithm>

#include "hash.h"
#include "index/key_tags.h"

namespace vazizuvaruv {

using build_columns::wanted_columns;
using build_columns::WantedColumns;

std::size_t ConflictIndex::SetHash::operator()(const ColumnSet& set) const {
  std::size_t h = set.size();
  for (const std::string& c : set) h = hash_combine(h, std::hash<std::string>{}(c));
  return h;
}

Status ConflictIndex::ensure_built(const ColumnScan& scan, const ColumnSet& set,
                                   const std::vector<std::string>& table_columns) {
  KeysetMap& keys = sets_[set];
  if (keys.built) return {};
  const WantedColumns wanted = wanted_columns(set, table_columns);
  Status s = scan(wanted.flags, [&](std::int64_t rowid, const std::vector<Value>& values) {
    std::unordered_map<std::string, Value> by_name;
    // A set column the table lacks gets no entry here, unlike a position past the row's end, which
    // counts as NULL.
    for (const auto& [column, pos] : wanted.present) by_name.emplace(column, pos < values.size() ? values[pos] : Value::null());
    if (std::optional<std::string> key = conflict_key_string(set, by_name)) {
      Holders& h = keys.map[*key];
      h.rowid = rowid;  // ascending rowids: the last holder met is the highest
      ++h.count;
    }
  });
  if (!s) return s;
  keys.built = true;
  return {};
}

bool ConflictIndex::built_for(const ColumnSet& set) const {
  auto it = sets_.find(set);
  return it != sets_.end() && it->second.built;
}

// None means no map or no recorded holder. The built flag is not checked, so none shows a key to
// be free only when built_for(set) holds.
std::optional<std::int64_t> ConflictIndex::lookup(const ColumnSet& set, const std::string& key) const {
  auto it = sets_.find(set);
  if (it == sets_.end()) return std::nullopt;
  auto k = it->second.map.find(key);
  if (k == it->second.map.end()) return std::nullopt;
  return k->second.rowid;
}

void ConflictIndex::add_row(const Row& row, std::int64_t rowid) {
  for (auto& [set, keys] : sets_)
    if (keys.built)
      if (std::optional<std::string> key = row_conflict_key(set, row)) add_holder(keys.map, *key, rowid);
}

void ConflictIndex::add_holder(KeyMap& map, const std::string& key, std::int64_t rowid) {
  Holders& h = map[key];
  // A count of 0 marks an entry just made by map[key], whose rowid 0 is no holder: for rowid -5, a
  // plain max would name row 0.
  h.rowid = h.count == 0 ? rowid : std::max(h.rowid, rowid);
  ++h.count;
}

void ConflictIndex::rewrite_row(const Row& before, const Row* after, std::int64_t rowid) {
  for (auto& [set, keys] : sets_) {
    if (!keys.built) continue;
    std::optional<std::string> old_key = row_conflict_key(set, before);
    std::optional<std::string> new_key = after ? row_conflict_key(set, *after) : std::nullopt;
    // Also taken when neither version of the row has a key. The row's holding is unchanged, so
    // count and owner stay.
    if (old_key == new_key) continue;
    if (old_key) {
      auto k = keys.map.find(*old_key);
      if (k != keys.map.end()) {
        Holders& h = k->second;
        if (--h.count == 0) {
          keys.map.erase(k);
        } else if (h.rowid == rowid) {
          // Say rows 3 and 7 share a key: removing 3 leaves owner 7 with count 1, but removing 7
          // leaves no trace that 3 is next. The assignment destroys the entries `h` and `k` refer
          // to, so neither may be used after it. The set's own entry in sets_ stays, so the loop
          // can go on.
          keys = KeysetMap{};
          continue;
        }
      }
    }
    if (new_key) add_holder(keys.map, *new_key, rowid);
  }
}

std::vector<ConflictIndex::ColumnSet> ConflictIndex::built_sets() const {
  std::vector<ColumnSet> out;
  for (const auto& [set, keys] : sets_)
    if (keys.built) out.push_back(set);
  return out;
}

// The pointer is into the live map: later writes change what it shows, and clear() leaves it
// dangling.
const ConflictIndex::KeyMap* ConflictIndex::built_map(const ColumnSet& set) const {
  auto it = sets_.find(set);
  return it != sets_.end() && it->second.built ? &it->second.map : nullptr;
}

}  // namespace vazizuvaruv
