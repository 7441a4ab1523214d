// The meta table: what the SQL engine must find again when a file reopens.
//
// One B-tree at the fixed root page 3 holds three-value records:
//   ("ddl",    sequence number, statement text)  the DDL history, appended
//   ("root",   table, root page)                 a table's tree, appended
//   ("colgen", table, write generation)          one per table, rewritten
//   ("hwm",    table, vec_label high-water mark) one per table, rewritten
// New rows take the largest key plus one. Readers take the row with the
// largest key when several of one kind exist for a table.
//
// `replay` rebuilds a catalog and the table-root map from the history at
// every open. MetaTable caches generations and high-water marks; it holds no
// reference to the store, which every operation receives.
//
// Used by one engine connection under its mutex. MetaTable is a plain value:
// copy it to snapshot the caches, assign the copy back to restore them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "catalog.h"
#include "ravezeveze/codec.h"
#include "ravezeveze/error.h"
#include "vazizuvaruv/error.h"

namespace ravezeveze {
class Store;
}

namespace vazizuvaruv::meta {

using ravezeveze::Store;
using ravezeveze::Value;

inline constexpr std::uint32_t kMetaRoot = 3;

// The connection's map from table name to the root page of its tree.
using Roots = std::map<std::string, std::uint32_t>;

class MetaTable {
 public:
  // Formats page 3 as an empty leaf (in its own write transaction) when the
  // file is new; otherwise writes nothing.
  static Result<MetaTable> open(Store& store);

  // ---- rows ----
  static Result<std::int64_t> next_key(Store& store);
  // The value lists of all rows, in key order.
  static Result<std::vector<std::vector<Value>>> read_rows(Store& store);
  // `in_transaction`: the caller has a write transaction open and the row
  // belongs to it; otherwise the row is written in a transaction of its own,
  // rolled back on failure.
  static Result<std::int64_t> append_row(Store& store, std::vector<Value> values, bool in_transaction);
  static Status record_ddl(Store& store, std::string_view sql, bool in_transaction);
  static Status record_root(Store& store, std::string_view table, std::uint32_t page, bool in_transaction);

  // ---- DDL ----
  // CREATE TABLE: creates the tree, records ("ddl", ...) and ("root", ...),
  // applies the statement to `catalog` and enters the root in `roots`.
  // The statement is checked on a copy of the catalog before anything is
  // written; only a duplicate column name still records the rows (replay
  // skips it) before the error is returned. An existing table gives
  // "table NAME already exists", or its root under IF NOT EXISTS.
  static Result<std::uint32_t> create_table_scoped(Store& store, catalog::Catalog& catalog, Roots& roots,
                                                   std::string_view sql, bool in_transaction);
  // ALTER TABLE ... DROP [COLUMN]: rewrites the table's stored rows without
  // the dropped column and records the statement in one transaction, then
  // applies it to `catalog`. Stored rows hold values by column position, so
  // a column dropped only from the catalog would shift every later column.
  static Status drop_column_scoped(Store& store, catalog::Catalog& catalog, const Roots& roots,
                                   std::string_view sql, bool in_transaction);
  // What a replay applies: the DDL texts with their sequence numbers and the
  // root rows, in key order. The same history always replays to the same
  // catalog and roots.
  struct History {
    std::vector<std::pair<std::int64_t, std::string>> ddl;
    std::vector<std::pair<std::string, std::uint32_t>> roots;
    bool operator==(const History&) const = default;
  };
  // Rebuilds `catalog` and `roots` (both empty) and this table's caches from
  // the stored rows. A failure leaves all three partly built.
  Status replay(Store& store, catalog::Catalog& catalog, Roots& roots);
  // replay in two steps: the stored rows into this table's caches and the
  // history, then the history into `catalog` and `roots` (both empty).
  Result<History> read_history(Store& store);
  static Status apply_history(const History& history, catalog::Catalog& catalog, Roots& roots);
  // VACUUM: deletes DDL rows repeating an earlier text when the history holds
  // nothing destructive. Returns the number of rows deleted.
  static Result<std::uint64_t> compact_ddl_history(Store& store);

  // ---- vec_label and write generations ----
  // The table's mark plus one, recorded; own_transaction commits it at once.
  Result<std::int64_t> bump_vec_label(Store& store, std::string_view table, bool own_transaction);
  // Raises the mark to `value` (never lowers it), in its own transaction.
  Status set_vec_label_hwm(Store& store, std::string_view table, std::int64_t value);
  // Generation plus one, written into the open transaction (or autocommitted).
  Result<std::int64_t> bump_col_generation(Store& store, std::string_view table);
  // bump_col_generation for a statement inside an explicit transaction. Once
  // the transaction has written the table's row, a new generation whose
  // record keeps the row's size stays in the cache until
  // flush_held_col_generations: such a record is replaced where it lies, so
  // writing only the last one leaves the same page as writing each in turn.
  // Every other operation here that writes the meta table flushes first; the
  // connection flushes before its commit and before DDL, and calls
  // end_transaction after the commit.
  Result<std::int64_t> bump_col_generation_in_transaction(Store& store, std::string_view table);
  Status flush_held_col_generations(Store& store);
  // REQUIRES: nothing held (flushed, or the caches restored by a rollback).
  void end_transaction();
  Result<std::int64_t> col_generation(Store& store, std::string_view table);
  Status load_col_generation_from_disk(Store& store, std::string_view table);

  std::map<std::string, std::int64_t> hwm_values;
  std::map<std::string, std::int64_t> hwm_row_keys;
  std::map<std::string, std::int64_t> colgen_values;
  std::map<std::string, std::int64_t> colgen_row_keys;

 private:
  // Tables whose "colgen" row the open transaction has written: the largest
  // generation whose record keeps the written one's size, and whether a newer
  // one is held back.
  struct WrittenGeneration {
    std::int64_t same_size_until;
    bool held;
  };
  std::map<std::string, WrittenGeneration, std::less<>> colgen_in_transaction_;
};

// Largest Integer sequence of the "ddl" rows plus one; 0 when none.
std::int64_t next_ddl_seq(const std::vector<std::vector<Value>>& rows);
// DROP ..., and ALTER TABLE ... DROP / RENAME.
bool ddl_is_destructive(std::string_view sql);
// "meta-table storage error: " + the storage error's text: Operational, or
// SnapshotFence when the storage error is one.
EngineError store_err(const ravezeveze::StoreError& e);

}  // namespace vazizuvaruv::meta
