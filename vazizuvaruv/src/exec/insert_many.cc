// The bulk INSERT of executemany: every row in one write transaction, so no
// row commits by itself and the first failure rolls all of them back. The
// lent indexes follow each row as it is written, so on rollback they are
// reset, and the meta table's cached generation and label mark for the
// table go back to what the file holds.
#include "exec/write_parts.h"

namespace vazizuvaruv::exec {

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
    if (ix.key) ix.key->invalidate();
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
