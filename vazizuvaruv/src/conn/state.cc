// Cursor states, the write-statement test and the connection's closing and
// state queries.
#include "conn/parts.h"

namespace vazizuvaruv::conn {

// ------------------------------------------------------------ results

CursorState CursorState::empty() {
  CursorState s;
  s.columns = std::make_shared<const std::vector<std::string>>();
  return s;
}

CursorState CursorState::from_rows(std::vector<std::string> names, std::vector<std::vector<Value>> rows) {
  CursorState s;
  s.columns = std::make_shared<const std::vector<std::string>>(std::move(names));
  s.rows.reserve(rows.size());
  for (auto& values : rows) s.rows.push_back(Row{std::move(values), s.columns});
  return s;
}

CursorState CursorState::query_only_report(bool flag) {
  std::vector<std::vector<Value>> rows;
  rows.push_back({Value::integer(flag ? 1 : 0)});
  return from_rows({"query_only"}, std::move(rows));
}

CursorState write_cursor(std::optional<std::int64_t> label, std::int64_t rows) {
  CursorState s = CursorState::empty();
  s.lastrowid = label;
  s.rowcount = rows;
  return s;
}

EngineError readonly_error() { return EngineError::operational("attempt to write a readonly database"); }

// ------------------------------------------------------- text helpers

bool is_write_sql(std::string_view upper) {
  // Every statement passes here: a read is told by its first letter.
  if (upper.empty() || std::string_view("IUDCA").find(upper.front()) == std::string_view::npos) return false;
  if (upper == "INSERT" || upper == "UPDATE" || upper == "DELETE") return true;
  for (std::string_view word : {"INSERT ", "UPDATE ", "DELETE ", "CREATE ", "ALTER ", "DROP "}) {
    if (upper.starts_with(word)) return true;
  }
  return false;
}

// --------------------------------------------------------- connection

Connection::~Connection() {
  // The file (and a writer's lock) goes first.
  store_.reset();
}

Status Connection::close(bool last_holder) {
  // The engine's rollback also empties the per-table indexes, which other
  // holders of this connection would otherwise keep.
  if (txn_->open()) (void)rollback();
  // A reader has nothing to flush, and the store's flush would try to open
  // a write transaction on it.
  if (!read_only_) {
    if (auto flushed = store_->flush(); !flushed) return std::unexpected(EngineError::from(flushed.error()));
  }
  if (last_holder) return unlock();
  return {};
}

Status Connection::unlock() {
  if (auto unlocked = store_->unlock(); !unlocked) return std::unexpected(EngineError::from(unlocked.error()));
  return {};
}

Status Connection::set_vec_label_hwm(std::string_view table, std::int64_t value) {
  // The mark is written in a write transaction of its own.
  if (read_only_) return std::unexpected(readonly_error());
  if (txn_->open()) return operational_error("cannot set a vec_label high-water mark within a transaction");
  return schema_->meta().set_vec_label_hwm(*store_, table, value);
}

Status Connection::persist_col_indexes() { return handover_->persist_col_indexes(); }
ExportedIndexes Connection::export_built_indexes() { return handover_->export_built_indexes(); }
void Connection::adopt_built_indexes(const ExportedIndexes& exported) { handover_->adopt_built_indexes(exported); }
Status Connection::publish_read_models() { return handover_->publish_read_models(); }

bool Connection::in_transaction() const { return txn_->open(); }
bool Connection::is_open() const { return store_->is_open(); }
bool Connection::col_index_ready(const std::string& table) const { return tables_->col_built(table); }
bool Connection::id_index_ready(const std::string& table) const { return tables_->id_built(table); }

}  // namespace vazizuvaruv::conn
