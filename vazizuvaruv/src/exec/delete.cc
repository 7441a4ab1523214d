// DELETE: the rows come from the row chooser (an exact index answer or the
// whole table), are deleted by key, then leave the lent indexes.
//
// The id index stays what a fresh build would give: a deleted row that the
// index names for its id leaves no other holder when every id is held by
// one row (the index has as many ids as the table had rows); otherwise the
// whole index is dropped, to be rebuilt when next used.
#include "exec/chooser.h"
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
  const ast::Expr* w = *where ? &**where : nullptr;
  auto choice = choose_rows(store, t->root, t->columns, RowQuery{RowUse::Delete, w, std::nullopt, std::nullopt, nullptr,
                                     id_declared_unique(catalog, t->name)},
                            RowIndexes{ix.id, ix.col, ix.ordered, ix.asks, ix.key});
  if (!choice) return std::unexpected(choice.error());
  if (choice->source == RowSource::Scan) {
    std::uint64_t rows_seen = 0;
    auto rows = scan_matching_rows(store, t->root, t->columns, w, rows_seen);
    if (!rows) return std::unexpected(rows.error());
    for (auto& [rowid, row] : *rows) deleted.push_back({rowid, std::move(row)});
    if (ix.id && ix.id->built()) ix.id->set_rows(rows_seen);
  } else {
    auto pairs = read_rowids(store, t->root, choice->rowids);
    if (!pairs) return std::unexpected(pairs.error());
    for (const auto& [rowid, payload] : pairs->rows) {
      auto row = decode_to_row(payload, t->columns);
      if (!row) return std::unexpected(row.error());
      if (!w || eval_predicate(*w, *row)) deleted.push_back({rowid, std::move(*row)});
    }
  }
  if (deleted.empty()) return WriteResult{};
  // Whether every id the index holds is held by one row only, before the
  // deletion: then a deleted row leaves no other holder of its id.
  const bool ids_unique = ix.id && ix.id->one_row_per_id().value_or(false);

  {
    MetaCacheKeeper keep(meta, t->name, !in_outer_txn && ix.col);
    auto guard = TxnGuard::begin(store, in_outer_txn);
    if (!guard) return std::unexpected(guard.error());
    ravezeveze::Tree tree(store, t->root);
    for (const Deleted& d : deleted)
      if (auto s = tree.remove(d.rowid); !s) return std::unexpected(EngineError::from(s.error()));
    if (ix.col) {
      auto g = in_outer_txn ? meta.bump_col_generation_in_transaction(store, t->name)
                            : meta.bump_col_generation(store, t->name);
      if (!g) return std::unexpected(g.error());
    }
    if (Status s = guard->commit(); !s) return std::unexpected(s.error());
    keep.dismiss();
  }

  bool drop_ids = false;
  for (const Deleted& d : deleted) {
    if (ix.id) {
      // Only an entry pointing at the deleted row goes; another row may
      // still hold the id unless every id has one holder.
      if (auto id = text_id(d.row); id && ix.id->lookup(*id) == d.rowid) {
        ix.id->remove(*id);
        if (!ids_unique) drop_ids = true;
      }
    }
    if (ix.col) ix.col->remove_row(d.row, d.rowid);
    if (ix.ordered) ix.ordered->remove_row(d.row, d.rowid);
    if (ix.key) ix.key->remove_row(d.row, d.rowid);
    if (ix.conflict) ix.conflict->rewrite_row(d.row, nullptr, d.rowid);
  }
  if (ix.id) ix.id->rows_removed(deleted.size());
  if (drop_ids) ix.id->invalidate();
  return WriteResult{std::nullopt, static_cast<std::int64_t>(deleted.size())};
}

}  // namespace vazizuvaruv::exec
