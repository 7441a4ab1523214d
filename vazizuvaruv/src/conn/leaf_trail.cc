/*
 * Keeps a compact copy of the columns a table's indexes read, leaf by leaf along the b-tree's
 * chain, so that a change to some pages costs those leaves and not a scan of the table. make()
 * reads the whole chain. follow() finds the held leaves that changed, reads them again and hands
 * the old and new rows to apply(), which moves the indexes by the difference. follow_unknown()
 * first works out the changed pages by comparison. Rows are views into leaf bytes, so the indexes
 * must be changed before the held leaves are replaced.
 */
#include "conn/leaf_trail.h"

#include <algorithm>
#include <bit>

#include "rowcodec.h"

namespace vazizuvaruv::conn {

namespace {

using ravezeveze::ByteView;

EngineError broken_chain(std::uint32_t page) {
  return EngineError::integrity("leaf chain: more leaves than pages at page " + std::to_string(page));
}

// A binary search, so the list must be ascending. follow() passes its caller's changed_pages here
// as they are, which makes that order a precondition of follow() too.
bool contains(const std::vector<std::uint32_t>& sorted, std::uint32_t page) {
  return std::binary_search(sorted.begin(), sorted.end(), page);
}

// A view, not a copy: it is valid only while the string behind it lives and keeps its buffer.
ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

void append_varint(std::uint64_t value, std::string& out) {
  std::uint8_t buf[9];
  out.append(reinterpret_cast<const char*>(buf), ravezeveze::encode_varint(value, buf));
}

// Per kept position (`positions`, ascending), whether its texts are
// interned: a column index column whose values hold kInternRows rows each
// on average keeps a text once for them all, its number costing a row a
// byte or two. A column of near-unique values keeps its texts in its rows.
// `keys` counts the values of the interned columns.
std::vector<bool> interned_positions(const std::vector<std::string>& table_columns,
                                     const std::vector<std::size_t>& positions, const TrailedIndexes& ix,
                                     std::uint64_t& keys) {
  constexpr std::uint64_t kInternRows = 8;
  std::vector<bool> out(positions.size(), false);
  keys = 0;
  if (!ix.col) return out;
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> listed;  // column: keys, rows
  for (const auto& [key, rowids] : ix.col->map()) {
    // This `keys` is the one column's count and hides the output parameter, which is added to only
    // in the loop below, for columns that pass.
    auto& [keys, rows] = listed[key.column];
    ++keys;
    rows += rowids.size();
  }
  for (const auto& [column, pos] : build_columns::wanted_columns(ix.col->columns(), table_columns).present) {
    auto it = listed.find(column);
    // A column with 100 values is interned from 800 rows on; at 799 it is passed over. A column
    // the index holds no value for is passed over as well.
    if (it == listed.end() || it->second.second < kInternRows * it->second.first) continue;
    // The result is indexed by place in `positions`, not by table column: with positions 1, 4 and
    // 7, the column at 4 sets out[1].
    const auto at = std::lower_bound(positions.begin(), positions.end(), pos);
    if (at == positions.end() || *at != pos) continue;
    out[static_cast<std::size_t>(at - positions.begin())] = true;
    keys += it->second.first;
  }
  return out;
}

}  // namespace

// The union of the columns the given indexes read, as positions in the table. An index column the
// table does not have is left out, and null indexes add nothing.
std::vector<std::size_t> LeafTrail::read_positions(const std::vector<std::string>& table_columns,
                                                   const TrailedIndexes& ix) {
  std::vector<std::size_t> out;
  if (ix.id)
    if (auto pos = build_columns::column_position(table_columns, "id")) out.push_back(*pos);
  if (ix.col)
    for (const auto& [column, pos] : build_columns::wanted_columns(ix.col->columns(), table_columns).present)
      out.push_back(pos);
  for (const OrderedColIndex* ordered : {ix.ordered, ix.range})
    if (ordered)
      if (auto pos = build_columns::column_position(table_columns, ordered->column())) out.push_back(*pos);
  if (ix.key)
    for (const std::string& column : ix.key->columns())
      if (auto pos = build_columns::column_position(table_columns, column)) out.push_back(*pos);
  // Ascending and without repeats, because interned_positions() searches this list by halves,
  // serves() tests it with std::includes, and a record holds one value for each entry in this
  // order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Reads the first leaf's path, then follows siblings until page 0. The mask and the interned flags
// are worked out before the columns and positions are moved into the trail.
Result<LeafTrail> LeafTrail::make(ravezeveze::Store& store, std::uint32_t root, std::vector<std::string> table_columns,
                                  std::vector<std::size_t> positions, const TrailedIndexes& ix) {
  LeafTrail t;
  t.root_ = root;
  t.mask_.assign(table_columns.size(), false);
  for (std::size_t p : positions) t.mask_[p] = true;
  std::uint64_t keys = 0;
  t.interned_ = interned_positions(table_columns, positions, ix, keys);
  // Bounds the text table even when later changes bring in many new values: 300 values counted now
  // allow 1624 texts, and further ones are kept in their rows.
  t.text_limit_ = 2 * keys + 1024;
  t.table_columns_ = std::move(table_columns);
  t.positions_ = std::move(positions);
  auto path = ravezeveze::Tree(store, root).first_leaf_path();
  if (!path) return std::unexpected(EngineError::from(path.error()));
  t.first_path_ = std::move(*path);
  auto pages = store.db_size();
  if (!pages) return std::unexpected(EngineError::from(pages.error()));
  std::vector<Leaf> leaves;
  // A chain cannot have more leaves than the store has pages, so the page count ends the walk if
  // siblings form a loop: with 3 pages, a fourth step fails.
  for (std::uint32_t page = t.first_path_.back(), budget = *pages; page != 0;) {
    if (budget-- == 0) return std::unexpected(broken_chain(page));
    auto leaf = t.read_leaf(store, page);
    if (!leaf) return std::unexpected(leaf.error());
    page = leaf->sibling;
    leaves.push_back(std::move(*leaf));
  }
  if (Status s = t.place(std::move(leaves)); !s) return std::unexpected(s.error());
  return t;
}

// A trail serves a caller that wants fewer columns than it keeps: positions 0, 2 and 5 serve 2 and
// 5, but not 2 and 3. The names must match exactly, since positions mean nothing under another
// column list. `wanted` must be ascending.
bool LeafTrail::serves(std::uint32_t root, const std::vector<std::string>& table_columns,
                       const std::vector<std::size_t>& wanted) const {
  return root == root_ && table_columns == table_columns_ &&
         std::includes(positions_.begin(), positions_.end(), wanted.begin(), wanted.end());
}

// Each row is written as the step from the previous rowid, the record's length and the record.
// rows_of() reads the same layout back.
Result<LeafTrail::Leaf> LeafTrail::read_leaf(ravezeveze::Store& store, std::uint32_t page) {
  Leaf leaf;
  leaf.page = page;
  Status failed;
  std::vector<Value> values;
  std::string record;
  auto s = ravezeveze::Tree(store, root_).visit_leaf(page, [&](ravezeveze::LeafCells& cells, std::uint32_t sibling) {
    leaf.sibling = sibling;
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      auto cell = cells.cell(i);
      if (!cell) return ravezeveze::Status(std::unexpected(std::move(cell.error())));
      // The visitor returns the store's own status type, so a row that does not decode is carried
      // out in `failed` and looked at after the visit.
      if (failed = rowcodec::decode_row_columns_into(cell->value, &mask_, values); !failed) break;
      record.clear();
      encode_kept(values, record);
      const auto rowid = static_cast<std::uint64_t>(cell->key);
      // Rowids 100, 101, 105 become 100, 1, 4, which keeps the numbers short. The arithmetic is
      // unsigned, so a negative first rowid wraps here and wraps back when rows_of() adds the
      // steps up.
      append_varint(rowid - previous, leaf.bytes);
      previous = rowid;
      append_varint(record.size(), leaf.bytes);
      leaf.bytes += record;
      ++leaf.rows;
      const std::span<const std::uint32_t> chain = cells.overflow_pages();
      leaf.overflow.insert(leaf.overflow.end(), chain.begin(), chain.end());
    }
    return ravezeveze::Status{};
  });
  if (!s) return std::unexpected(EngineError::from(s.error()));
  if (!failed) return std::unexpected(failed.error());
  // Sorted so that follow_unknown() can compare two readings of a leaf directly, whatever order
  // the rows named their pages in.
  std::sort(leaf.overflow.begin(), leaf.overflow.end());
  leaf.overflow.shrink_to_fit();
  leaf.bytes.shrink_to_fit();  // kept for as long as the leaf is unchanged
  return leaf;
}

namespace {

// kInterned must stay last: a kind at or above it carries the text's number, so number 0 is
// written as 5 and number 10 as 15. The smaller kinds are written as one plain byte, which reads
// back as the same varint.
enum Kind : std::uint8_t { kNull, kInteger, kReal, kText, kBlob, kInterned };

}  // namespace

// Equal values must give equal bytes, since apply() and follow_unknown() compare records without
// decoding them. That holds for interned texts because a text keeps its number, and one refused
// for lack of room is refused again later. A row shorter than a kept position counts as NULL
// there.
void LeafTrail::encode_kept(const std::vector<Value>& row, std::string& out) {
  static const Value null = Value::null();
  for (std::size_t k = 0; k < positions_.size(); ++k) {
    const Value& v = positions_[k] < row.size() ? row[positions_[k]] : null;
    switch (v.tag()) {
      case Value::Tag::Null: out += static_cast<char>(kNull); break;
      case Value::Tag::Integer: {
        const auto i = static_cast<std::uint64_t>(v.as_integer());
        out += static_cast<char>(kInteger);
        // The sign goes to the lowest bit so that small negative numbers stay short: 3 becomes 6
        // and -3 becomes 5.
        append_varint((i << 1) ^ (v.as_integer() < 0 ? ~std::uint64_t{0} : 0), out);
        break;
      }
      case Value::Tag::Real: {
        const auto bits = std::bit_cast<std::uint64_t>(v.as_real());
        out += static_cast<char>(kReal);
        // The exact bits, lowest byte first, so that every double comes back unchanged, negative
        // zero included.
        for (int b = 0; b < 8; ++b) out += static_cast<char>(bits >> (8 * b));
        break;
      }
      case Value::Tag::Text: {
        const std::string& text = v.as_text();
        // When the table of texts is full, the text falls through and is written out in the row,
        // so both forms can occur in one column.
        if (interned_[k]) {
          if (const std::optional<std::uint32_t> number = text_number(text)) {
            append_varint(kInterned + std::uint64_t{*number}, out);
            break;
          }
        }
        out += static_cast<char>(kText);
        append_varint(text.size(), out);
        out += text;
        break;
      }
      case Value::Tag::Blob: {
        const ravezeveze::Bytes& blob = v.as_blob();
        out += static_cast<char>(kBlob);
        append_varint(blob.size(), out);
        out.append(reinterpret_cast<const char*>(blob.data()), blob.size());
        break;
      }
    }
  }
}

// The number of a text, given out on first sight. The slots form a hash table with linear probing;
// each holds a number plus one, so that 0 can mean empty. The mask works only because the slot
// count is a power of two.
std::optional<std::uint32_t> LeafTrail::text_number(const std::string& text) {
  const std::size_t hash = std::hash<std::string_view>{}(text);
  const auto probe = [&](std::size_t mask) {
    std::size_t at = hash & mask;
    while (text_slots_[at] != 0 && texts_[text_slots_[at] - 1] != text) at = (at + 1) & mask;
    return at;
  };
  if (!text_slots_.empty()) {
    const std::size_t at = probe(text_slots_.size() - 1);
    if (text_slots_[at] != 0) return text_slots_[at] - 1;
  }
  // Checked after the search, so a text already held still gets its number when the table is full.
  if (texts_.size() >= text_limit_) return std::nullopt;
  // At most half full: grown by doubling, every text placed again.
  if (2 * (texts_.size() + 1) > text_slots_.size()) {
    // With 64 slots the 33rd text causes the growth to 128. The free half is also what makes a
    // probe end. Placing the old slots again needs no comparison of texts, since they are all
    // different.
    std::vector<std::uint32_t> old = std::move(text_slots_);
    text_slots_.assign(std::max<std::size_t>(64, 2 * old.size()), 0);
    for (std::uint32_t slot : old)
      if (slot != 0) {
        std::size_t at = std::hash<std::string_view>{}(texts_[slot - 1]) & (text_slots_.size() - 1);
        while (text_slots_[at] != 0) at = (at + 1) & (text_slots_.size() - 1);
        text_slots_[at] = slot;
      }
  }
  const auto number = static_cast<std::uint32_t>(texts_.size());
  texts_.push_back(text);
  // Probed afresh, because the slot found earlier belongs to the table before it grew.
  text_slots_[probe(text_slots_.size() - 1)] = number + 1;
  return number;
}

// The reverse of encode_kept(), in the same order of positions. Only the kept positions of `row`
// are written, so it must already be as wide as the table.
Status LeafTrail::decode_kept(std::string_view record, std::vector<Value>& row) const {
  const ByteView bytes = bytes_of(record);
  const auto short_record = [] { return std::unexpected(EngineError::integrity("leaf trail: a short record")); };
  std::size_t at = 0;
  auto varint = [&]() -> std::optional<std::uint64_t> {
    auto v = ravezeveze::decode_varint(bytes, at);
    if (!v) return std::nullopt;
    at += v->second;
    return v->first;
  };
  for (std::size_t k = 0; k < positions_.size(); ++k) {
    const std::optional<std::uint64_t> kind = varint();
    if (!kind) return short_record();
    Value& out = row[positions_[k]];
    switch (*kind) {
      case kNull: out = Value::null(); break;
      case kInteger: {
        const std::optional<std::uint64_t> z = varint();
        if (!z) return short_record();
        // Undoes the sign folding: 5 gives 2 with the low bit set, and 2 with all its bits turned
        // is -3; 6 gives 3 with the bit clear, which stays 3.
        out = Value::integer(static_cast<std::int64_t>((*z >> 1) ^ (~(*z & 1) + 1)));
        break;
      }
      case kReal: {
        // `at` never passes the end, so this subtraction cannot wrap. Comparing at + n with the
        // size could, for a huge length.
        if (bytes.size() - at < 8) return short_record();
        std::uint64_t bits = 0;
        for (int b = 0; b < 8; ++b) bits |= std::uint64_t{bytes[at + static_cast<std::size_t>(b)]} << (8 * b);
        at += 8;
        out = Value::real(std::bit_cast<double>(bits));
        break;
      }
      case kText:
      case kBlob: {
        const std::optional<std::uint64_t> n = varint();
        if (!n || *n > bytes.size() - at) return short_record();
        const std::string_view body = record.substr(at, *n);
        at += *n;
        out = *kind == kText ? Value::text(std::string(body)) : Value::blob(ravezeveze::Bytes(body.begin(), body.end()));
        break;
      }
      default: {
        const std::uint64_t number = *kind - kInterned;
        if (number >= texts_.size()) return short_record();
        out = Value::text(texts_[number]);
      }
    }
  }
  // A record must be used up exactly; bytes left over mean that it was not written for these
  // positions.
  if (at != bytes.size()) return short_record();
  return {};
}

// Appends to `out`, so calls for several leaves in chain order build one list. The records point
// into leaf.bytes: the leaf must stay where it is, unmoved, until the rows have been used.
Status LeafTrail::rows_of(const Leaf& leaf, std::vector<Row>& out) {
  const ByteView bytes = bytes_of(leaf.bytes);
  std::uint64_t rowid = 0;
  for (std::size_t at = 0, i = 0; i < leaf.rows; ++i) {
    auto delta = ravezeveze::decode_varint(bytes, at);
    if (!delta) return std::unexpected(EngineError::from(delta.error()));
    at += delta->second;
    auto length = ravezeveze::decode_varint(bytes, at);
    if (!length) return std::unexpected(EngineError::from(length.error()));
    at += length->second;
    if (length->first > bytes.size() - at) return std::unexpected(EngineError::integrity("leaf trail: a short record"));
    rowid += delta->first;
    out.push_back({static_cast<std::int64_t>(rowid), std::string_view(leaf.bytes).substr(at, length->first)});
    at += length->first;
  }
  return {};
}

Status LeafTrail::place(std::vector<Leaf> leaves) {
  // Only places that moved are written again: a leaf changed in place or
  // rows added at the end leave the rest where they were, and a chain of the
  // same pages in the same places leaves every one (no look-up per leaf).
  bool moved = leaves.size() != leaves_.size();
  for (std::size_t k = 0; k < leaves.size(); ++k)
    if (k >= leaves_.size() || leaves_[k].page != leaves[k].page) {
      // Every new place is written before old pages are dropped. When pages 5, 7, 9 become 5, 8,
      // 9, page 8 gets place 1 first; page 7 still points to place 1, no longer finds itself
      // there, and is erased below.
      at_[leaves[k].page] = k;
      moved = true;
    }
  for (std::size_t k = 0; moved && k < leaves_.size(); ++k) {
    auto it = at_.find(leaves_[k].page);
    if (it != at_.end() && (it->second >= leaves.size() || leaves[it->second].page != leaves_[k].page)) at_.erase(it);
  }
  rows_ = 0;
  for (const Leaf& leaf : leaves) rows_ += leaf.rows;
  leaves_ = std::move(leaves);
  // A page that appears twice in the chain has one entry but two leaves, so the sizes differ.
  if (at_.size() != leaves_.size()) return std::unexpected(EngineError::integrity("leaf chain: a leaf twice"));
  return {};
}

// Brings the indexes and the held leaves up to date with the store, given the pages changed since
// they last agreed. It tries the held chain first and walks the new one only if the links may have
// changed.
Status LeafTrail::follow(ravezeveze::Store& store, const std::vector<std::uint32_t>& changed_pages,
                         const TrailedIndexes& ix) {
  // A spilled row's overflow pages can be rewritten under a leaf that keeps
  // its bytes (a chain freed and taken again from the freelist): a leaf
  // whose rows' overflow pages changed is read again, as if changed itself.
  std::vector<std::uint32_t> changed = changed_pages;
  // Looks in changed_pages and not in `changed`, which loses its order as leaves are appended to
  // it here.
  for (const Leaf& leaf : leaves_)
    if (std::any_of(leaf.overflow.begin(), leaf.overflow.end(), [&](std::uint32_t p) { return contains(changed_pages, p); }))
      changed.push_back(leaf.page);
  if (changed.size() != changed_pages.size()) {
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  }
  // The runs of unchanged leaves between the changed ones keep their cells
  // and siblings: the new chain is made of tails of those runs and the
  // leaves read again.
  std::vector<std::size_t> stale;  // places of changed leaves, ascending
  for (std::uint32_t page : changed)
    if (auto it = at_.find(page); it != at_.end()) stale.push_back(it->second);
  // The path ends in the first leaf, so a change to that leaf counts as well and rules out the
  // update in place.
  const bool path_changed =
      std::any_of(first_path_.begin(), first_path_.end(), [&](std::uint32_t p) { return contains(changed, p); });
  // Other changed pages do not matter: a leaf new to the chain is either reached by a changed path
  // or linked from a held leaf whose sibling changed.
  if (stale.empty() && !path_changed) return {};
  std::sort(stale.begin(), stale.end());
  if (!path_changed) {
    auto kept = follow_in_place(store, stale, ix);
    if (!kept) return std::unexpected(kept.error());
    // A false result has changed no index and no held leaf, so the walk below can start from the
    // same state.
    if (*kept) return {};
  }

  std::vector<std::uint32_t> first_path = first_path_;
  if (path_changed) {
    auto path = ravezeveze::Tree(store, root_).first_leaf_path();
    if (!path) return std::unexpected(EngineError::from(path.error()));
    first_path = std::move(*path);
  }
  struct Piece {
    std::size_t from = 0, to = 0;  // a run's tail in leaves_ ...
    std::optional<Leaf> fresh;     // ... or a leaf read again
  };
  std::vector<Piece> pieces;
  // Where each run (between stale places) was entered, so that what lies
  // before that entry, never reached, counts as gone.
  std::vector<std::optional<std::size_t>> entered(stale.size() + 1);
  // Enough for one step into each run and one for each changed page; a walk that needs more is
  // going round.
  std::size_t budget = leaves_.size() + changed.size() + 1;
  for (std::uint32_t page = first_path.back(); page != 0;) {
    if (budget-- == 0) return std::unexpected(broken_chain(page));
    auto it = at_.find(page);
    if (it != at_.end() && !contains(changed, page)) {
      const std::size_t i = it->second;
      // The run is the number of stale places before i. With 10 leaves and places 3 and 6 stale,
      // place 4 is in run 1, which ends at 6: leaves 4 and 5 are kept unread, and the walk goes on
      // at the sibling of leaf 5.
      const std::size_t run = static_cast<std::size_t>(std::upper_bound(stale.begin(), stale.end(), i) - stale.begin());
      // A run is always followed to its end, so entering it a second time would list some of its
      // leaves twice.
      if (entered[run]) return std::unexpected(broken_chain(page));
      entered[run] = i;
      const std::size_t end = run < stale.size() ? stale[run] : leaves_.size();
      pieces.push_back({i, end, std::nullopt});
      page = leaves_[end - 1].sibling;
    } else {
      auto leaf = read_leaf(store, page);
      if (!leaf) return std::unexpected(leaf.error());
      page = leaf->sibling;
      pieces.push_back({0, 0, std::move(*leaf)});
    }
  }

  std::vector<Row> gone, come;
  // Goes through the old places in order, so the rows come out by ascending rowid. A run that was
  // never entered is gone as a whole; with 3 and 6 stale of 10, an unreached run 2 adds leaves 7,
  // 8 and 9.
  for (std::size_t run = 0; run <= stale.size(); ++run) {
    const std::size_t begin = run == 0 ? 0 : stale[run - 1] + 1;
    const std::size_t end = run < stale.size() ? stale[run] : leaves_.size();
    const std::size_t reached = entered[run].value_or(end);
    for (std::size_t k = begin; k < reached; ++k)
      if (Status s = rows_of(leaves_[k], gone); !s) return s;
    if (run < stale.size())
      if (Status s = rows_of(leaves_[stale[run]], gone); !s) return s;
  }
  for (const Piece& p : pieces)
    if (p.fresh)
      if (Status s = rows_of(*p.fresh, come); !s) return s;
  // Leaves in chain order hold ascending rowids; the gone rows came from
  // places in order, the new ones from the new chain in order.
  if (Status s = apply(gone, come, ix); !s) return s;

  // The leaves may move only from here on: the rows given to apply() pointed into them.
  std::vector<Leaf> leaves;
  leaves.reserve(leaves_.size() + changed.size());
  for (Piece& p : pieces) {
    if (p.fresh) leaves.push_back(std::move(*p.fresh));
    else
      for (std::size_t k = p.from; k < p.to; ++k) leaves.push_back(std::move(leaves_[k]));
  }
  first_path_ = std::move(first_path);
  return place(std::move(leaves));
}

// For when the changed pages are not known: every held leaf is read and compared. Only the kept
// columns are compared, so a change to other columns alone leaves a leaf counted as unchanged.
Status LeafTrail::follow_unknown(ravezeveze::Store& store, const TrailedIndexes& ix) {
  std::vector<std::uint32_t> changed;
  auto path = ravezeveze::Tree(store, root_).first_leaf_path();
  if (!path) return std::unexpected(EngineError::from(path.error()));
  // Listing the old path makes follow() see the path as changed, and listing the new one makes it
  // read those pages again instead of trusting held copies.
  if (*path != first_path_) {
    changed.insert(changed.end(), first_path_.begin(), first_path_.end());
    changed.insert(changed.end(), path->begin(), path->end());
  }
  for (const Leaf& held : leaves_) {
    // A page that no longer reads as a leaf counts as changed; follow
    // meets it again only if the chain still leads there.
    auto now = read_leaf(store, held.page);
    if (!now || now->sibling != held.sibling || now->bytes != held.bytes || now->overflow != held.overflow)
      changed.push_back(held.page);
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return follow(store, changed, ix);
}

Result<bool> LeafTrail::follow_in_place(ravezeveze::Store& store, const std::vector<std::size_t>& stale,
                                         const TrailedIndexes& ix) {
  // Each leaf read again keeps its sibling, and the first leaf is the same:
  // the chain is the one held, so only those places change.
  std::vector<Leaf> fresh;
  fresh.reserve(stale.size());
  for (std::size_t i : stale) {
    auto leaf = read_leaf(store, leaves_[i].page);
    if (!leaf) return std::unexpected(leaf.error());
    // Another sibling means that the chain itself changed. This is found before any index is
    // touched, so the caller can still take the long way.
    if (leaf->sibling != leaves_[i].sibling) return false;
    fresh.push_back(std::move(*leaf));
  }
  std::vector<Row> gone, come;
  for (std::size_t k = 0; k < stale.size(); ++k) {
    if (Status s = rows_of(leaves_[stale[k]], gone); !s) return std::unexpected(s.error());
    if (Status s = rows_of(fresh[k], come); !s) return std::unexpected(s.error());
  }
  if (Status s = apply(gone, come, ix); !s) return std::unexpected(s.error());
  for (std::size_t k = 0; k < stale.size(); ++k) {
    // After apply(), which takes rows_ as the count before the change. The pages keep their
    // places, so at_ needs no update.
    rows_ = rows_ - leaves_[stale[k]].rows + fresh[k].rows;
    leaves_[stale[k]] = std::move(fresh[k]);
  }
  return true;
}

// Takes the gone rows out of each index, then puts the new ones in. Both lists must ascend by
// rowid, and rows_ must still be the old count.
Status LeafTrail::apply(const std::vector<Row>& gone, const std::vector<Row>& come, const TrailedIndexes& ix) const {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::size_t id_pos = ix.id ? build_columns::column_position(table_columns_, "id").value_or(kNone) : kNone;
  const std::optional<std::size_t> ordered_pos =
      ix.ordered ? build_columns::column_position(table_columns_, ix.ordered->column()) : std::nullopt;
  const std::optional<std::size_t> range_pos =
      ix.range ? build_columns::column_position(table_columns_, ix.range->column()) : std::nullopt;
  const ColIndex::Present present =
      ix.col ? build_columns::wanted_columns(ix.col->columns(), table_columns_).present : ColIndex::Present{};
  std::vector<Value> row(table_columns_.size());
  auto load = [&](const Row& r) { return decode_kept(r.record, row); };
  // The key index reads its columns by name.
  std::vector<std::pair<std::string, std::size_t>> key_columns;
  if (ix.key)
    for (const std::string& column : ix.key->columns())
      if (auto pos = build_columns::column_position(table_columns_, column)) key_columns.emplace_back(column, *pos);
  auto key_row = [&] {
    std::vector<std::pair<std::string, Value>> pairs;
    for (const auto& [column, pos] : key_columns) pairs.emplace_back(column, row[pos]);
    return vazizuvaruv::Row::from_pairs(std::move(pairs));
  };
  auto text_id = [&]() -> const std::string* {
    // Null also when there is no id index, so callers that get a text may use ix.id without a
    // check. An id that is not text is not indexed here.
    return id_pos != kNone && row[id_pos].tag() == Value::Tag::Text ? &row[id_pos].as_text() : nullptr;
  };

  // Before any change: whether each id had one holder only, so that a
  // holder leaving leaves none. The row count is the table's, id or not.
  if (ix.id) ix.id->set_rows(rows_);
  // Asked after the row count is set and before any removal. An unknown answer counts as not
  // unique.
  const bool ids_unique = ix.id && ix.id->one_row_per_id().value_or(false);
  bool drop_ids = false;
  // A row in both lists with the same record changes no index.
  auto unchanged = [](const std::vector<Row>& in, std::size_t& j, const Row& r) {
    while (j < in.size() && in[j].rowid < r.rowid) ++j;
    // `j` only moves forward, one pass for both lists. If rows 1, 2, 3 give way to 1, a changed 3,
    // and 4, then row 1 is skipped, 2 and the old 3 are removed, and the new 3 and 4 are added.
    return j < in.size() && in[j].rowid == r.rowid && in[j].record == r.record;
  };
  std::size_t j = 0;
  for (const Row& r : gone) {
    if (unchanged(come, j, r)) continue;
    if (Status s = load(r); !s) return s;
    // Removed only if this row is the holder: with a repeated id the index may name another row,
    // which must stay.
    if (const std::string* id = text_id(); id && ix.id->lookup(*id) == r.rowid) {
      ix.id->remove(*id);
      // Another row may carry the same id without the index knowing it, so a look-up would now
      // wrongly find none.
      if (!ids_unique) drop_ids = true;
    }
    if (ix.col) ix.col->remove_scanned(present, row, r.rowid);
    if (ix.ordered) ix.ordered->remove_scanned(ordered_pos, row, r.rowid);
    if (ix.range) ix.range->remove_scanned(range_pos, row, r.rowid);
    if (ix.key) ix.key->remove_row(key_row(), r.rowid);
  }
  // All removals come before the first addition, so an id or key that passes from one row to
  // another is free when its new row arrives.
  j = 0;
  for (const Row& r : come) {
    if (unchanged(gone, j, r)) continue;
    if (Status s = load(r); !s) return s;
    if (const std::string* id = text_id()) {
      const std::optional<std::int64_t> holder = ix.id->lookup(*id);
      // The highest rowid holds a repeated id: with holder 4, row 9 takes over and row 2 does not.
      if (!holder || *holder < r.rowid) ix.id->insert(*id, r.rowid);
    }
    if (ix.col) ix.col->add_scanned(present, row, r.rowid);
    if (ix.ordered) ix.ordered->add_scanned(ordered_pos, row, r.rowid);
    if (ix.range) ix.range->add_scanned(range_pos, row, r.rowid);
    if (ix.key) ix.key->insert_row(key_row(), r.rowid);
  }
  // Rows present in both lists cancel out: 100 rows with 3 come and 2 gone make 101.
  if (ix.id) ix.id->set_rows(rows_ + come.size() - gone.size());
  // Left until the end because the loops above still look ids up in the index.
  if (drop_ids) ix.id->invalidate();
  return {};
}

}  // namespace vazizuvaruv::conn
