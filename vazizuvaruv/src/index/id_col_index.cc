// The id index and the column index: lazy builds, copy-on-write upkeep.
#include "index/id_col_index.h"

#include <algorithm>

#include "hash.h"
#include "index/key_tags.h"

namespace vazizuvaruv {

using build_columns::column_position;
using build_columns::wanted_columns;
using build_columns::WantedColumns;

namespace {

// Copy-on-write: a map someone else still holds is copied before a change.
template <class Map>
Map& unshare(std::shared_ptr<Map>& map) {
  // A count of one means this index is the sole holder and the map is changed in place. Otherwise
  // the copy replaces only this pointer, and the other holders keep the old map as it was.
  if (map.use_count() > 1) map = std::make_shared<Map>(*map);
  return *map;
}

// column_index_tag of the row's value of `column` (none when absent), read
// in place: the write executors maintain the indexes row by row.
std::optional<std::string> cell_tag(const Row& row, std::string_view column) {
  const Value* value = row.get(column);
  return value ? column_index_tag(*value) : std::nullopt;
}

// Calls f(column, tag) for each present column whose scanned value has a tag.
template <class F>
void scanned_tags(const ColIndex::Present& present, const std::vector<Value>& values, F&& f) {
  for (const auto& [column, pos] : present) {
    // A scanned row may give fewer values than the table has columns; a column past its end counts
    // as absent.
    if (pos >= values.size()) continue;
    if (std::optional<std::string> tag = column_index_tag(values[pos])) f(column, std::move(*tag));
  }
}

}  // namespace

Status IdIndex::ensure_built(const ColumnScan& scan, const std::vector<std::string>& table_columns) {
  if (built_) return {};
  const std::optional<std::size_t> pos = column_position(table_columns, "id");
  // The build fills a separate map and installs it only after the scan has succeeded, so a scan
  // that fails halfway leaves the map and the row count as they were.
  auto fresh = std::make_shared<Map>();
  std::optional<std::uint64_t> rows;
  // Without an `id` column no scan runs, so the index is built and empty but the row count stays
  // unknown.
  if (pos) {
    std::vector<bool> wanted(table_columns.size(), false);
    wanted[*pos] = true;
    rows = 0;
    Status s = scan(wanted, [&](std::int64_t rowid, const std::vector<Value>& values) {
      // Counted before the Text test, so rows without a Text id count too. With ids "a", "a" and
      // NULL this gives three rows but one key, and one_row_per_id answers false.
      ++*rows;
      if (*pos < values.size() && values[*pos].tag() == Value::Tag::Text)
        (*fresh)[values[*pos].as_text()] = rowid;  // ascending scan: the highest rowid wins
    });
    if (!s) return s;
  }
  map_ = std::move(fresh);
  built_ = true;
  rows_ = rows;
  return {};
}

std::optional<std::int64_t> IdIndex::lookup(const std::string& id) const {
  // Does not look at built_: a miss in an unbuilt index says nothing about the table.
  auto it = map_->find(id);
  if (it == map_->end()) return std::nullopt;
  return it->second;
}

void IdIndex::insert(const std::string& id, std::int64_t rowid) {
  if (!built_) return;
  // An id already listed is pointed at the new rowid, whichever of the two is higher. The row
  // count is not touched here; rows_added does that.
  writable()[id] = rowid;
}

void IdIndex::remove(const std::string& id) {
  if (map_->find(id) == map_->end()) return;  // nothing to change: keep sharing
  writable().erase(id);
}

void IdIndex::invalidate() {
  // A new map, not a clear of the old one, which other holders may still be reading.
  map_ = std::make_shared<Map>();
  built_ = false;
  rows_.reset();
}

IdIndex IdIndex::from_parts(std::shared_ptr<Map> map, bool built) {
  IdIndex index;
  // map_ must never be null, since lookup and map() dereference it unchecked. The row count is not
  // part of what is adopted, so one_row_per_id has no answer until it is set.
  index.map_ = map ? std::move(map) : std::make_shared<Map>();
  index.built_ = built;
  return index;
}

IdIndex::Map& IdIndex::writable() { return unshare(map_); }

// ------------------------------------------------------------ ColIndex

std::size_t ColIndex::KeyHash::operator()(const Key& k) const {
  return hash_combine(std::hash<std::string>{}(k.column), std::hash<std::string>{}(k.tag));
}

Status ColIndex::ensure_built(const ColumnScan& scan, const std::vector<std::string>& table_columns) {
  if (built_) return {};
  const WantedColumns wanted = wanted_columns(columns_, table_columns);
  auto fresh = std::make_shared<Map>();
  Status s = scan(wanted.flags, [&](std::int64_t rowid, const std::vector<Value>& values) {
    scanned_tags(wanted.present, values,
                 [&](const std::string& column, std::string tag) { (*fresh)[Key{column, std::move(tag)}].push_back(rowid); });
  });
  if (!s) return s;
  // A list grown row by row holds up to twice its rows; a reader keeps the
  // index as built.
  for (auto& [key, rowids] : *fresh) rowids.shrink_to_fit();
  map_ = std::move(fresh);
  built_ = true;
  return {};
}

const std::vector<std::int64_t>& ColIndex::probe(std::string_view column, const Value& value) const {
  // Static, so that the reference returned for a miss stays valid. A reference to a stored list
  // lasts only until the index changes or drops its map.
  static const std::vector<std::int64_t> kEmpty;
  std::optional<std::string> tag = column_index_tag(value);
  if (!tag) return kEmpty;
  auto it = map_->find(Key{std::string(column), std::move(*tag)});
  return it == map_->end() ? kEmpty : it->second;
}

void ColIndex::insert_row(const Row& row, std::int64_t rowid) {
  if (!built_) return;
  // Taken once, before the loop: a shared map is copied here at most once, and the reference holds
  // for all the columns.
  Map& map = writable();
  for (const std::string& c : columns_) {
    std::optional<std::string> tag = cell_tag(row, c);
    if (!tag) continue;
    std::vector<std::int64_t>& list = map[Key{c, std::move(*tag)}];
    // The search makes a repeated insert harmless. A new rowid goes to the end whatever its value:
    // 5 added to [3, 9] gives [3, 9, 5], where add_scanned would give [3, 5, 9].
    if (std::find(list.begin(), list.end(), rowid) == list.end()) list.push_back(rowid);
  }
}

void ColIndex::remove_row(const Row& row, std::int64_t rowid) {
  if (!built_) return;
  Map& map = writable();
  for (const std::string& c : columns_) {
    std::optional<std::string> tag = cell_tag(row, c);
    if (!tag) continue;
    auto it = map.find(Key{c, std::move(*tag)});
    if (it == map.end()) continue;
    std::erase(it->second, rowid);
    // Dropping the emptied key keeps values no row holds any more from piling up; probe answers
    // the same either way.
    if (it->second.empty()) map.erase(it);
  }
}

void ColIndex::add_scanned(const Present& present, const std::vector<Value>& values, std::int64_t rowid) {
  if (!built_) return;
  scanned_tags(present, values, [&](const std::string& column, std::string tag) {
    // Asked for per tag, not up front, so a row without a single tag leaves a shared map uncopied.
    rowid_list::insert(writable()[Key{column, std::move(tag)}], rowid);
  });
}

void ColIndex::remove_scanned(const Present& present, const std::vector<Value>& values, std::int64_t rowid) {
  if (!built_) return;
  scanned_tags(present, values, [&](const std::string& column, std::string tag) {
    Map& map = writable();
    auto it = map.find(Key{column, std::move(tag)});
    // Leaves only the callback; the row's other columns are still handled.
    if (it == map.end()) return;
    rowid_list::erase(it->second, rowid);
    if (it->second.empty()) map.erase(it);
  });
}

void ColIndex::invalidate() {
  map_ = std::make_shared<Map>();
  built_ = false;
}

ColIndex ColIndex::from_parts(std::vector<std::string> columns, std::shared_ptr<Map> map, bool built) {
  ColIndex index(std::move(columns));
  // A null map leaves the empty one the constructor made.
  if (map) index.map_ = std::move(map);
  index.built_ = built;
  return index;
}

ColIndex::Map& ColIndex::writable() { return unshare(map_); }

}  // namespace vazizuvaruv
