// Key texts and the three read indexes.
//
// The key texts are a file format (the sidecar stores them and other
// processes adopt them): one kind letter, then the value's text; reals by
// their bit pattern, so 0.0 and -0.0, or 1 and 1.0, are different keys.
#include <algorithm>
#include <bit>
#include <cstring>

#include "hash.h"
#include "index/index.h"

namespace vazizuvaruv {

// ---------------------------------------------------------- key texts

std::string hex_lower(const ravezeveze::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first and always two digits, so byte 0x0a becomes "0a" and the text's length alone
    // gives the number of bytes.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> scalar_index_tag(const Value& value) {
  // The leading letter keeps kinds apart whose texts coincide: integer 1 gives "i1", the text 1
  // gives "t1".
  switch (value.tag()) {
    case Value::Tag::Null: return std::nullopt;
    case Value::Tag::Integer: return "i" + std::to_string(value.as_integer());
    // The bits as an unsigned number lose no precision, which a rounded decimal could; 1.0 becomes
    // "f4607182418800017408".
    case Value::Tag::Real: return "f" + std::to_string(std::bit_cast<std::uint64_t>(value.as_real()));
    case Value::Tag::Text: return "t" + value.as_text();
    case Value::Tag::Blob: return "b" + hex_lower(value.as_blob());
  }
  return std::nullopt;
}

namespace {

// The tags of the columns' values joined by NUL, `value_of(column)` giving
// each value (null when absent); none when one is absent or has no tag.
template <class ValueOf>
std::optional<std::string> joined_tags(const std::vector<std::string>& columns, ValueOf&& value_of) {
  std::string key;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Value* value = value_of(columns[i]);
    std::optional<std::string> tag = value ? scalar_index_tag(*value) : std::nullopt;
    // One NULL or absent column voids the whole key, so such a row takes part in no conflict, as
    // SQL treats NULLs in a UNIQUE constraint.
    if (!tag) return std::nullopt;
    // Integer 1 and text a give "i1", NUL, "ta". The tags follow the order of `columns`, so keys
    // compare only when built from the same order.
    if (i > 0) key += '\0';
    key += *tag;
  }
  return key;
}

// scalar_index_tag of the row's value of `column` (none when absent), read
// in place: the write executors maintain the indexes row by row.
std::optional<std::string> cell_tag(const Row& row, std::string_view column) {
  const Value* value = row.get(column);
  return value ? scalar_index_tag(*value) : std::nullopt;
}

// order_key of the row's value of `column` (NULL's when absent), in place.
OrderKey cell_order_key(const Row& row, std::string_view column) {
  const Value* value = row.get(column);
  return order_key(value ? *value : Value::null());
}

}  // namespace

std::optional<std::string> conflict_key_string(const std::vector<std::string>& columns,
                                               const std::unordered_map<std::string, Value>& values) {
  // This test comes before the one on `values`, so an empty column list gives the empty key even
  // when there are no values.
  if (columns.empty()) return std::string();
  if (values.empty()) return std::nullopt;
  return joined_tags(columns, [&](const std::string& column) -> const Value* {
    auto it = values.find(column);
    return it == values.end() ? nullptr : &it->second;
  });
}

// conflict_key_string over the row's values, read in place: every write
// keeps its indexes by this key.
std::optional<std::string> row_conflict_key(const std::vector<std::string>& columns, const Row& row) {
  // An empty column list never enters the join loop and gives the empty key, in step with
  // conflict_key_string.
  return joined_tags(columns, [&](const std::string& column) { return row.get(column); });
}

// ------------------------------------------------------------ IdIndex

namespace {

// Position of the first table column named exactly `name`.
std::optional<std::size_t> column_position(const std::vector<std::string>& table_columns,
                                           std::string_view name) {
  for (std::size_t i = 0; i < table_columns.size(); ++i)
    if (table_columns[i] == name) return i;
  return std::nullopt;
}

// The listed columns the table has, with their positions, and the scan's
// wanted-column flags for them.
struct WantedColumns {
  std::vector<std::pair<std::string, std::size_t>> present;
  std::vector<bool> flags;
};

// Names the table lacks are dropped, while the flags stay as wide as the table. With names b, x
// and table columns a, b, c, `present` holds (b, 1) and only flag 1 is set.
WantedColumns wanted_columns(const std::vector<std::string>& names, const std::vector<std::string>& table_columns) {
  WantedColumns w{{}, std::vector<bool>(table_columns.size(), false)};
  for (const std::string& c : names) {
    if (auto pos = column_position(table_columns, c)) {
      w.present.emplace_back(c, *pos);
      w.flags[*pos] = true;
    }
  }
  return w;
}

// Copy-on-write: a map someone else still holds is copied before a change.
template <class Map>
Map& unshare(std::shared_ptr<Map>& map) {
  // A count of 1 means this index is the sole holder and may change the map in place. Otherwise
  // the whole map is copied, so the first write after sharing costs time in proportion to its
  // size, and the other holders keep the map they had.
  if (map.use_count() > 1) map = std::make_shared<Map>(*map);
  return *map;
}

}  // namespace

Status IdIndex::ensure_built(const ColumnScan& scan, const std::vector<std::string>& table_columns) {
  if (built_) return {};
  const std::optional<std::size_t> pos = column_position(table_columns, "id");
  // The scan fills a separate map, so a failed scan leaves `map_` and `built_` as they were.
  auto fresh = std::make_shared<Map>();
  // Without an id column no scan is run; the index still counts as built, with an empty map, and
  // each lookup misses.
  if (pos) {
    std::vector<bool> wanted(table_columns.size(), false);
    wanted[*pos] = true;
    Status s = scan(wanted, [&](std::int64_t rowid, const std::vector<Value>& values) {
      // Only text ids are listed: a row whose id is NULL or a number is passed over, so a lookup
      // miss says nothing about such rows.
      if (*pos < values.size() && values[*pos].tag() == Value::Tag::Text)
        (*fresh)[values[*pos].as_text()] = rowid;  // ascending scan: the highest rowid wins
    });
    if (!s) return s;
  }
  map_ = std::move(fresh);
  built_ = true;
  return {};
}

std::optional<std::int64_t> IdIndex::lookup(const std::string& id) const {
  auto it = map_->find(id);
  if (it == map_->end()) return std::nullopt;
  return it->second;
}

void IdIndex::insert(const std::string& id, std::int64_t rowid) {
  // An unbuilt index takes no single rows; a later ensure_built reads them from the table.
  if (!built_) return;
  writable()[id] = rowid;
}

void IdIndex::remove(const std::string& id) {
  if (map_->find(id) == map_->end()) return;  // nothing to change: keep sharing
  // Erases by id alone, whichever rowid it maps to. When a row is rewritten under the same id,
  // remove must therefore come before insert, or the new entry is lost.
  writable().erase(id);
}

void IdIndex::invalidate() {
  // A new map instead of clear(), which would also empty the map for anyone still sharing it.
  map_ = std::make_shared<Map>();
  built_ = false;
}

IdIndex IdIndex::from_parts(std::shared_ptr<Map> map, bool built) {
  IdIndex index;
  // `map_` must never be null, since lookup and remove dereference it unchecked.
  index.map_ = map ? std::move(map) : std::make_shared<Map>();
  index.built_ = built;
  return index;
}

IdIndex::Map& IdIndex::writable() { return unshare(map_); }

// ------------------------------------------------------------ ColIndex

std::size_t ColIndex::KeyHash::operator()(const Key& k) const {
  // The column is hashed with the tag because one map serves all the indexed columns: text x has
  // the tag "tx" in each of them.
  return hash_combine(std::hash<std::string>{}(k.column), std::hash<std::string>{}(k.tag));
}

Status ColIndex::ensure_built(const ColumnScan& scan, const std::vector<std::string>& table_columns) {
  if (built_) return {};
  const WantedColumns wanted = wanted_columns(columns_, table_columns);
  auto fresh = std::make_shared<Map>();
  Status s = scan(wanted.flags, [&](std::int64_t rowid, const std::vector<Value>& values) {
    for (const auto& [column, pos] : wanted.present) {
      if (pos >= values.size()) continue;
      // NULL has no tag, so a NULL cell is listed nowhere. Several rows with one value share a
      // list, in scan order.
      if (std::optional<std::string> tag = scalar_index_tag(values[pos]))
        (*fresh)[Key{column, std::move(*tag)}].push_back(rowid);
    }
  });
  if (!s) return s;
  // The new map is put in place only after a complete scan; holders of the old one keep it.
  map_ = std::move(fresh);
  built_ = true;
  return {};
}

const std::vector<std::int64_t>& ColIndex::probe(std::string_view column, const Value& value) const {
  // Static, so that the reference returned on a miss outlives the call. A reference to a found
  // list lasts only until the index changes.
  static const std::vector<std::int64_t> kEmpty;
  // The match is by tag, hence by kind: integer 1 looks for "i1" and does not reach rows holding
  // 1.0. NULL finds no rows.
  std::optional<std::string> tag = scalar_index_tag(value);
  if (!tag) return kEmpty;
  auto it = map_->find(Key{std::string(column), std::move(*tag)});
  return it == map_->end() ? kEmpty : it->second;
}

void ColIndex::insert_row(const Row& row, std::int64_t rowid) {
  if (!built_) return;
  // Taken once before the loop: any copy happens here, and the reference holds for all the
  // columns.
  Map& map = writable();
  for (const std::string& c : columns_) {
    std::optional<std::string> tag = cell_tag(row, c);
    if (!tag) continue;
    std::vector<std::int64_t>& list = map[Key{c, std::move(*tag)}];
    // Keeps a rowid from being listed twice. The search is linear in the list, and a new rowid
    // goes at the end, not into sorted place.
    if (std::find(list.begin(), list.end(), rowid) == list.end()) list.push_back(rowid);
  }
}

void ColIndex::remove_row(const Row& row, std::int64_t rowid) {
  if (!built_) return;
  Map& map = writable();
  for (const std::string& c : columns_) {
    // The keys come from the row's values, so the caller must pass the row as it was when indexed;
    // with the new values the old entry would stay.
    std::optional<std::string> tag = cell_tag(row, c);
    if (!tag) continue;
    auto it = map.find(Key{c, std::move(*tag)});
    if (it == map.end()) continue;
    std::erase(it->second, rowid);
    // Dropping emptied lists keeps the map from gathering keys that no row holds.
    if (it->second.empty()) map.erase(it);
  }
}

void ColIndex::invalidate() {
  map_ = std::make_shared<Map>();
  built_ = false;
}

ColIndex ColIndex::from_parts(std::vector<std::string> columns, std::shared_ptr<Map> map, bool built) {
  ColIndex index(std::move(columns));
  // A null `map` must not be stored, because probe dereferences `map_` unchecked.
  if (map) index.map_ = std::move(map);
  index.built_ = built;
  return index;
}

ColIndex::Map& ColIndex::writable() { return unshare(map_); }

// ----------------------------------------------------- OrderedColIndex

Status OrderedColIndex::ensure_built(const ColumnScan& scan, const std::vector<std::string>& table_columns) {
  if (built_) return {};
  // A scan that failed earlier may have left part of the rows here, and filing them again would
  // list them twice.
  map_.clear();
  const std::optional<std::size_t> pos = column_position(table_columns, column_);
  if (!pos) {
    built_ = true;
    return {};
  }
  std::vector<bool> wanted(table_columns.size(), false);
  wanted[*pos] = true;
  Status s = scan(wanted, [&](std::int64_t rowid, const std::vector<Value>& values) {
    const Value null;
    // Unlike in ColIndex, NULLs are listed, under their own order key. Appending keeps each list
    // in scan order, and insert_row's binary search needs that to be ascending.
    map_[order_key(*pos < values.size() ? values[*pos] : null)].push_back(rowid);
  });
  if (!s) return s;
  built_ = true;
  return {};
}

std::vector<std::int64_t> OrderedColIndex::candidates_desc(std::uint64_t limit,
                                                          const std::optional<std::string>& bound) const {
  std::vector<std::int64_t> out;
  // The visitor never stops the walk, so buckets come out whole and the result may exceed `limit`.
  // With 9 held by row 4, 7 by rows 1 and 5, and a limit of 2, it returns 4, 1, 5.
  visit_candidates_desc(limit, bound, [&](std::int64_t rowid) {
    out.push_back(rowid);
    return true;
  });
  return out;
}

std::vector<OrderedColIndex::Bucket> OrderedColIndex::walk_buckets(bool descending,
                                                                   const std::optional<OrderKey>& lower) const {
  std::vector<Bucket> out;
  // The bound is inclusive: with keys 1, 3, 5 and a bound of 3 the walk gives 3, 5.
  auto it = lower ? map_.lower_bound(*lower) : map_.begin();
  // The buckets point into the map's nodes, so each stays valid only until its key is erased or
  // the map is cleared.
  for (; it != map_.end(); ++it) out.emplace_back(&it->first, &it->second);
  // Only the order of the buckets turns round; the rowids inside each stay as listed.
  if (descending) std::reverse(out.begin(), out.end());
  return out;
}

void OrderedColIndex::insert_row(const Row& row, std::int64_t rowid) {
  if (!built_) return;
  std::vector<std::int64_t>& list = map_[cell_order_key(row, column_)];
  // Finds the sorted place: 5 goes before 7 in 2, 7. A rowid already there is left alone, so
  // inserting twice does no harm.
  auto at = std::lower_bound(list.begin(), list.end(), rowid);
  if (at == list.end() || *at != rowid) list.insert(at, rowid);
}

void OrderedColIndex::remove_row(const Row& row, std::int64_t rowid) {
  if (!built_) return;
  auto it = map_.find(cell_order_key(row, column_));
  if (it == map_.end()) return;
  std::erase(it->second, rowid);
  // An empty bucket must go, or a walk would meet a key no row holds, which would give a wrong MIN
  // or MAX.
  if (it->second.empty()) map_.erase(it);
}

void OrderedColIndex::reset() {
  map_.clear();
  built_ = false;
}

OrderedColIndex OrderedColIndex::from_parts(std::string column, Map map, bool built) {
  OrderedColIndex index(std::move(column));
  // The lists are taken as given; they must be ascending, as insert_row searches them by halves.
  index.map_ = std::move(map);
  index.built_ = built;
  return index;
}

// ------------------------------------------------------- ConflictIndex

std::size_t ConflictIndex::SetHash::operator()(const ColumnSet& set) const {
  std::size_t h = set.size();
  for (const std::string& c : set) h = hash_combine(h, std::hash<std::string>{}(c));
  return h;
}

Status ConflictIndex::ensure_built(const ColumnScan& scan, const ColumnSet& set,
                                   const std::vector<std::string>& table_columns) {
  // Makes the entry on first request, and it stays, marked unbuilt, if the scan fails.
  KeysetMap& keys = sets_[set];
  if (keys.built) return {};
  const WantedColumns wanted = wanted_columns(set, table_columns);
  Status s = scan(wanted.flags, [&](std::int64_t rowid, const std::vector<Value>& values) {
    std::unordered_map<std::string, Value> by_name;
    // A column the table lacks is left out and a short row reads as NULL; either way the row gets
    // no key.
    for (const auto& [column, pos] : wanted.present) by_name.emplace(column, pos < values.size() ? values[pos] : Value::null());
    // When rows share a key, the one scanned last stays. For the empty set each row has the empty
    // key, so only the last row is kept.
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
  // Does not look at `built`, so a miss proves that no row has the key only once built_for(set) is
  // true.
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
  // Erases by key alone, so for a row that keeps its key, remove must run before insert.
  if (it != sets_.end()) it->second.map.erase(key);
}

std::optional<OrderKey> bound_key_of_literal(const Value& literal) {
  switch (literal.tag()) {
    case Value::Tag::Integer:
    case Value::Tag::Real: return order_key(literal);
    case Value::Tag::Text:
      // Integer is tried first because a float cannot hold every 64-bit integer:
      // "9007199254740993" would round to 9007199254740992 and move the bound. "1.5" fails here
      // and becomes a real, "abc" stays text.
      if (auto i = parse_i64_text(literal.as_text())) return order_key(Value::integer(*i));
      if (auto f = parse_float_text(literal.as_text())) return order_key(Value::real(*f));
      return order_key(literal);
    default: return std::nullopt;
  }
}

}  // namespace vazizuvaruv
