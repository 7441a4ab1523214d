// The statement dispatcher: every SQL text that reaches the engine.
//
// Steps, in order: trim and uppercase; on a writer outside a transaction,
// publish indexes readers wait for; on a reader, revalidate the snapshot
// fence; refuse writes on a read-only or query-only connection; transaction
// control; VACUUM / ANALYZE / REINDEX; PRAGMA and DDL by prefix; everything
// else through the parse cache to the executors.
//
// Keyword tests look at fixed prefixes of one uppercased copy, which is
// cheap but blind to other spacing and to comments. Two checks after
// parsing close that gap: a parsed write is refused under the same flags as
// the prefix test, and a parsed DDL statement takes the same recorded road
// as a routed one (a DDL applied to the catalog alone would vanish at the
// next open).
#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "vazizuvaruv/conn.h"
#include "conn/parts.h"
#include "exec/exec_write.h"
#include "lexer.h"

namespace vazizuvaruv::conn {

namespace {

bool is_begin(std::string_view upper) {
  return upper == "BEGIN" || upper == "BEGIN DEFERRED" || upper == "BEGIN IMMEDIATE" || upper == "BEGIN EXCLUSIVE";
}

// The first word once trailing ";" and whitespace are gone.
std::string_view maintenance_word(std::string_view upper) {
  while (!upper.empty() && upper.back() == ';') upper.remove_suffix(1);
  const auto words = lexer::split_white(upper);
  return words.empty() ? std::string_view() : words.front();
}

bool writes(const ast::Stmt& stmt) {
  if (const auto* ddl = stmt.as<ast::DdlStmt>()) return ddl->kind != "pragma";
  return !stmt.as<ast::SelectStmt>();
}

// Whether the statement's first token is PRAGMA (EXPLAIN PRAGMA is not).
bool starts_with_pragma(std::string_view text) {
  auto tokens = lexer::tokenize(text);
  return tokens && !tokens->empty() && lexer::ascii_upper(lexer::token_value(tokens->front())) == "PRAGMA";
}

const std::string& table_of(const ast::Stmt& stmt) {
  if (const auto* s = stmt.as<ast::InsertStmt>()) return s->table;
  if (const auto* s = stmt.as<ast::UpdateStmt>()) return s->table;
  return stmt.as<ast::DeleteStmt>()->table;
}

// The column whose ordered index serves a range on `range`: a declared
// index's, and only where no other column's is built, so that a range never
// evicts one an ORDER BY or MIN/MAX keeps using.
std::optional<std::string> range_ordered_column(const Schema& schema, const TableCaches& tables,
                                                const std::string& table, const std::optional<std::string>& range) {
  if (!range || tables.built_ordered_column(table).value_or(*range) != *range) return std::nullopt;
  return schema.catalog_ordered_index_column(table, range);
}

}  // namespace

Status Connection::revalidate_fence() {
  if (auto st = store_->revalidate_snapshot_fence(); !st) {
    return std::unexpected(EngineError::from(st.error()));
  }
  return {};
}

Result<CursorState> Connection::execute_inner(std::string_view sql, std::vector<Value> params,
                                              std::optional<NamedParams> named, bool writes_refused) {
  const std::string_view text = lexer::trim_white(sql);
  // Every keyword test below compares the head of the text with words of at
  // most 19 letters ("CREATE UNIQUE INDEX"), equal or as a prefix: a head
  // longer than those answers each as the whole text would, so only the head
  // is uppercased, in place.
  char head[32];
  const std::size_t head_size = std::min(text.size(), sizeof head);
  for (std::size_t i = 0; i < head_size; ++i) head[i] = base::ascii_upper(text[i]);
  const std::string_view upper(head, head_size);

  if (!read_only_ && !txn_->open()) handover_->publish_pending_indexes();
  // A reader's statement reads one state of the file, checked once more at
  // its first read of a page it does not hold (Store::StatementReads).
  std::optional<Store::StatementReads> reads;
  if (read_only_) {
    if (auto st = revalidate_fence(); !st) return std::unexpected(st.error());
    reads.emplace(*store_);
  }
  const bool refuse_writes = read_only_ || pragmas_->query_only() || writes_refused;
  if (refuse_writes && is_write_sql(upper)) return std::unexpected(readonly_error());

  if (is_begin(upper)) {
    if (txn_->open()) return operational_error("cannot start a transaction within a transaction");
    // Every transaction here is a write transaction, which a reader's store
    // cannot begin.
    if (read_only_) return operational_error("cannot start a transaction on a read-only connection");
    if (auto st = begin_transaction(); !st) return std::unexpected(st.error());
    return CursorState::empty();
  }
  if (upper == "COMMIT") {
    if (!txn_->open()) return operational_error("cannot commit - no transaction is active");
    if (auto st = commit(); !st) return std::unexpected(st.error());
    return CursorState::empty();
  }
  if (upper == "ROLLBACK") {
    if (!txn_->open()) return operational_error("cannot rollback - no transaction is active");
    if (auto st = rollback_transaction(); !st) return std::unexpected(st.error());
    return CursorState::empty();
  }

  // The text starts with its first word (it was trimmed), so only a text
  // that starts like one of these words needs splitting.
  const bool maybe_maintenance = upper.starts_with("VACUUM") || upper.starts_with("ANALYZE") ||
                                 upper.starts_with("REINDEX");
  const std::string whole = maybe_maintenance ? lexer::ascii_upper(text) : std::string();
  const std::string_view word = maybe_maintenance ? maintenance_word(whole) : std::string_view();
  if (word == "VACUUM") {
    if (!read_only_ && !txn_->open()) {
      if (auto n = meta::MetaTable::compact_ddl_history(*store_); !n) return std::unexpected(n.error());
    }
    return CursorState::empty();
  }
  if (word == "ANALYZE" || word == "REINDEX") return CursorState::empty();

  if (upper.size() >= 7) {
    if (upper.starts_with("PRAGMA ")) {
      // Any run of white space after the keyword is one separator.
      const std::string spaced = pragma_one_space(text).value_or(std::string(text));
      return pragmas_->execute_pragma(spaced, lexer::ascii_upper(spaced), *store_,
                                      std::as_const(*schema_).catalog(), txn_->open());
    }
    Status ddl;
    bool routed = true;
    if (upper.starts_with("CREATE TABLE")) {
      ddl = ddl_->run_create_table(text);
    } else if (upper.starts_with("CREATE INDEX") || upper.starts_with("CREATE UNIQUE INDEX") ||
               upper.starts_with("ALTER TABLE") || upper.starts_with("DROP TABLE")) {
      ddl = ddl_->run_ddl_passthrough(text);
    } else {
      routed = false;
    }
    if (routed) {
      if (!ddl) return std::unexpected(ddl.error());
      return CursorState::empty();
    }
  }

  auto parsed = parse_cache_->parse_cached(text);
  if (!parsed) return std::unexpected(parsed.error());
  const std::shared_ptr<const ast::Stmt> stmt = std::move(*parsed);
  if (refuse_writes && writes(*stmt)) return std::unexpected(readonly_error());

  if (const auto* select = stmt->as<ast::SelectStmt>()) {
    return run_select(*select, text, std::move(params), std::move(named));
  }
  if (const auto* ddl = stmt->as<ast::DdlStmt>()) {
    if (ddl->kind == "pragma") {
      // PRAGMA spelt with other spacing or after a comment; the parsed text
      // has its tokens joined by single spaces. EXPLAIN changes nothing.
      if (starts_with_pragma(text)) {
        return pragmas_->execute_pragma(ddl->sql, lexer::ascii_upper(ddl->sql), *store_,
                                        std::as_const(*schema_).catalog(), txn_->open());
      }
      return CursorState::empty();
    }
    Status st = ddl->kind == "create_table" ? ddl_->run_create_table(text) : ddl_->run_ddl_passthrough(text);
    if (!st) return std::unexpected(st.error());
    return CursorState::empty();
  }
  return run_write(*stmt, std::move(params), std::move(named));
}

Result<CursorState> Connection::run_write(const ast::Stmt& stmt, std::vector<Value> params,
                                          std::optional<NamedParams> named) {
  const std::string& table = table_of(stmt);
  // Writes of rows change neither catalog nor roots: a const view keeps the
  // table's facts.
  const Schema& schema = *schema_;
  const Schema::TableFacts& facts = schema.table_facts(table);
  tables_->drop_range_ordered(table);
  handover_->reclaim_published(table);
  exec::LentIndexes lent = tables_->lend_for_write(table, facts.index_columns, facts.key_columns,
                                                   stmt.as<ast::InsertStmt>() != nullptr);
  // A range in an UPDATE or DELETE takes the ordered index as a SELECT's does.
  const std::optional<ast::Expr>* where = nullptr;
  if (const auto* s = stmt.as<ast::UpdateStmt>()) where = &s->where_clause;
  if (const auto* s = stmt.as<ast::DeleteStmt>()) where = &s->where_clause;
  if (where && *where) {
    if (auto column = range_ordered_column(*schema_, *tables_, table, exec::range_column(&**where)))
      lent.ordered = tables_->ordered_index(table, column);
  }

  exec::Params p{std::move(params), std::move(named)};
  meta::MetaTable& meta = schema_->meta();
  const catalog::Catalog& catalog = schema.catalog();
  const exec::Roots& roots = schema.roots();
  const bool in_transaction = txn_->open();
  Result<exec::WriteResult> result = [&] {
    if (const auto* s = stmt.as<ast::InsertStmt>()) {
      return exec::execute_insert(*s, *store_, meta, catalog, roots, std::move(p), in_transaction, lent);
    }
    if (const auto* s = stmt.as<ast::UpdateStmt>()) {
      return exec::execute_update(*s, *store_, meta, catalog, roots, std::move(p), in_transaction, lent);
    }
    return exec::execute_delete(*stmt.as<ast::DeleteStmt>(), *store_, meta, catalog, roots, std::move(p),
                                in_transaction, lent);
  }();
  if (!result) {
    if (in_transaction) txn_->mark_indexes_dirty();
    return std::unexpected(result.error());
  }
  if (result->rows > 0) tables_->bump_content_generation(table);
  return write_cursor(result->lastrowid, result->rows);
}

Result<CursorState> Connection::run_select(const ast::SelectStmt& stmt, std::string_view text,
                                           std::vector<Value> params, std::optional<NamedParams> named) {
  // Read through a const view: handing the catalog out for change would
  // count as a change and forget the table's facts.
  const Schema& schema = *schema_;
  auto planned = plan::plan_select(stmt, schema.catalog(), std::move(params), std::move(named));
  if (!planned) return std::unexpected(planned.error());
  const plan::SelectPlan& plan = *planned;
  const std::string& table = plan.table;
  if (read_only_) tables_->note_read(table);
  const Schema::TableFacts& facts = schema.table_facts(table);
  const std::vector<std::string>& cols = facts.index_columns;
  const exec::SelectNeeds needs = exec::select_needs(plan);

  // COUNT(*) memos, kept for tables with index columns.
  const bool memo_whole = needs.count_memo == exec::CountMemo::Whole && !cols.empty();
  const bool memo_where = needs.count_memo == exec::CountMemo::Where && !cols.empty();
  const bool memo = (memo_whole || memo_where) && !txn_->open();
  const std::string memo_sql = memo_where ? std::string(text) : std::string();
  std::optional<std::int64_t> before;
  if (memo) {
    if (auto g = schema_->col_generation(*store_, table)) before = *g;
  }
  if (before) {
    const std::optional<std::int64_t> hit =
        memo_whole ? tables_->memo_count(table, *before) : tables_->memo_where_count(table, memo_sql, *before);
    if (hit) {
      std::vector<std::vector<Value>> rows;
      rows.push_back({Value::integer(*hit)});
      return CursorState::from_rows({plan.aggregate_alias.value_or("COUNT(*)")}, std::move(rows));
    }
  }

  const std::optional<std::string> ordered_column =
      schema.catalog_ordered_index_column(table, needs.ordered_column);
  const std::optional<std::string> range_column =
      ordered_column ? std::nullopt : schema.catalog_ordered_index_column(table, needs.range_column);

  IdIndex& id_index = tables_->id_index(table);
  ColIndex* col_index = tables_->col_index(table, cols);
  OrderedColIndex* ordered_index = range_column ? tables_->range_ordered_index(table, *range_column)
                                                : tables_->ordered_index(table, ordered_column);
  KeyIndex* key_index = tables_->key_index(table, facts.key_columns);

  auto result = exec::execute_select(plan, *store_, schema.catalog(), schema.roots(), id_index, col_index,
                                     ordered_index, &tables_->asks(table), key_index);
  if (!result) return std::unexpected(result.error());

  if (before && !result->rows.empty() && !result->rows.front().empty() &&
      result->rows.front().front().second.tag() == Value::Tag::Integer) {
    auto after = schema_->col_generation(*store_, table);
    if (after && *after == *before) {
      const std::int64_t count = result->rows.front().front().second.as_integer();
      if (memo_whole) {
        tables_->remember_count(table, *before, count);
      } else {
        tables_->remember_where_count(table, memo_sql, *before, count);
      }
    }
  }
  if (read_only_ && !txn_->open()) handover_->maybe_publish_built_indexes(table);

  // Straight into the cursor's rows: no row list in between.
  CursorState out = CursorState::from_rows(std::move(result->names), {});
  out.rows.reserve(result->rows.size());
  for (exec::ResultRow& r : result->rows) {
    Row& row = out.rows.emplace_back(Row{{}, out.columns});
    row.values.reserve(r.size());
    for (auto& [name, value] : r) row.values.push_back(std::move(value));
  }
  return out;
}

}  // namespace vazizuvaruv::conn
