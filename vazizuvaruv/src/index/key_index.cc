// The key index: the keys a value is listed under and those a probe asks.
#include "index/key_index.h"

#include <algorithm>
#include <cmath>

#include "index/key_tags.h"

namespace vazizuvaruv {

using build_columns::wanted_columns;
using build_columns::WantedColumns;

namespace {

// A number's key: one for all numbers equal to it (an integral float is
// keyed as the integer; 0.0 and -0.0 alike; every NaN as the one NaN).
std::string number_key(double f) {
  // The cast to a 64-bit integer is defined only within these bounds: -2^63 is included, 2^63 is
  // not. So 3.0 gives "i3" and -0.0 gives "i0", while 2.5, 2^63 and the infinities go on to the
  // "f" form. NaN fails the comparisons and does too.
  if (f >= -9223372036854775808.0 && f < 9223372036854775808.0 && f == std::trunc(f))
    return "i" + std::to_string(static_cast<std::int64_t>(f));
  return "f" + std::to_string(index_real_bits(f));
}

// Whether a text may read as a number: most key texts are told apart by
// their first character, before the readers are asked.
bool may_spell_number(std::string_view s) {
  // Only the first character after one sign counts: "-7" passes by its 7, "abc" does not. Passing
  // promises nothing ("in" passes as well); the parsers decide.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  const char c = s[0];
  return (c >= '0' && c <= '9') || c == '.' || c == 'i' || c == 'I' || c == 'n' || c == 'N';
}

// The keys a stored value is listed under.
void stored_keys(const Value& v, std::vector<std::string>& keys) {
  auto number = [&](double f) { keys.push_back(number_key(f)); };
  switch (v.tag()) {
    // NULL gets no key, and lists asks none for it, so an equality with NULL finds no row.
    case Value::Tag::Null: return;
    case Value::Tag::Integer: keys.push_back("i" + std::to_string(v.as_integer())); return;
    case Value::Tag::Real: number(v.as_real()); return;
    case Value::Tag::Text:
      // The leading letter keeps the types apart: the text "abc" is under "tabc", a blob of the
      // same bytes under "babc". A text that reads as a number is listed under the number too, so
      // "7" is under both "t7" and "i7".
      keys.push_back("t" + v.as_text());
      if (!may_spell_number(v.as_text())) return;
      if (auto i = parse_i64_text(v.as_text())) keys.push_back("i" + std::to_string(*i));
      if (auto f = parse_float_text(v.as_text())) number(*f);
      return;
    case Value::Tag::Blob: keys.push_back("b" + std::string(v.as_blob().begin(), v.as_blob().end())); return;
  }
}

}  // namespace

void KeyRowids::insert(std::int64_t rowid) {
  // The list has three states: empty, one rowid held inline, or a vector of two or more. The
  // inline slot and the vector are never in use together, so a key with a single row needs no
  // vector.
  if (many_) return rowid_list::insert(*many_, rowid);
  if (!has_one_) {
    one_ = rowid;
    has_one_ = true;
  } else if (one_ != rowid) {
    // The pair is made in ascending order whichever came first: 7 followed by 3 gives [3, 7]. The
    // same rowid again changes nothing.
    many_ = std::make_unique<std::vector<std::int64_t>>(
        std::initializer_list<std::int64_t>{std::min(one_, rowid), std::max(one_, rowid)});
    has_one_ = false;
  }
}

void KeyRowids::erase(std::int64_t rowid) {
  if (!many_) {
    if (has_one_ && one_ == rowid) has_one_ = false;
    return;
  }
  rowid_list::erase(*many_, rowid);
  // Going back to the inline form keeps the vector at two rowids or more: taking 7 from [3, 7]
  // leaves 3 inline.
  if (many_->size() == 1) {
    one_ = many_->front();
    has_one_ = true;
    many_.reset();
  }
}

Status KeyIndex::ensure_built(const ColumnScan& scan, const std::vector<std::string>& table_columns) {
  if (built_) return {};
  const WantedColumns wanted = wanted_columns(columns_, table_columns);
  // One slot per keyed column, in the order of columns_; the slot number is the only link between
  // the two.
  auto fresh = std::make_shared<Map>(columns_.size());
  std::vector<std::string> keys;
  std::size_t rows = 0;
  Status s = scan(wanted.flags, [&](std::int64_t rowid, const std::vector<Value>& values) {
    ++rows;
    for (const auto& [column, pos] : wanted.present) {
      if (pos >= values.size()) continue;
      // The slot is found by name because columns_ may hold a column the table lacks, so a place
      // among the present columns need not be the place in columns_.
      const std::size_t at = std::find(columns_.begin(), columns_.end(), column) - columns_.begin();
      ColumnMap& cm = (*fresh)[at];
      // stored_keys only appends, so the reused buffer has to be emptied for each value.
      keys.clear();
      stored_keys(values[pos], keys);
      for (const std::string& k : keys) rowid_list::insert(cm.keys[k], rowid);
    }
  });
  if (!s) return s;
  map_ = std::move(fresh);
  built_ = true;
  rows_ = rows;
  return {};
}

bool KeyIndex::keys(std::string_view column) const {
  return std::find(columns_.begin(), columns_.end(), column) != columns_.end();
}

std::vector<const KeyRowids*> KeyIndex::lists(std::string_view column,
                                                                      const Value& value) const {
  // The column must be one that keys() accepts, since the position found is used as the slot
  // without a check.
  const ColumnMap& cm = (*map_)[std::find(columns_.begin(), columns_.end(), column) - columns_.begin()];
  std::vector<std::string> asked;
  switch (value.tag()) {
    case Value::Tag::Null: return std::vector<const KeyRowids*>{};
    case Value::Tag::Integer:
      asked.push_back("i" + std::to_string(value.as_integer()));
      // A number is also asked for by its text form. A row storing the text "7" is then found
      // under "i7" and again under "t7", so the lists may overlap.
      asked.push_back("t" + numeric_text(value));
      break;
    case Value::Tag::Real:
      asked.push_back(number_key(value.as_real()));
      asked.push_back("t" + numeric_text(value));
      break;
    case Value::Tag::Text:
      asked.push_back("t" + value.as_text());
      if (!may_spell_number(value.as_text())) break;
      if (auto i = parse_i64_text(value.as_text())) asked.push_back("i" + std::to_string(*i));
      if (auto f = parse_float_text(value.as_text())) asked.push_back(number_key(*f));
      break;
    case Value::Tag::Blob: asked.push_back("b" + std::string(value.as_blob().begin(), value.as_blob().end())); break;
  }
  // The pointers lead into this index's own lists and must not be kept across a change to it.
  std::vector<const KeyRowids*> out;
  for (const std::string& k : asked)
    if (auto it = cm.keys.find(k); it != cm.keys.end()) out.push_back(&it->second);
  return out;
}

KeyIndex::Rowids KeyIndex::candidates(std::string_view column, const Value& value) const {
  const std::vector<const KeyRowids*> found = lists(column, value);
  Rowids out;
  for (const KeyRowids* l : found) out.insert(out.end(), l->begin(), l->end());
  // A single list is taken as it stands. Several may name the same row, so they are sorted
  // together and the doubles dropped.
  if (found.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

std::size_t KeyIndex::candidates_bound(std::string_view column, const Value& value) const {
  // An upper bound, got without merging the lists: a row in two of them counts twice. If row 4
  // alone stores the text "7", asking for the integer 7 gives 2 here but only [4] from candidates.
  std::size_t n = 0;
  for (const KeyRowids* l : lists(column, value)) n += l->size();
  return n;
}

OrderedColIndex* KeyIndex::ordered(const std::string& column) {
  // Only one ordered index is held at a time; asking for another column replaces it. The pointer
  // returned is to that one place, so a caller must not hold it across such a call or an
  // invalidate.
  if (!ordered_ || ordered_->column() != column) ordered_.emplace(column);
  return &*ordered_;
}

namespace {

// Calls visit(the column's map, the value's keys) for each keyed column the
// row holds.
template <class Visit>
void each_keyed_value(const std::vector<std::string>& columns, KeyIndex::Map& map, const Row& row, Visit&& visit) {
  std::vector<std::string> keys;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const Value* v = row.get(columns[c]);
    if (!v) continue;
    keys.clear();
    stored_keys(*v, keys);
    // The map's slots run parallel to `columns`, so the same position serves both.
    visit(map[c], keys);
  }
}

}  // namespace

void KeyIndex::insert_row(const Row& row, std::int64_t rowid) {
  // The ordered index is kept up before the test of built_, because it can exist while the key map
  // is unbuilt.
  if (ordered_) ordered_->insert_row(row, rowid);
  if (!built_) return;
  // Counts the row even if it holds no keyed value, as the build counts each scanned row.
  ++rows_;
  each_keyed_value(columns_, *map_, row, [&](ColumnMap& cm, const std::vector<std::string>& keys) {
    for (const std::string& k : keys) rowid_list::insert(cm.keys[k], rowid);
  });
}

void KeyIndex::remove_row(const Row& row, std::int64_t rowid) {
  if (ordered_) ordered_->remove_row(row, rowid);
  if (!built_) return;
  // The count is unsigned; at zero it stays zero and does not wrap.
  rows_ -= std::min<std::size_t>(rows_, 1);
  each_keyed_value(columns_, *map_, row, [&](ColumnMap& cm, const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
      auto it = cm.keys.find(k);
      // One value may yield the same key twice, as an integer text read by both parsers can. The
      // first pass may have dropped the list already, so a miss is normal.
      if (it == cm.keys.end()) continue;
      rowid_list::erase(it->second, rowid);
      if (it->second.empty()) cm.keys.erase(it);
    }
  });
}

void KeyIndex::invalidate() {
  // The new map needs its slot per column at once, since lists indexes it whether or not the index
  // is built.
  map_ = std::make_shared<Map>(columns_.size());
  built_ = false;
  ordered_.reset();
}

}  // namespace vazizuvaruv
