// DELETE: the rows come from the row chooser (an exact index answer or the
// whole table), are deleted by key, then leave the lent indexes.
//
// The id index stays what a fresh build would give: a scan tells which
// remaining row, if any, still holds each deleted id; rows found through
// ids each held by one row leave no holder behind; otherwise an entry that
// named a deleted row drops the whole index, to be rebuilt when next used.
#include <unordered_map>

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
  std::unordered_map<std::string, std::int64_t> remaining_ids;  // id -> highest remaining rowid
  const ast::Expr* w = *where ? &**where : nullptr;
  auto choice = choose_rows(store, t->root, t->columns, RowQuery{RowUse::Delete, w, std::nullopt, std::nullopt, nullptr,
                                     id_declared_unique(catalog, t->name)},
                            RowIndexes{ix.id, ix.col, ix.ordered});
  if (!choice) return std::unexpected(choice.error());
  const bool scanned = choice->source == RowSource::Scan;
  auto take = [&](std::int64_t rowid, ravezeveze::ByteView payload) -> Status {
    auto row = decode_to_row(payload, t->columns);
    if (!row) return std::unexpected(row.error());
    if (!w || eval_predicate(*w, *row)) {
      deleted.push_back({rowid, std::move(*row)});
    } else if (ix.id && scanned) {
      if (auto id = text_id(*row)) remaining_ids[*id] = rowid;
    }
    return {};
  };
  if (scanned) {
    auto pairs = ravezeveze::Tree(store, t->root).full_scan();
    if (!pairs) return std::unexpected(EngineError::from(pairs.error()));
    for (const auto& [rowid, payload] : *pairs)
      if (Status s = take(rowid, payload); !s) return std::unexpected(s.error());
  } else {
    auto pairs = read_rowids(store, t->root, choice->rowids);
    if (!pairs) return std::unexpected(pairs.error());
    for (const auto& [rowid, payload] : pairs->rows)
      if (Status s = take(rowid, payload); !s) return std::unexpected(s.error());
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

  // Whether the remaining holders of the deleted ids are known: all of
  // them from a scan, none when every id was held by one row.
  const bool holders_known = scanned || choice->by_unique_ids;
  bool drop_ids = false;
  for (const Deleted& d : deleted) {
    if (ix.id) {
      // Only an entry pointing at the deleted row goes; a remaining holder
      // of the same id takes its place.
      if (auto id = text_id(d.row); id && ix.id->lookup(*id) == d.rowid) {
        ix.id->remove(*id);
        if (!holders_known) drop_ids = true;
        if (auto it = remaining_ids.find(*id); it != remaining_ids.end()) ix.id->insert(*id, it->second);
      }
    }
    if (ix.col) ix.col->remove_row(d.row, d.rowid);
    if (ix.ordered) ix.ordered->remove_row(d.row, d.rowid);
    if (ix.conflict) ix.conflict->rewrite_row(d.row, nullptr, d.rowid);
  }
  if (drop_ids) ix.id->invalidate();
  return WriteResult{std::nullopt, static_cast<std::int64_t>(deleted.size())};
}

}  // namespace vazizuvaruv::exec
