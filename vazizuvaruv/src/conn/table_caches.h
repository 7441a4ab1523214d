// The per-table state a connection keeps between statements: the read
// indexes (id, column, ordered), which of them statements found unbuilt,
// the conflict indexes INSERT keeps, the COUNT(*) memos and the content
// generations.
//
// Everything here is a cache of what the file holds: dropping any of it is
// always right, it is built again from the file on next use. A memo answers
// only while the table's write generation (and, for a filtered count, this
// connection's content generation) is the one it was stamped with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "conn/leaf_trail.h"
#include "exec/chooser.h"
#include "exec/exec_write.h"
#include "index/index.h"

namespace vazizuvaruv::conn {

class TableCaches {
 public:
  // The memo of COUNT(*) with a WHERE clause, keyed by (table, SQL text).
  struct WhereCountKey {
    std::string table;
    std::string sql;
    bool operator==(const WhereCountKey&) const = default;
  };
  struct WhereCountKeyHash {
    std::size_t operator()(const WhereCountKey& k) const;
  };
  struct WhereCount {
    std::int64_t write_generation = 0;
    std::uint64_t content_generation = 0;
    std::int64_t count = 0;
  };
  struct TableCount {
    std::int64_t write_generation = 0;
    std::int64_t count = 0;
  };

  static constexpr std::size_t kWhereCountLimit = 64;

  // ---- lending to the executors for one statement
  // The table's id index, created empty when missing.
  IdIndex& id_index(const std::string& table) { return ids_[table]; }
  // The table's column index over `columns`, replacing one over another
  // set; none when `columns` is empty.
  ColIndex* col_index(const std::string& table, const std::vector<std::string>& columns);
  // The table's key index over `columns`, replacing one over others; none
  // when `columns` is empty.
  KeyIndex* key_index(const std::string& table, const std::vector<std::string>& columns);
  // The table's ordered index of `column`, replacing one of another column;
  // none without a column.
  OrderedColIndex* ordered_index(const std::string& table, const std::optional<std::string>& column);
  // The ordered index a range on `column` reads: the table's ordered index
  // while it is unbuilt or of that column, else a second one kept for ranges
  // alone, which serves reads only and goes with any write to its table (on
  // a reader, with any refresh that no trail follows).
  OrderedColIndex* range_ordered_index(const std::string& table, const std::string& column);
  // Which of the table's read indexes statements found unbuilt; it goes
  // with them whenever they are dropped.
  exec::IndexAsks& asks(const std::string& table) { return asks_[table]; }
  // The column of the table's ordered index, when one is built.
  std::optional<std::string> built_ordered_column(const std::string& table) const;
  ConflictIndex& conflict_index(const std::string& table) { return conflicts_[table]; }
  // What a write statement maintains: the id index, the conflict index
  // (created for an INSERT, lent when present otherwise), the column index
  // over `columns`, the key index over `keys` and an ordered index already
  // present.
  exec::LentIndexes lend_for_write(const std::string& table, const std::vector<std::string>& columns,
                                   const std::vector<std::string>& keys, bool insert);

  // ---- COUNT(*) memos
  std::optional<std::int64_t> memo_count(const std::string& table, std::int64_t write_generation) const;
  void remember_count(const std::string& table, std::int64_t write_generation, std::int64_t count);
  // `sql` is the statement's trimmed text.
  std::optional<std::int64_t> memo_where_count(const std::string& table, const std::string& sql,
                                               std::int64_t write_generation) const;
  void remember_where_count(const std::string& table, const std::string& sql, std::int64_t write_generation,
                            std::int64_t count);

  // ---- content generations (advanced by each write that changed a row)
  void bump_content_generation(std::string_view table);
  std::uint64_t content_generation(std::string_view table) const;

  // ---- adoption of indexes built elsewhere
  bool col_built(const std::string& table) const;
  bool id_built(const std::string& table) const;
  bool ordered_built(const std::string& table) const;
  ColIndex& install_col(const std::string& table, const ColIndex& index);
  IdIndex& install_id(const std::string& table, const IdIndex& index);
  void install_ordered(const std::string& table, const OrderedColIndex& index);

  // ---- what a read-only connection's refresh keeps its indexes current by
  // The table's built read indexes.
  TrailedIndexes built_read_indexes(const std::string& table);
  LeafTrail* trail(const std::string& table);
  void keep_trail(const std::string& table, LeafTrail trail) { trails_.insert_or_assign(table, std::move(trail)); }
  void drop_trail(const std::string& table) { trails_.erase(table); }
  // Whether one of the last two refreshes that moved could tell which pages
  // it changed: only then is a trail worth its walk of the table (one that
  // could not tell may have met a checkpoint; a file in rollback-journal
  // mode never tells).
  bool trails_wanted() const { return untold_refreshes_ < 2; }
  void note_refresh(bool told) { untold_refreshes_ = told ? 0 : std::min(untold_refreshes_ + 1, 2); }
  // The tables a SELECT read since the last refresh that could not tell
  // what changed: only their trails are worth a walk at the next such one.
  void note_read(const std::string& table) { read_since_untold_.insert(table); }
  bool read_since_untold(const std::string& table) const { return read_since_untold_.contains(table); }
  void forget_reads() { read_since_untold_.clear(); }

  // ---- dropping what may answer for an older state
  // (A table's trail goes with its read indexes.)
  // Every table's indexes, conflict indexes and both count memos.
  void reset();
  // The same for one table.
  void forget(std::string_view table);
  // The table renamed: its indexes go with it (the tree and its columns are
  // the same), and every count memo goes.
  void rename(const std::string& from, const std::string& to);
  // The table after DROP COLUMN of `dropped`: the rows keep their rowids and
  // every other value, so read indexes naming none of those columns stay
  // exact and are kept; otherwise they all go. Its conflict index and count
  // memos go either way.
  void keep_through_column_drop(const std::string& table, const std::vector<std::string>& dropped);
  // The table's column index unless it is over exactly `columns`.
  void drop_col_index_unless_over(const std::string& table, const std::vector<std::string>& columns);
  // The table's read indexes and count memos; its conflict index stays.
  void forget_read_state(const std::string& table);
  // Every table's read indexes and both count memos; conflict indexes stay.
  void drop_read_state();
  // Both count memos of every table.
  void drop_counts();
  // One table's read indexes.
  void drop_read_indexes(const std::string& table);
  // The same but for those still unbuilt, which hold no rows: they stay
  // with what statements asked of them.
  void drop_built_read_indexes(const std::string& table);
  // The table's key index: a commit may change a key without advancing a
  // write generation, so a refresh keeps one that holds rows only where a
  // trail followed it. One that holds none stays, with the memo of the
  // statement that found it unbuilt.
  void drop_key_index(const std::string& table) {
    if (auto it = keys_.find(table); it != keys_.end() && it->second.kept()) keys_.erase(it);
  }
  // The table's ordered index for ranges alone: a write to the table leaves
  // it behind.
  void drop_range_ordered(const std::string& table) { range_ordered_.erase(table); }
  // The read indexes of every table not in `live`.
  void keep_read_indexes_of(const std::unordered_set<std::string>& live);

  // ---- looking without changing
  const std::unordered_map<std::string, IdIndex>& id_indexes() const { return ids_; }
  const std::unordered_map<std::string, ConflictIndex>& conflict_indexes() const { return conflicts_; }
  const std::unordered_map<std::string, ColIndex>& col_indexes() const { return cols_; }
  const std::unordered_map<std::string, OrderedColIndex>& ordered_indexes() const { return ordered_; }
  const std::unordered_map<std::string, KeyIndex>& key_indexes() const { return keys_; }
  const std::unordered_map<std::string, OrderedColIndex>& range_ordered_indexes() const { return range_ordered_; }
  const std::unordered_map<std::string, TableCount>& count_memo() const { return counts_; }
  const std::unordered_map<WhereCountKey, WhereCount, WhereCountKeyHash>& where_count_memo() const {
    return where_counts_;
  }

 private:
  std::unordered_map<std::string, IdIndex> ids_;
  std::unordered_map<std::string, ConflictIndex> conflicts_;
  std::unordered_map<std::string, ColIndex> cols_;
  std::unordered_map<std::string, OrderedColIndex> ordered_;  // one column per table
  std::unordered_map<std::string, KeyIndex> keys_;
  std::unordered_map<std::string, OrderedColIndex> range_ordered_;  // another, for ranges only
  std::unordered_map<std::string, exec::IndexAsks> asks_;
  std::unordered_map<std::string, TableCount> counts_;
  std::unordered_map<WhereCountKey, WhereCount, WhereCountKeyHash> where_counts_;
  std::unordered_map<std::string, std::uint64_t> content_generations_;
  std::unordered_map<std::string, LeafTrail> trails_;
  int untold_refreshes_ = 2;  // in a row, up to 2; none yet counts as 2
  std::unordered_set<std::string> read_since_untold_;
};

}  // namespace vazizuvaruv::conn
