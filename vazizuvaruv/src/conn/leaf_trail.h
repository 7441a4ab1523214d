// What a read-only connection's indexes of one table were made from: the
// table's leaves in chain order, each with its rows' rowids and the values
// of the columns those indexes read, as of the snapshot the indexes
// describe. A refresh that knows which pages the new commits changed reads
// only the leaves among them (a leaf's image holds its cells and its
// sibling, and an overflow chain is only ever written new with its cell),
// takes the rows of the leaves that changed or left the chain out of the
// indexes and puts the rows of the leaves read in, so the indexes stay what
// a build at the new snapshot gives, at the cost of what changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/index.h"
#include "ravezeveze/store.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv::conn {

// The built read indexes of one table a trail keeps; any may be absent.
struct TrailedIndexes {
  IdIndex* id = nullptr;
  ColIndex* col = nullptr;
  OrderedColIndex* ordered = nullptr;
  KeyIndex* key = nullptr;
  OrderedColIndex* range = nullptr;  // the one kept for ranges alone
  bool any() const { return id || col || ordered || key || range; }
};

class LeafTrail {
 public:
  // The table columns `ix` reads, by position, ascending.
  static std::vector<std::size_t> read_positions(const std::vector<std::string>& table_columns,
                                                 const TrailedIndexes& ix);
  // A walk of the whole tree at the store's snapshot, keeping the columns
  // at `positions` (those `ix` reads).
  static Result<LeafTrail> make(ravezeveze::Store& store, std::uint32_t root, std::vector<std::string> table_columns,
                                std::vector<std::size_t> positions, const TrailedIndexes& ix);

  // Whether the trail describes this tree under these columns and keeps
  // every position in `wanted`.
  bool serves(std::uint32_t root, const std::vector<std::string>& table_columns,
              const std::vector<std::size_t>& wanted) const;
  // Moves the trail and `ix` from the snapshot before the store's last
  // refresh to the one after it; `changed` (ascending) is what that refresh
  // changed. On an error the trail and `ix` are half moved: drop both.
  Status follow(ravezeveze::Store& store, const std::vector<std::uint32_t>& changed, const TrailedIndexes& ix);
  // The same where the refresh cannot tell what changed (a checkpoint came
  // between): every leaf held is read again and compared with what the
  // trail holds, and those that differ, or are no longer such leaves, are
  // followed as changed. Costs a walk of the table, one leaf held at a time.
  Status follow_unknown(ravezeveze::Store& store, const TrailedIndexes& ix);

  std::uint64_t rows() const { return rows_; }
  // How many texts the trail holds for its interned columns.
  std::size_t held_texts() const { return texts_.size(); }

 private:
  struct Leaf {
    std::uint32_t page = 0;
    std::uint32_t sibling = 0;
    std::uint32_t rows = 0;
    // Per row, as varints: its rowid less the row's before (the first's less
    // 0), modulo 2^64, and its record's length; then the record, of the kept
    // columns' values (encode_kept). Rowids ascend in a leaf, so both are
    // mostly a byte.
    std::string bytes;
    std::vector<std::uint32_t> overflow;  // its rows' overflow pages, ascending
  };
  struct Row {
    std::int64_t rowid;
    std::string_view record;
  };

  Result<Leaf> read_leaf(ravezeveze::Store& store, std::uint32_t page);
  // A decoded row's values at the kept positions, one after another: a
  // kind byte, then an integer zigzagged as a varint, a real's 8 bytes, or
  // a text's or blob's length and bytes; a text of an interned column held
  // in `texts_` is only the number of its entry there, in place of the
  // kind. A text is held from its first row on or never, so equal values
  // give equal bytes.
  void encode_kept(const std::vector<Value>& row, std::string& out);
  // The number of an interned text, entered if new while fewer than
  // text_limit_ are held; none once the limit is reached.
  std::optional<std::uint32_t> text_number(const std::string& text);
  // Decodes a record into `row` at the kept positions.
  Status decode_kept(std::string_view record, std::vector<Value>& row) const;
  static Status rows_of(const Leaf& leaf, std::vector<Row>& out);
  // The index entries of the rows that left or changed out, those that
  // came or changed in; both lists ascending.
  Status apply(const std::vector<Row>& gone, const std::vector<Row>& come, const TrailedIndexes& ix) const;
  Status place(std::vector<Leaf> leaves);
  // follow's way where the chain keeps its leaves (`stale`: the places of
  // those changed, ascending): true when it was taken, false (nothing
  // changed) when a leaf read again has another sibling.
  Result<bool> follow_in_place(ravezeveze::Store& store, const std::vector<std::size_t>& stale,
                               const TrailedIndexes& ix);

  std::uint32_t root_ = 0;
  std::vector<std::string> table_columns_;
  std::vector<std::size_t> positions_;
  std::vector<bool> mask_;                 // positions_ as a decode mask
  // Per kept position: whether its texts are interned. Those of a column
  // index column whose values each hold several rows are (a tag, a kind):
  // a row then keeps a byte or two for its value instead of its text.
  std::vector<bool> interned_;
  // The interned texts, each once, by number; an entry is never taken out.
  // Texts first met once text_limit_ are held stay in their rows, so a
  // column whose values keep changing cannot grow them without end.
  std::vector<std::string> texts_;
  // texts_ by text: open addressing, each slot an entry's number plus one
  // (0: empty), a power of two at most half full.
  std::vector<std::uint32_t> text_slots_;
  std::uint64_t text_limit_ = 0;
  std::vector<std::uint32_t> first_path_;  // root to the first leaf
  std::vector<Leaf> leaves_;               // chain order
  std::unordered_map<std::uint32_t, std::size_t> at_;  // leaf page -> place in leaves_
  std::uint64_t rows_ = 0;
};

}  // namespace vazizuvaruv::conn
