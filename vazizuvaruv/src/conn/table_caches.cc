/*
 * Keeps one map per kind of index, keyed by table name, and hands statements pointers into them. A
 * lookup creates an entry on demand or swaps it for one over other columns; whether it holds rows
 * is asked separately, through built() or kept(). Count memos sit beside the indexes and are
 * checked against generations when read, so a stale one is passed over rather than hunted down.
 * The drop functions differ in what they spare: conflict indexes, unbuilt entries and the record
 * of what statements asked for. Content generations outlive all of them, so a table's counter
 * never steps back.
 */
#include "conn/table_caches.h"

#include <functional>

#include "base/ascii.h"
#include "conn/index_handover.h"
#include "hash.h"

namespace vazizuvaruv::conn {

namespace {

// A table with no entry counts as unbuilt. The lookup goes through find, so asking never adds an
// empty index to the map.
template <class Map>
bool built_in(const Map& map, const std::string& table) {
  auto it = map.find(table);
  return it != map.end() && it->second.built();
}

template <class Map>
void keep_only(Map& map, const std::unordered_set<std::string>& keep) {
  std::erase_if(map, [&](const auto& entry) { return !keep.contains(entry.first); });
}

}  // namespace

// Both fields are mixed in because one statement text may be counted under several tables, and one
// table under many texts.
std::size_t TableCaches::WhereCountKeyHash::operator()(const WhereCountKey& k) const {
  return hash_combine(std::hash<std::string>{}(k.table), std::hash<std::string>{}(k.sql));
}

// The pointer leads into the map: adding other tables leaves it valid, and a replacement is
// assigned into the same slot, but erasing the table's entry ends it. With empty `columns` nothing
// is touched, so an index already held stays.
ColIndex* TableCaches::col_index(const std::string& table, const std::vector<std::string>& columns) {
  if (columns.empty()) return nullptr;
  auto [it, fresh] = cols_.try_emplace(table, columns);
  // An index made before a CREATE or DROP INDEX serves another set of
  // columns: kept, it would probe some and leave the others to a scan, so
  // the connection's answers would hang on its history.
  if (!fresh && it->second.columns() != columns && !same_column_set(it->second.columns(), columns))
    it->second = ColIndex(columns);
  return &it->second;
}

// Unlike col_index, the order of columns matters here: an index over (a, b) asked for as (b, a) is
// replaced by an empty one.
KeyIndex* TableCaches::key_index(const std::string& table, const std::vector<std::string>& columns) {
  if (columns.empty()) return nullptr;
  auto [it, fresh] = keys_.try_emplace(table, columns);
  if (!fresh && it->second.columns() != columns) it->second = KeyIndex(columns);
  return &it->second;
}

OrderedColIndex* TableCaches::ordered_index(const std::string& table, const std::optional<std::string>& column) {
  if (!column) return nullptr;
  auto [it, fresh] = ordered_.try_emplace(table, *column);
  if (!fresh && it->second.column() != *column) {
    it->second = OrderedColIndex(*column);
    // The record of asks described the index just replaced; the new column has to be asked for
    // from the start.
    if (auto a = asks_.find(table); a != asks_.end()) a->second.forget_ordered();
  }
  return &it->second;
}

OrderedColIndex* TableCaches::range_ordered_index(const std::string& table, const std::string& column) {
  // value_or folds two cases into one: with nothing built the comparison is `column` with itself,
  // so the main slot is used. With an index built on `a`, a range on `a` shares it, while a range
  // on `b` goes to the second map instead of evicting it.
  if (built_ordered_column(table).value_or(column) == column) return ordered_index(table, column);
  auto [it, fresh] = range_ordered_.try_emplace(table, column);
  if (!fresh && it->second.column() != column) it->second = OrderedColIndex(column);
  return &it->second;
}

std::optional<std::string> TableCaches::built_ordered_column(const std::string& table) const {
  auto it = ordered_.find(table);
  if (it == ordered_.end() || !it->second.built()) return std::nullopt;
  return it->second.column();
}

exec::LentIndexes TableCaches::lend_for_write(const std::string& table, const std::vector<std::string>& columns,
                                              const std::vector<std::string>& keys, bool insert) {
  exec::LentIndexes lent;
  lent.id = &ids_[table];
  if (insert) {
    // Only an INSERT creates the conflict index; other writes keep up one that exists but do not
    // start one.
    lent.conflict = &conflicts_[table];
  } else if (auto it = conflicts_.find(table); it != conflicts_.end()) {
    lent.conflict = &it->second;
  }
  lent.col = col_index(table, columns);
  lent.key = key_index(table, keys);
  // An ordered index is lent only if present, since no column is given here to create one for. The
  // one for ranges alone is not lent, so the write does not keep it current.
  if (auto it = ordered_.find(table); it != ordered_.end()) lent.ordered = &it->second;
  lent.asks = &asks_[table];
  return lent;
}

std::optional<std::int64_t> TableCaches::memo_count(const std::string& table, std::int64_t write_generation) const {
  auto it = counts_.find(table);
  if (it == counts_.end() || it->second.write_generation != write_generation) return std::nullopt;
  return it->second.count;
}

void TableCaches::remember_count(const std::string& table, std::int64_t write_generation, std::int64_t count) {
  counts_[table] = TableCount{write_generation, count};
}

std::optional<std::int64_t> TableCaches::memo_where_count(const std::string& table, const std::string& sql,
                                                          std::int64_t write_generation) const {
  auto it = where_counts_.find(WhereCountKey{table, sql});
  // Both stamps must match. A memo stamped with write generation 5 and content generation 2 is
  // refused once a bump makes the latter 3, even if the former is still 5.
  if (it == where_counts_.end() || it->second.write_generation != write_generation ||
      it->second.content_generation != content_generation(table))
    return std::nullopt;
  return it->second.count;
}

void TableCaches::remember_where_count(const std::string& table, const std::string& sql,
                                       std::int64_t write_generation, std::int64_t count) {
  // The size is bounded by emptying the whole map: with 64 memos held, the next call clears them
  // and leaves just its own, even when it restates a key already there.
  if (where_counts_.size() >= kWhereCountLimit) where_counts_.clear();
  where_counts_[WhereCountKey{table, sql}] = WhereCount{write_generation, content_generation(table), count};
}

void TableCaches::bump_content_generation(std::string_view table) { ++content_generations_[std::string(table)]; }

// A table never bumped reads as 0 and its first bump makes 1, so a memo taken before any bump
// stops matching after it.
std::uint64_t TableCaches::content_generation(std::string_view table) const {
  auto it = content_generations_.find(std::string(table));
  return it == content_generations_.end() ? 0 : it->second;
}

bool TableCaches::col_built(const std::string& table) const { return built_in(cols_, table); }
bool TableCaches::id_built(const std::string& table) const { return built_in(ids_, table); }
bool TableCaches::ordered_built(const std::string& table) const { return built_in(ordered_, table); }

ColIndex& TableCaches::install_col(const std::string& table, const ColIndex& index) {
  return cols_.insert_or_assign(table, index).first->second;
}

IdIndex& TableCaches::install_id(const std::string& table, const IdIndex& index) {
  return ids_.insert_or_assign(table, index).first->second;
}

void TableCaches::install_ordered(const std::string& table, const OrderedColIndex& index) {
  ordered_.insert_or_assign(table, index);
}

TrailedIndexes TableCaches::built_read_indexes(const std::string& table) {
  TrailedIndexes ix;
  if (auto it = ids_.find(table); it != ids_.end() && it->second.built()) ix.id = &it->second;
  if (auto it = cols_.find(table); it != cols_.end() && it->second.built()) ix.col = &it->second;
  if (auto it = ordered_.find(table); it != ordered_.end() && it->second.built()) ix.ordered = &it->second;
  // Key indexes are judged by kept(), not built(), the same test drop_key_index uses.
  if (auto it = keys_.find(table); it != keys_.end() && it->second.kept()) ix.key = &it->second;
  if (auto it = range_ordered_.find(table); it != range_ordered_.end() && it->second.built()) ix.range = &it->second;
  return ix;
}

LeafTrail* TableCaches::trail(const std::string& table) {
  auto it = trails_.find(table);
  return it == trails_.end() ? nullptr : &it->second;
}

void TableCaches::reset() {
  drop_read_state();
  conflicts_.clear();
}

void TableCaches::forget(std::string_view table) {
  const std::string name(table);
  forget_read_state(name);
  conflicts_.erase(name);
}

void TableCaches::rename(const std::string& from, const std::string& to) {
  // The target name is cleared first because inserting a node under a key already present does
  // nothing, and the moved index would be lost. Extracting the node changes its key without
  // copying the index.
  forget(to);
  auto move = [&](auto& map) {
    if (auto entry = map.extract(from)) {
      entry.key() = to;
      map.insert(std::move(entry));
    }
  };
  move(ids_);
  move(conflicts_);
  move(cols_);
  move(ordered_);
  move(keys_);
  move(range_ordered_);
  move(asks_);
  move(trails_);
  drop_counts();
}

void TableCaches::keep_through_column_drop(const std::string& table, const std::vector<std::string>& dropped) {
  // Names are compared without regard to ASCII case, so dropping `Price` also hits an index over
  // `price`.
  auto named = [&](std::string_view column) {
    return std::ranges::any_of(dropped, [&](const std::string& d) { return base::ascii_iequals(d, column); });
  };
  auto names_any = [&](const std::vector<std::string>& columns) { return std::ranges::any_of(columns, named); };
  // Dropping `id` counts as stale whatever indexes exist, as the id index has no column list to
  // check.
  bool stale = named("id");
  if (auto it = cols_.find(table); it != cols_.end()) stale = stale || names_any(it->second.columns());
  if (auto it = keys_.find(table); it != keys_.end()) stale = stale || names_any(it->second.columns());
  for (const auto* map : {&ordered_, &range_ordered_})
    if (auto it = map->find(table); it != map->end()) stale = stale || named(it->second.column());
  if (stale) {
    forget(table);
    return;
  }
  conflicts_.erase(table);
  counts_.erase(table);
  std::erase_if(where_counts_, [&](const auto& entry) { return entry.first.table == table; });
}

// The comparison is exact, so the same columns in another order also cost the index, where
// col_index would keep it.
void TableCaches::drop_col_index_unless_over(const std::string& table, const std::vector<std::string>& columns) {
  if (auto it = cols_.find(table); it != cols_.end() && it->second.columns() != columns) cols_.erase(it);
}

void TableCaches::forget_read_state(const std::string& table) {
  drop_read_indexes(table);
  counts_.erase(table);
  std::erase_if(where_counts_, [&](const auto& entry) { return entry.first.table == table; });
}

void TableCaches::drop_read_state() {
  ids_.clear();
  cols_.clear();
  ordered_.clear();
  keys_.clear();
  range_ordered_.clear();
  asks_.clear();
  trails_.clear();
  drop_counts();
}

void TableCaches::drop_counts() {
  counts_.clear();
  where_counts_.clear();
}

void TableCaches::drop_read_indexes(const std::string& table) {
  cols_.erase(table);
  ids_.erase(table);
  ordered_.erase(table);
  keys_.erase(table);
  range_ordered_.erase(table);
  asks_.erase(table);
  trails_.erase(table);
}

void TableCaches::drop_built_read_indexes(const std::string& table) {
  // Tells whether something was erased, so that the asks for an ordered index are forgotten only
  // when a built one went. Other asks stay, unlike in drop_read_indexes.
  auto drop_built = [&](auto& map) {
    auto it = map.find(table);
    if (it == map.end() || !it->second.built()) return false;
    map.erase(it);
    return true;
  };
  drop_built(cols_);
  drop_built(ids_);
  // A dropped ordered index is asked for anew, as on its first use.
  if (drop_built(ordered_))
    if (auto a = asks_.find(table); a != asks_.end()) a->second.forget_ordered();
  drop_key_index(table);
  range_ordered_.erase(table);
  trails_.erase(table);
}

// Conflict indexes, count memos and content generations of tables outside `live` are not touched
// here.
void TableCaches::keep_read_indexes_of(const std::unordered_set<std::string>& live) {
  keep_only(cols_, live);
  keep_only(ids_, live);
  keep_only(ordered_, live);
  keep_only(keys_, live);
  keep_only(range_ordered_, live);
  keep_only(asks_, live);
  keep_only(trails_, live);
}

}  // namespace vazizuvaruv::conn
