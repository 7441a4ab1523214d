// Explicit transactions and executemany.
//
// An explicit transaction (BEGIN, or executemany's own) is one storage write
// transaction that every statement joins. Beginning it snapshots the
// catalog, the table roots and the meta table's caches; a rollback restores
// them, so schema changes and write generations undone in the file are
// undone in memory as well. Per-table indexes are not snapshotted: a
// rollback drops them all and they are rebuilt from the file on next use.
#include <cassert>
#include <utility>

#include "conn/parts.h"
#include "exec/exec_write.h"
#include "lexer.h"

namespace vazizuvaruv::conn {

Status Transaction::begin(ravezeveze::Store& store, const Schema& schema) {
  if (auto b = store.begin_write(); !b) return std::unexpected(EngineError::from(b.error()));
  if (snapshot_ && snapshot_changes_ == schema.changes()) {
    snapshot_->copy_meta_from(schema);
  } else {
    if (snapshot_) {
      *snapshot_ = schema;
    } else {
      snapshot_.emplace(schema);
    }
    snapshot_changes_ = schema.changes();
  }
  held_ = true;
  open_ = true;
  dirty_ = false;
  return {};
}

Status Transaction::commit(ravezeveze::Store& store, meta::MetaTable& meta) {
  assert(open_);
  if (auto f = meta.flush_held_col_generations(store); !f) return f;
  if (auto c = store.commit(); !c) return std::unexpected(EngineError::from(c.error()));
  meta.end_transaction();
  open_ = false;
  held_ = false;
  return {};
}

Status Transaction::rollback(ravezeveze::Store& store, Schema& schema) {
  Status result;
  if (open_) {
    if (auto r = store.rollback(); !r) result = std::unexpected(EngineError::from(r.error()));
  }
  if (held_) {
    schema.swap_back(*snapshot_);
    held_ = false;
  }
  snapshot_changes_.reset();  // the snapshot now holds what was undone
  open_ = false;
  dirty_ = false;
  return result;
}

Status Connection::begin_transaction() { return txn_->begin(*store_, *schema_); }

Status Connection::rollback_transaction() {
  Status result = txn_->rollback(*store_, *schema_);
  tables_->reset();
  return result;
}

Status Connection::commit() {
  if (txn_->open()) {
    if (auto c = txn_->commit(*store_, schema_->meta()); !c) return c;
  }
  if (txn_->take_indexes_dirty()) {
    tables_->reset();
  } else {
    handover_->publish_indexes_on_demand();
  }
  return {};
}

Status Connection::rollback() { return rollback_transaction(); }

Result<CursorState> Connection::executemany(std::string_view sql, const exec::ParamRows& rows) {
  if (rows.empty()) return CursorState::empty();
  const std::string_view text = lexer::trim_white(sql);
  const std::string upper = lexer::ascii_upper(text);
  if ((read_only_ || pragmas_->query_only()) && is_write_sql(upper)) return std::unexpected(readonly_error());
  // Whatever the statement, its rows run in a write transaction.
  if (read_only_) return operational_error("executemany: cannot start a transaction on a read-only connection");

  if (upper.size() > 5 && upper.starts_with("INSERT") && !txn_->open()) {
    auto stmt = parse_cache_->parse_cached(text);
    if (!stmt) return std::unexpected(stmt.error());
    const auto* insert = (*stmt)->as<ast::InsertStmt>();
    if (!insert) return operational_error("executemany: expected an INSERT statement");
    if (pragmas_->query_only()) return std::unexpected(readonly_error());  // "INSERT\tINTO ..." passed the prefix test
    const std::string& table = insert->table;
    tables_->forget_read_state(table);
    ConflictIndex& conflict = tables_->conflict_index(table);
    auto result = exec::execute_insert_many(*insert, *store_, schema_->meta(), std::as_const(*schema_).catalog(),
                                            std::as_const(*schema_).roots(),
                                            rows, exec::LentIndexes{nullptr, &conflict, nullptr, nullptr});
    if (!result) return std::unexpected(result.error());
    return write_cursor(result->lastrowid, result->rows);
  }

  // A row must not end the transaction the rows run in (executemany's own
  // would then be committed a second time).
  if (upper == "COMMIT" || upper == "ROLLBACK") {
    return operational_error("executemany: cannot commit or roll back the transaction its rows run in");
  }
  const bool was_open = txn_->open();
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
        txn_->mark_indexes_dirty();
      } else {
        (void)rollback_transaction();
      }
      return std::unexpected(r.error());
    }
    if (r->rowcount > 0) total = r->rowcount > INT64_MAX - total ? INT64_MAX : total + r->rowcount;
  }
  if (!was_open) {
    // Its own transaction ends here whatever happens: one left open after a
    // refused commit would take in the caller's next autocommit write.
    if (auto c = txn_->commit(*store_, schema_->meta()); !c) {
      (void)rollback_transaction();
      return std::unexpected(c.error());
    }
    if (txn_->take_indexes_dirty()) tables_->reset();
  }
  CursorState out = CursorState::empty();
  out.rowcount = total;
  return out;
}

}  // namespace vazizuvaruv::conn
