// Explicit transactions and executemany.
//
// An explicit transaction (BEGIN, or executemany's own) is one storage write
// transaction that every statement joins. Beginning it snapshots the
// catalog, the table roots and the meta table's caches; a rollback restores
// them, so schema changes and write generations undone in the file are
// undone in memory as well. Per-table indexes are not snapshotted: a
// rollback drops them all and they are rebuilt from the file on next use.
#include "vazizuvaruv/conn.h"
#include "conn/internal.h"
#include "vazizuvaruv/exec_write.h"
#include "vazizuvaruv/lexer.h"

namespace vazizuvaruv::conn {

Status Connection::begin_transaction() {
  if (auto b = store->begin_write(); !b) return std::unexpected(EngineError::from(b.error()));
  txn_snapshot.emplace(TxnSnapshot{catalog, roots, meta});
  in_transaction = true;
  indexes_dirty = false;
  return {};
}

Status Connection::rollback_transaction() {
  Status result;
  if (in_transaction) {
    if (auto r = store->rollback(); !r) result = std::unexpected(EngineError::from(r.error()));
  }
  if (txn_snapshot) {
    catalog = std::move(txn_snapshot->catalog);
    roots = std::move(txn_snapshot->roots);
    meta = std::move(txn_snapshot->meta);
    txn_snapshot.reset();
  }
  in_transaction = false;
  indexes_dirty = false;
  reset_table_state();
  return result;
}

Status Connection::commit() {
  if (in_transaction) {
    // A failed commit leaves the transaction open for a retry or a rollback.
    if (auto c = store->commit(); !c) return std::unexpected(EngineError::from(c.error()));
    in_transaction = false;
    txn_snapshot.reset();
  }
  if (indexes_dirty) {
    reset_table_state();
  } else {
    publish_indexes_on_demand();
  }
  indexes_dirty = false;
  return {};
}

Status Connection::rollback() { return rollback_transaction(); }

Result<CursorState> Connection::executemany(std::string_view sql, const exec::ParamRows& rows) {
  if (rows.empty()) return CursorState::empty();
  const std::string_view text = lexer::trim_white(sql);
  const std::string upper = lexer::ascii_upper(text);
  if (query_only && is_write_sql(upper)) return std::unexpected(readonly_error());

  if (upper.size() > 5 && upper.starts_with("INSERT") && !in_transaction) {
    auto stmt = parse_cached(text);
    if (!stmt) return std::unexpected(stmt.error());
    const auto* insert = stmt->as<ast::InsertStmt>();
    if (!insert) return operational_error("executemany: expected an INSERT statement");
    if (query_only) return std::unexpected(readonly_error());  // "INSERT\tINTO ..." passed the prefix test
    const std::string& table = insert->table;
    id_indexes.erase(table);
    col_indexes.erase(table);
    ordered_indexes.erase(table);
    count_memo.erase(table);
    std::erase_if(where_count_memo, [&](const auto& e) { return e.first.table == table; });
    ConflictIndex& conflict = conflict_indexes[table];
    auto result = exec::execute_insert_many(*insert, *store, meta, catalog, roots, rows,
                                            exec::LentIndexes{nullptr, &conflict, nullptr, nullptr});
    if (!result) return std::unexpected(result.error());
    return write_cursor(result->lastrowid, result->rows);
  }

  const bool was_open = in_transaction;
  if (!was_open) {
    if (auto b = begin_transaction(); !b) return std::unexpected(b.error());
  }
  std::int64_t total = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<Value> row;
    rows.read(i, row);
    auto r = execute_inner(text, std::move(row), std::nullopt);
    if (!r) {
      if (was_open) {
        indexes_dirty = true;
      } else {
        (void)rollback_transaction();
      }
      return std::unexpected(r.error());
    }
    if (r->rowcount > 0) total = r->rowcount > INT64_MAX - total ? INT64_MAX : total + r->rowcount;
  }
  if (!was_open) {
    if (auto c = store->commit(); !c) return std::unexpected(EngineError::from(c.error()));
    in_transaction = false;
    txn_snapshot.reset();
    if (indexes_dirty) reset_table_state();
    indexes_dirty = false;
  }
  CursorState out = CursorState::empty();
  out.rowcount = total;
  return out;
}

}  // namespace vazizuvaruv::conn
