// The SQL front end on arbitrary text: lexer, statement parser, select
// planner and DDL interpretation. Statement texts and stored DDL histories
// come from outside, so any byte string must give a statement or an
// EngineError, and parsing the same text twice must give the same result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ast.h"
#include "catalog.h"
#include "lexer.h"
#include "parser.h"
#include "plan.h"

namespace vz = vazizuvaruv;
using ravezeveze::Value;

namespace {

// Aborting is what makes the fuzzer keep the input as a crash; a plain return would count as a
// pass.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sql_fuzz: %s\n", what.c_str());
  std::abort();
}

// Built on the first call and never freed, then shared by every later input. Callers get a const
// reference and must copy it before applying DDL.
const vz::catalog::Catalog& base_catalog() {
  static const vz::catalog::Catalog* c = [] {
    auto* c = new vz::catalog::Catalog;
    std::uint64_t root = 4;
    for (const char* sql : {
             "CREATE TABLE t (id TEXT PRIMARY KEY, a INTEGER, b REAL, c BLOB, d)",
             "CREATE TABLE memories (vec_label INTEGER PRIMARY KEY, body TEXT NOT NULL UNIQUE, "
             "created_at TEXT DEFAULT '2024-01-01')",
             "CREATE INDEX ix_t_a ON t (a)",
             "CREATE UNIQUE INDEX ix_m_body ON memories (body)",
         }) {
      // A base statement that fails to parse or apply stops the run at once, because later inputs
      // would otherwise be planned against a partial schema.
      auto stmt = vz::parser::parse(sql);
      if (!stmt) fail(std::string("base schema: ") + sql);
      if (!c->apply_ddl(*stmt)) fail(std::string("base schema apply: ") + sql);
    }
    // Root pages are handed out from 4 upward in the iteration order of the table map, not in the
    // order of the statements above.
    for (const auto& [name, cols] : c->tables) c->set_rootpage(name, root++);
    return c;
  }();
  return *c;
}

// Results are dropped on purpose: the calls only have to finish without crashing on whatever
// catalog the DDL left behind.
void inspect(const vz::catalog::Catalog& c) {
  (void)c.sqlite_master_rows();
  for (const auto& [name, cols] : c.tables) {
    (void)c.table_info(name);
    (void)c.unique_keysets(name);
    (void)c.indexed_columns(name);
    (void)c.index_list(name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);

  // These helpers take the raw text, so they run before the parse and also see input that is no
  // valid statement.
  if (auto tokens = vz::lexer::tokenize(sql))
    for (const auto& t : *tokens) (void)vz::lexer::token_value(t);
  (void)vz::lexer::split_white(sql);
  (void)vz::catalog::Catalog::parse_create_index(sql);
  (void)vz::catalog::rewrite_ddl_table_name(sql, "t", "renamed");
  (void)vz::catalog::affinity_for(sql);

  auto stmt = vz::parser::parse(sql);
  auto again = vz::parser::parse(sql);
  // Agreement on success comes first, since the code below reads the error or the value of both
  // results after testing only one.
  if (stmt.has_value() != again.has_value()) fail("parse is not deterministic");
  if (!stmt) {
    if (stmt.error().message() != again.error().message()) fail("parse error is not deterministic");
    return 0;
  }
  std::string dump = vz::ast::debug_string(*stmt);
  if (dump != vz::ast::debug_string(*again)) fail("parse tree is not deterministic");
  vz::ast::Stmt copy = *stmt;  // copies and destroys the whole tree
  if (vz::ast::debug_string(copy) != dump) fail("copied tree differs");

  const auto& base = base_catalog();
  // Planned once with no parameters and once with three positional values plus a named one; a
  // refusal is as acceptable as a plan.
  if (const auto* select = stmt->as<vz::ast::SelectStmt>()) {
    (void)vz::plan::plan_select(*select, base, {}, std::nullopt);
    (void)vz::plan::plan_select(*select, base, {Value::integer(1), Value::text("x"), Value::null()},
                                vz::plan::NamedParams{{"a", Value::real(1.5)}});
  }
  if (stmt->as<vz::ast::DdlStmt>()) {
    for (auto mode : {vz::catalog::DdlMode::Execute, vz::catalog::DdlMode::Replay}) {
      // Each mode starts from its own copy, so Replay does not see what Execute changed and the
      // shared base stays the same for the next input.
      vz::catalog::Catalog c = base;
      if (c.apply_ddl(*stmt, mode)) inspect(c);
    }
  }
  return 0;
}
