// DELETE, and the bulk INSERT of executemany.
//
// DELETE reads and decodes the whole table once, then deletes by key; the
// same scan tells which remaining row, if any, still holds each deleted id,
// so the id index stays what a fresh build would give.
//
// The bulk insert runs every row in one write transaction: no row commits
// by itself, and the first failure rolls all of them back. The lent indexes
// follow each row as it is written, so on rollback they are reset, and the
// meta table's cached generation and label mark for the table go back to
// what the file holds.
#include <unordered_map>

#include "exec/write_parts.h"

namespace vazizuvaruv::exec {

Result<WriteResult> execute_delete(const ast::DeleteStmt& stmt, Store& store, meta::MetaTable& meta,
                                   const catalog::Catalog& catalog, const Roots& roots, Params params,
                                   bool in_outer_txn, LentIndexes ix) {
  auto t = resolve_write_table("delete", stmt.table, roots, catalog);
  if (!t) return std::unexpected(t.error());
  Binder binder(std::move(params.positional), std::move(params.named));
  auto where = bind_where_last(binder, stmt.where_clause);
  if (!where) return std::unexpected(where.error());

  struct Deleted {
    std::int64_t rowid;
    Row row;
  };
  std::vector<Deleted> deleted;
  std::unordered_map<std::string, std::int64_t> remaining_ids;  // id -> highest remaining rowid
  auto pairs = ravezeveze::Tree(store, t->root).full_scan();
  if (!pairs) return std::unexpected(EngineError::from(pairs.error()));
  for (const auto& [rowid, payload] : *pairs) {
    auto row = decode_to_row(payload, t->columns);
    if (!row) return std::unexpected(row.error());
    if (!*where || eval_predicate(**where, *row)) {
      deleted.push_back({rowid, std::move(*row)});
    } else if (ix.id) {
      if (auto id = text_id(*row)) remaining_ids[*id] = rowid;
    }
  }
  if (deleted.empty()) return WriteResult{};

  {
    MetaCacheKeeper keep(meta, t->name, !in_outer_txn && ix.col);
    auto guard = TxnGuard::begin(store, in_outer_txn);
    if (!guard) return std::unexpected(guard.error());
    ravezeveze::Tree tree(store, t->root);
    for (const Deleted& d : deleted)
      if (auto s = tree.remove(d.rowid); !s) return std::unexpected(EngineError::from(s.error()));
    if (ix.col)
      if (auto g = meta.bump_col_generation(store, t->name); !g) return std::unexpected(g.error());
    if (Status s = guard->commit(); !s) return std::unexpected(s.error());
    keep.dismiss();
  }

  for (const Deleted& d : deleted) {
    if (ix.id) {
      // Only an entry pointing at the deleted row goes; a remaining holder
      // of the same id takes its place.
      if (auto id = text_id(d.row); id && ix.id->lookup(*id) == d.rowid) {
        ix.id->remove(*id);
        if (auto it = remaining_ids.find(*id); it != remaining_ids.end()) ix.id->insert(*id, it->second);
      }
    }
    if (ix.col) ix.col->remove_row(d.row, d.rowid);
    if (ix.ordered) ix.ordered->remove_row(d.row, d.rowid);
  }
  if (ix.conflict) ix.conflict->clear();
  return WriteResult{std::nullopt, static_cast<std::int64_t>(deleted.size())};
}

Result<WriteResult> execute_insert_many(const ast::InsertStmt& stmt, Store& store, meta::MetaTable& meta,
                                        const catalog::Catalog& catalog, const Roots& roots,
                                        const ParamRows& rows, LentIndexes ix) {
  WriteResult total;
  if (rows.empty()) return total;
  MetaCacheKeeper keep(meta, stmt.table, true);
  auto failed = [&](EngineError e) -> Result<WriteResult> {
    (void)store.rollback();
    if (ix.id) ix.id->invalidate();
    if (ix.conflict) ix.conflict->clear();
    if (ix.col) ix.col->invalidate();
    if (ix.ordered) ix.ordered->reset();
    return std::unexpected(std::move(e));
  };
  if (auto s = store.begin_write(); !s) return std::unexpected(EngineError::from(s.error()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<Value> row;
    rows.read(i, row);
    auto r = insert_row_with(stmt, store, meta, catalog, roots, Params{std::move(row), std::nullopt}, true, ix, false);
    if (!r) return failed(r.error());
    total.rows += r->rows;
    total.lastrowid = r->lastrowid;
  }
  // Once per batch, so shared and persisted indexes of the table are dated.
  if (ix.col || !catalog.indexed_columns(stmt.table).empty())
    if (auto g = meta.bump_col_generation(store, stmt.table); !g) return failed(g.error());
  if (auto s = store.commit(); !s) return failed(EngineError::from(s.error()));
  keep.dismiss();
  return total;
}

}  // namespace vazizuvaruv::exec
