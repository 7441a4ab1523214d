// The UNIQUE conflict index: one map of conflict keys per column set.
#include "index/conflict_index.h"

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
    for (const auto& [column, pos] : wanted.present) by_name.emplace(column, pos < values.size() ? values[pos] : Value::null());
    if (std::optional<std::string> key = conflict_key_string(set, by_name)) keys.map[*key] = rowid;
  });
  if (!s) return s;
  keys.built = true;
  return {};
}

bool ConflictIndex::built_for(const ColumnSet& set) const {
  auto it = sets_.find(set);
  return it != sets_.end() && it->second.built;
}

std::optional<std::int64_t> ConflictIndex::lookup(const ColumnSet& set, const std::string& key) const {
  auto it = sets_.find(set);
  if (it == sets_.end()) return std::nullopt;
  auto k = it->second.map.find(key);
  if (k == it->second.map.end()) return std::nullopt;
  return k->second;
}

void ConflictIndex::insert(const ColumnSet& set, const std::string& key, std::int64_t rowid) {
  sets_[set].map[key] = rowid;
}

void ConflictIndex::remove(const ColumnSet& set, const std::string& key) {
  auto it = sets_.find(set);
  if (it != sets_.end()) it->second.map.erase(key);
}

}  // namespace vazizuvaruv
