// Pieces the write executors share. Internal to the engine.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exec/exec_write.h"

namespace vazizuvaruv::exec {

// The table a write names: its root and column names.
struct WriteTable {
  std::string name;
  std::uint32_t root = 0;
  std::vector<std::string> columns;
};

// "<verb>: unknown table \"name\"" when the roots lack it; the catalog's
// error when the catalog does.
Result<WriteTable> resolve_write_table(std::string_view verb, const std::string& table, const Roots& roots,
                                       const catalog::Catalog& catalog);

// Binds the WHERE clause (when there is one), then makes the surplus check:
// the binder's last use in UPDATE and DELETE.
Result<std::optional<ast::Expr>> bind_where_last(Binder& binder, const std::optional<ast::Expr>& where);

// A row of the table's columns paired with `values` in order.
Row table_row(const std::vector<std::string>& columns, std::vector<Value> values);

// The row's `id` when it is Text.
std::optional<std::string> text_id(const Row& row);

// The meta table caches one table's write generation and vec_label mark
// together with the key of the row that holds each. A write transaction that
// is rolled back leaves them ahead of the file; a row key cached for a row
// that no longer exists would later overwrite whatever row takes that key.
// Restores the table's entries when released undismissed (armed only where
// this code owns the transaction).
class MetaCacheKeeper {
 public:
  MetaCacheKeeper(meta::MetaTable& meta, const std::string& table, bool armed);
  MetaCacheKeeper(const MetaCacheKeeper&) = delete;
  ~MetaCacheKeeper();
  void dismiss() { armed_ = false; }

 private:
  struct Saved {
    std::map<std::string, std::int64_t>* map;
    std::optional<std::int64_t> value;
  };
  std::string table_;
  bool armed_;
  std::vector<Saved> saved_;
};

// Index upkeep after a committed write.
// A row rewritten in place under `rowid`: the id index follows a changed
// Text id. When the row was the old id's holder and some id has several
// holders, the index is dropped (another row may hold that id too; only a
// scan can tell).
void id_rewrite_row(IdIndex& ids, const Row& old_row, const Row& new_row, std::int64_t rowid);

// execute_insert with the write-generation advance chosen by the caller (the
// bulk insert advances it once per batch, not per row).
Result<WriteResult> insert_row_with(const ast::InsertStmt& stmt, Store& store, meta::MetaTable& meta,
                                    const catalog::Catalog& catalog, const Roots& roots, Params params,
                                    bool in_outer_txn, LentIndexes ix, bool bump_generation);

}  // namespace vazizuvaruv::exec
