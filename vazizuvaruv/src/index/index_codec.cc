// CBOR records of the read indexes:
//   IdIndex          {"map": {id text: rowid}, "built": bool}
//   ColIndex         {"columns": [text], "map": {[column, tag]: [rowid]}, "built": bool}
//   OrderedColIndex  {"column": text, "map": {[class, SortKey]: [rowid]}, "built": bool}
// A SortKey is the text "Null" or a one-entry map {"Int"|"Float"|"Text"|"Blob": content}.
// Readers accept keys in any order and skip unknown ones; a missing, doubled
// or mistyped key fails the record.
#include "index/index_codec.h"

#include <algorithm>
#include <array>
#include <functional>

#include "index/key_tags.h"

namespace vazizuvaruv {

using cbor::Item;
using cbor::read_record;

// ------------------------------------------------------------ SortKey

void write_sort_key(cbor::Writer& w, const SortKey& key) {
  // The position of the alternative in the variant picks the name written, so reordering SortKey's
  // alternatives would change the records. The names must match those read_sort_key compares.
  switch (key.v.index()) {
    case 0: w.text("Null"); return;
    case 1:
      w.map(1);
      w.text("Int");
      w.integer(std::get<1>(key.v));
      return;
    case 2:
      w.map(1);
      w.text("Float");
      // Must come out as a CBOR float even for a whole number such as 2.0, because read_sort_key
      // refuses an integer under "Float".
      w.float_shortest(std::get<2>(key.v));
      return;
    case 3:
      w.map(1);
      w.text("Text");
      w.text(std::get<3>(key.v));
      return;
    default: {
      const auto& bytes = std::get<4>(key.v);
      w.map(1);
      w.text("Blob");
      // A blob is written as an array of small integers: the bytes 01 FF become [1, 255]. The
      // reader also takes a CBOR byte string.
      w.array(bytes.size());
      for (std::uint8_t b : bytes) w.uint(b);
    }
  }
}

std::optional<SortKey> read_sort_key(cbor::Reader& r) {
  // On failure the reader is left wherever it stopped, possibly inside the key, so a caller cannot
  // try something else at that place and has to give up the record.
  std::optional<Item> head = r.next_untagged();
  if (!head) return std::nullopt;
  if (head->kind == Item::Kind::Text) {
    // Null is the one key that may stand as a bare text; the others need the map form to carry
    // their content.
    if (head->data == "Null") return SortKey{SortKey::Null{}};
    return std::nullopt;
  }
  if (head->kind != Item::Kind::Map || head->number != 1) return std::nullopt;
  std::optional<Item> name = r.next_untagged();
  // The name may come as text or as a byte string; both are compared by content.
  if (!name || (name->kind != Item::Kind::Text && name->kind != Item::Kind::Bytes)) return std::nullopt;
  if (name->data == "Null") {
    // The map form of Null is accepted too. Its value means nothing but must be consumed, or the
    // next read would start on it.
    if (!r.skip()) return std::nullopt;
    return SortKey{SortKey::Null{}};
  }
  if (name->data == "Int") {
    std::optional<std::int64_t> v = r.int64();
    if (!v) return std::nullopt;
    return SortKey{*v};
  }
  if (name->data == "Float") {
    std::optional<Item> v = r.next_untagged();
    // An integer here is refused, not converted, so that a key cannot change its kind between
    // writing and reading.
    if (!v || v->kind != Item::Kind::Float) return std::nullopt;
    return SortKey{v->real};
  }
  if (name->data == "Text") {
    std::optional<std::string_view> v = r.text();
    if (!v) return std::nullopt;
    return SortKey{std::string(*v)};
  }
  if (name->data == "Blob") {
    std::optional<Item> v = r.next_untagged();
    if (!v) return std::nullopt;
    if (v->kind == Item::Kind::Bytes) return SortKey{ravezeveze::Bytes(v->data.begin(), v->data.end())};
    if (v->kind != Item::Kind::Array) return std::nullopt;
    ravezeveze::Bytes bytes;
    bytes.reserve(v->number);
    for (std::uint64_t i = 0; i < v->number; ++i) {
      std::optional<Item> b = r.next_untagged();
      // Each element must be an unsigned integer from 0 to 255, so the cast below loses nothing;
      // 256 or -1 fails the key.
      if (!b || b->kind != Item::Kind::Uint || b->number > 255) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(b->number));
    }
    return SortKey{std::move(bytes)};
  }
  // An unknown name fails the key, unlike an unknown field of a record, which is skipped.
  return std::nullopt;
}

// ------------------------------------------------------------ writers

namespace {

void write_rowids(cbor::Writer& w, const std::vector<std::int64_t>& rowids) {
  w.array(rowids.size());
  for (std::int64_t id : rowids) w.integer(id);
}

}  // namespace

void write_index(cbor::Writer& w, const IdIndex& index) {
  // The entry counts go out ahead of the entries, so each must equal the number of pairs written
  // after it. Adding a field means raising this count and extending kIdFields. The index's row
  // count is not written, so an index read back does not know it.
  w.map(2);
  w.text("map");
  w.map(index.map().size());
  // The map is unordered, so equal indexes may be written with their entries in different orders;
  // the reader does not depend on the order.
  for (const auto& [id, rowid] : index.map()) {
    w.text(id);
    w.integer(rowid);
  }
  w.text("built");
  w.boolean(index.built());
}

void write_index(cbor::Writer& w, const ColIndex& index) {
  w.map(3);
  w.text("columns");
  w.array(index.columns().size());
  for (const std::string& c : index.columns()) w.text(c);
  w.text("map");
  w.map(index.map().size());
  for (const auto& [key, rowids] : index.map()) {
    // The map key is itself an array of two, column then tag, which read_pair_head checks on the
    // way back.
    w.array(2);
    w.text(key.column);
    w.text(key.tag);
    write_rowids(w, rowids);
  }
  w.text("built");
  w.boolean(index.built());
}

void write_index(cbor::Writer& w, const OrderedColIndex& index) {
  w.map(3);
  w.text("column");
  w.text(index.column());
  w.text("map");
  w.map(index.map().size());
  for (const auto& [key, rowids] : index.map()) {
    w.array(2);
    // The class goes out as a plain number and is cast back on reading, so the numeric values of
    // OrderClass are part of the file format.
    w.uint(key.cls);
    write_sort_key(w, key.key);
    write_rowids(w, rowids);
  }
  w.text("built");
  w.boolean(index.built());
}

// ------------------------------------------------------------ readers

namespace {

// A field's position in its array is the number read_record passes to the callback: here 0 is
// "map" and 1 is "built". Reordering an array means changing the matching reader's comparisons.
constexpr std::array<cbor::Field, 2> kIdFields{{{"map"}, {"built"}}};
constexpr std::array<cbor::Field, 3> kColFields{{{"columns"}, {"map"}, {"built"}}};
constexpr std::array<cbor::Field, 3> kOrderedFields{{{"column"}, {"map"}, {"built"}}};

bool read_flag(cbor::Reader& r, bool& out) {
  std::optional<bool> v = r.boolean();
  // On failure `out` keeps its value; the caller drops the whole record anyway.
  if (v) out = *v;
  return v.has_value();
}

std::optional<std::vector<std::int64_t>> read_rowids(cbor::Reader& r) {
  std::optional<Item> head = r.next_untagged();
  // An empty array is a valid, empty list. Only a wrong kind or an element that is no 64-bit
  // integer fails.
  if (!head || head->kind != Item::Kind::Array) return std::nullopt;
  std::vector<std::int64_t> out;
  out.reserve(head->number);
  for (std::uint64_t i = 0; i < head->number; ++i) {
    std::optional<std::int64_t> v = r.int64();
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// Reads a map header and calls `entry` once per entry.
bool read_map(cbor::Reader& r, const std::function<bool()>& entry) {
  std::optional<Item> head = r.next_untagged();
  if (!head || head->kind != Item::Kind::Map) return false;
  // `entry` must consume exactly one key and its value, since only the header's count says where
  // the map ends. An empty map succeeds without a call, and the first failure stops the loop.
  for (std::uint64_t i = 0; i < head->number; ++i)
    if (!entry()) return false;
  return true;
}

// An array of exactly two elements starts here.
bool read_pair_head(cbor::Reader& r) {
  std::optional<Item> head = r.next_untagged();
  return head && head->kind == Item::Kind::Array && head->number == 2;
}

// A file written before reals were keyed by value may list -0.0 apart
// from 0.0, or NaNs by payload: their rows join the key the value has now.
void fold_column_tags(ColIndex::Map& map) {
  // The moves are collected first because taking nodes out and adding keys while walking the map
  // would upset the walk.
  std::vector<std::pair<ColIndex::Key, std::string>> moves;
  for (const auto& [key, rowids] : map)
    if (std::optional<std::string> tag = canonical_column_tag(key.tag)) moves.emplace_back(key, std::move(*tag));
  for (auto& [from, tag] : moves) {
    // The extracted node keeps the old rowids alive while the next line may add the target key and
    // rehash the map.
    auto node = map.extract(from);
    std::vector<std::int64_t>& into = map[ColIndex::Key{from.column, std::move(tag)}];
    into.insert(into.end(), node.mapped().begin(), node.mapped().end());
    // The target may already have a list, and either list may name the same row. Joining [5, 8] to
    // [2, 8] gives [2, 8, 5, 8], which is sorted and then cut to [2, 5, 8].
    std::sort(into.begin(), into.end());
    into.erase(std::unique(into.begin(), into.end()), into.end());
  }
}

}  // namespace

std::optional<IdIndex> read_id_index(cbor::Reader& r) {
  auto map = std::make_shared<IdIndex::Map>();
  bool built = false;
  // The callback fills the locals as fields arrive, in whatever order the record has them. They
  // become an index only when the whole record was read, so a half-read map is never handed out.
  const bool ok = read_record(r, kIdFields, [&](std::size_t field) {
    if (field == 1) {
      return read_flag(r, built);
    }
    return read_map(r, [&] {
      std::optional<std::string_view> id = r.text();
      // The rowid is read only after the id was, so a bad id and a bad rowid end in the same
      // single test.
      std::optional<std::int64_t> rowid = id ? r.int64() : std::nullopt;
      if (!rowid) return false;
      (*map)[std::string(*id)] = *rowid;  // a repeated key keeps the later value
      return true;
    });
  });
  if (!ok) return std::nullopt;
  // The flag comes from the record: an index written unbuilt is unbuilt again when read.
  return IdIndex::from_parts(std::move(map), built);
}

std::optional<ColIndex> read_col_index(cbor::Reader& r) {
  std::vector<std::string> columns;
  auto map = std::make_shared<ColIndex::Map>();
  bool built = false;
  const bool ok = read_record(r, kColFields, [&](std::size_t field) {
    if (field == 0) {
      std::optional<std::vector<std::string>> names = r.text_array();
      if (!names) return false;
      columns = std::move(*names);
      return true;
    }
    if (field == 2) {
      return read_flag(r, built);
    }
    return read_map(r, [&] {
      if (!read_pair_head(r)) return false;
      std::optional<std::string_view> column = r.text();
      // The tag is read only if the column was, so one test covers both parts of the key.
      std::optional<std::string_view> tag = column ? r.text() : std::nullopt;
      if (!tag) return false;
      std::optional<std::vector<std::int64_t>> rowids = read_rowids(r);
      if (!rowids) return false;
      (*map)[ColIndex::Key{std::string(*column), std::string(*tag)}] = std::move(*rowids);
      return true;
    });
  });
  if (!ok) return std::nullopt;
  // Done after the whole map is in, because tags that belong together may stand anywhere in it,
  // and before the index takes the map, while nobody else holds it.
  fold_column_tags(*map);
  return ColIndex::from_parts(std::move(columns), std::move(map), built);
}

std::optional<OrderedColIndex> read_ordered_index(cbor::Reader& r) {
  std::string column;
  OrderedColIndex::Map map;
  bool built = false;
  const bool ok = read_record(r, kOrderedFields, [&](std::size_t field) {
    if (field == 0) {
      std::optional<std::string_view> c = r.text();
      if (!c) return false;
      column = std::string(*c);
      return true;
    }
    if (field == 2) {
      return read_flag(r, built);
    }
    return read_map(r, [&] {
      if (!read_pair_head(r)) return false;
      std::optional<Item> cls = r.next_untagged();
      // The class must fit in one byte before it is cast to OrderClass.
      if (!cls || cls->kind != Item::Kind::Uint || cls->number > 255) return false;
      std::optional<SortKey> key = read_sort_key(r);
      if (!key) return false;
      std::optional<std::vector<std::int64_t>> rowids = read_rowids(r);
      if (!rowids) return false;
      // A repeated key keeps the later list, as in the other two readers.
      map.insert_or_assign(OrderKey{static_cast<OrderClass>(cls->number), std::move(*key)}, std::move(*rowids));
      return true;
    });
  });
  if (!ok) return std::nullopt;
  return OrderedColIndex::from_parts(std::move(column), std::move(map), built);
}

}  // namespace vazizuvaruv
