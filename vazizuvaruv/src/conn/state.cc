// The engine connection record: cursor states, the parse cache, declared
// index columns, content generations and the per-table state resets.
#include <functional>

#include "hash.h"
#include "vazizuvaruv/conn.h"
#include "vazizuvaruv/lexer.h"
#include "vazizuvaruv/parser.h"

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
  if (upper == "INSERT" || upper == "UPDATE" || upper == "DELETE") return true;
  for (std::string_view word : {"INSERT ", "UPDATE ", "DELETE ", "CREATE ", "ALTER ", "DROP "}) {
    if (upper.starts_with(word)) return true;
  }
  return false;
}

// --------------------------------------------------------- connection

std::size_t Connection::WhereCountKeyHash::operator()(const WhereCountKey& k) const {
  return hash_combine(std::hash<std::string>{}(k.table), std::hash<std::string>{}(k.sql));
}

Connection::~Connection() {
  // The file (and a writer's lock) goes first, as the record lists it.
  store.reset();
}

Result<ast::Stmt> Connection::parse_cached(std::string_view text) {
  const std::string key(text);
  if (auto hit = parse_cache.find(key); hit != parse_cache.end()) return hit->second;
  auto stmt = parser::parse(text);
  if (!stmt) return stmt;
  if (parse_cache.size() >= kParseCacheLimit) parse_cache.clear();
  parse_cache.emplace(key, *stmt);
  return stmt;
}

std::vector<std::string> Connection::catalog_col_index_columns(std::string_view table) const {
  std::vector<std::string> out;
  for (const auto& [column, partial_only] : catalog.indexed_columns(table)) {
    if (!partial_only || column == "embedding_pending") out.push_back(column);
  }
  return out;
}

std::optional<std::string> Connection::catalog_ordered_index_column(std::string_view table,
                                                                    const std::optional<std::string>& wanted) const {
  if (!wanted) return std::nullopt;
  for (const auto& [column, partial_only] : catalog.indexed_columns(table)) {
    if (column == *wanted && !partial_only) return column;
  }
  return std::nullopt;
}

void Connection::bump_content_generation(std::string_view table) {
  ++content_generations[std::string(table)];
}

std::uint64_t Connection::content_generation(std::string_view table) const {
  auto it = content_generations.find(std::string(table));
  return it == content_generations.end() ? 0 : it->second;
}

void Connection::reset_table_state() {
  id_indexes.clear();
  conflict_indexes.clear();
  col_indexes.clear();
  ordered_indexes.clear();
  count_memo.clear();
  where_count_memo.clear();
}

void Connection::forget_table_state(std::string_view table) {
  const std::string name(table);
  id_indexes.erase(name);
  conflict_indexes.erase(name);
  col_indexes.erase(name);
  ordered_indexes.erase(name);
  count_memo.erase(name);
  std::erase_if(where_count_memo, [&](const auto& entry) { return entry.first.table == name; });
}

}  // namespace vazizuvaruv::conn
