// DDL statements: CREATE TABLE, CREATE [UNIQUE] INDEX, ALTER TABLE and DROP
// TABLE, applied to the catalog and recorded in the meta table's history.
//
// Crash safety and reopen. A statement is interpreted on a copy of the
// catalog; its history row (and, for a rename, the new table's root row, and
// the write generations it advances) is written in one write transaction,
// or into the open one; only then does the copy replace the catalog. A
// failure therefore leaves memory as the file is, and every schema change
// in memory is one the next open replays.
//
// The tables a statement drops or renames are read off the difference
// between the catalog before and after it, so they are exactly the names
// the catalog's own reading of the statement chose (a quoted, bracketed or
// oddly spaced name cannot leave a stale root behind).
#include <algorithm>
#include <set>

#include "conn/ddl_stmt.h"

#include "lexer.h"
#include "parser.h"

namespace vazizuvaruv::conn {

namespace {

std::set<std::string> table_names(const catalog::Catalog& c) {
  std::set<std::string> out;
  for (const auto& [name, cols] : c.tables) out.insert(name);
  return out;
}

std::vector<std::string> column_names_of(const catalog::Catalog::Columns& cols) {
  std::vector<std::string> out;
  for (const catalog::ColumnMeta& c : cols) out.push_back(c.name);
  return out;
}

// Tables present before and after whose column lists differ.
std::vector<std::string> reshaped_tables(const catalog::Catalog& before, const catalog::Catalog& after) {
  std::vector<std::string> out;
  for (const auto& [name, cols] : before.tables) {
    auto now = after.get(name);
    if (now && column_names_of(**now) != column_names_of(cols)) out.push_back(name);
  }
  return out;
}

// The tables whose write generation a statement from `before` to `after`
// advances, so that nothing stamped with a generation a name had before can
// pass for the table it names after. Writes advance a generation only while
// the table has declared index columns, and a name's generation outlives its
// table, so:
// - a table that loses them (dropped, or renamed away) moves on, and a table
//   made later under its name starts past everything stamped under it;
// - a table whose stored rows are rewritten (`rewrites_rows`: DROP COLUMN)
//   moves on;
// - a table that gains them (its first CREATE INDEX, or renamed in) moves
//   on when its name's generation was ever written: a file whose drops did
//   not move generations on may hold indexes stamped with it by another table.
Result<std::vector<std::string>> generations_to_advance(meta::MetaTable& meta, ravezeveze::Store& store,
                                                        const catalog::Catalog& before,
                                                        const catalog::Catalog& after, bool rewrites_rows) {
  std::vector<std::string> out;
  const std::vector<std::string> reshaped = rewrites_rows ? reshaped_tables(before, after) : std::vector<std::string>();
  for (const auto& [name, cols] : before.tables) {
    if (Schema::col_index_columns(before, name).empty()) continue;
    if (!after.get(name) || std::ranges::find(reshaped, name) != reshaped.end()) out.push_back(name);
  }
  for (const auto& [name, cols] : after.tables) {
    if (Schema::col_index_columns(after, name).empty()) continue;
    if (before.get(name) && !Schema::col_index_columns(before, name).empty()) continue;
    if (auto g = meta.col_generation(store, name); !g) return std::unexpected(g.error());
    if (meta.colgen_row_keys.contains(name)) out.push_back(name);
  }
  return out;
}

// The statement from its first token on. The history keeps DDL texts and
// tells destructive ones by their first words, so a leading comment must
// not hide a DROP (replay would then drop repeated CREATE texts as copies).
std::string_view from_first_token(std::string_view text) {
  while (true) {
    text = lexer::trim_white(text);
    if (!text.starts_with("--")) return text;
    const auto nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
}

}  // namespace

template <class F>
Status DdlStatements::in_write_scope(F&& body) {
  if (txn_.open()) return body();
  if (auto b = store_.begin_write(); !b) return std::unexpected(EngineError::from(b.error()));
  Status st = body();
  if (st) {
    if (auto c = store_.commit(); !c) st = std::unexpected(EngineError::from(c.error()));
  }
  if (!st) (void)store_.rollback();
  return st;
}

Status DdlStatements::run_create_table(std::string_view text) {
  text = from_first_token(text);
  // DDL writes the meta table through its own rows: held generations first.
  if (auto st = schema_.meta().flush_held_col_generations(store_); !st) return st;
  // Changes the catalog and the roots only once the table is recorded.
  auto root =
      meta::MetaTable::create_table_scoped(store_, schema_.catalog(), schema_.roots(), text, txn_.open());
  if (!root) return std::unexpected(root.error());
  return {};
}

Status DdlStatements::run_ddl_passthrough(std::string_view text) {
  text = from_first_token(text);
  if (auto st = schema_.meta().flush_held_col_generations(store_); !st) return st;
  auto stmt = parser::parse(text);
  if (!stmt) return std::unexpected(stmt.error());
  const auto* ddl = stmt->as<ast::DdlStmt>();
  if (!ddl) return operational_error("expected a DDL statement, got: " + quote_diag(text));
  // "CREATE UNIQUE INDEXX ..." matches an index prefix but is read as a
  // table; it must get its tree like any other table.
  if (ddl->kind == "create_table") return run_create_table(text);
  if (ddl->kind == "pragma") return {};

  if (ddl->kind == "create_index") {
    auto decl = catalog::Catalog::parse_create_index(text);
    if (!decl) return std::unexpected(decl.error());
    if (schema_.catalog().has_index(decl->table, decl->name)) {
      if (decl->if_not_exists) return {};
      return operational_error("index " + decl->name + " already exists");
    }
  }

  catalog::Catalog& catalog = schema_.catalog();
  exec::Roots& roots = schema_.roots();
  catalog::Catalog next = catalog;
  if (auto st = next.apply_ddl(*stmt); !st) return st;
  const bool drops_column = ddl->kind == "alter_drop_column";

  std::vector<std::string> removed, added;
  const std::set<std::string> before = table_names(catalog), after = table_names(next);
  std::ranges::set_difference(before, after, std::back_inserter(removed));
  std::ranges::set_difference(after, before, std::back_inserter(added));
  std::optional<std::pair<std::string, std::uint32_t>> renamed;  // new name, root page
  if (removed.size() == 1 && added.size() == 1) {
    if (auto r = roots.find(removed[0]); r != roots.end()) renamed.emplace(added[0], r->second);
  }

  meta::MetaTable& meta = schema_.meta();
  auto advanced = generations_to_advance(meta, store_, catalog, next, drops_column);
  if (!advanced) return std::unexpected(advanced.error());
  // A failed write scope of its own leaves the file as it was; so must the
  // generations it advanced in the meta table's caches.
  std::optional<meta::MetaTable> meta_before;
  if (!txn_.open() && !advanced->empty()) meta_before = meta;
  auto st = in_write_scope([&]() -> Status {
    for (const std::string& name : *advanced)
      if (auto g = meta.bump_col_generation(store_, name); !g) return std::unexpected(g.error());
    if (drops_column) {
      // Stored rows lose the column in the same transaction as the history row.
      catalog::Catalog scratch = catalog;
      return meta::MetaTable::drop_column_scoped(store_, scratch, roots, text, true);
    }
    if (auto r = meta::MetaTable::record_ddl(store_, text, true); !r) return r;
    if (renamed) return meta::MetaTable::record_root(store_, renamed->first, renamed->second, true);
    return {};
  });
  if (!st) {
    if (meta_before) meta = std::move(*meta_before);
    return st;
  }

  // Recorded: memory follows. ADD COLUMN rewrites no stored row, and the
  // rows read the new column as NULL, as every index already listed a
  // declared column the table lacked: the indexes stay exact.
  const bool adds_column = ddl->kind == "alter_add_column";
  const std::vector<std::string> reshaped = reshaped_tables(catalog, next);
  std::vector<std::string> touched = adds_column || drops_column ? std::vector<std::string>() : reshaped;
  std::vector<std::pair<std::string, std::vector<std::string>>> dropped_columns;
  if (drops_column) {
    for (const std::string& name : reshaped) {
      std::vector<std::string> gone = column_names_of(**catalog.get(name));
      const std::vector<std::string> kept = column_names_of(**next.get(name));
      std::erase_if(gone, [&](const std::string& c) { return std::ranges::find(kept, c) != kept.end(); });
      dropped_columns.emplace_back(name, std::move(gone));
    }
  }
  catalog = std::move(next);
  // A column index serves the columns declared when it was made; these
  // statements used to make it again, over the columns declared now.
  auto keep_indexes_of = [&](const std::string& name) {
    tables_.drop_col_index_unless_over(name, Schema::col_index_columns(catalog, name));
  };
  if (adds_column) {
    tables_.drop_counts();
    for (const std::string& name : reshaped) keep_indexes_of(name);
  }
  for (const std::string& name : removed) {
    roots.erase(name);
    if (!renamed) touched.push_back(name);
  }
  if (renamed) {
    roots[renamed->first] = renamed->second;
    catalog.set_rootpage(renamed->first, renamed->second);
    // The same tree under the same columns: its indexes still name its rows.
    tables_.rename(removed[0], renamed->first);
    keep_indexes_of(renamed->first);
  }
  // Indexes and counts of a table whose rows or columns moved answer for
  // the old shape; they are rebuilt on next use.
  for (const std::string& name : touched) tables_.forget(name);
  // DROP COLUMN keeps every row's rowid and its other values.
  for (const auto& [name, gone] : dropped_columns) tables_.keep_through_column_drop(name, gone);
  return {};
}

}  // namespace vazizuvaruv::conn
