/*
 * Checks how plan_select turns a parsed SELECT into a plan: which source it picks, when it fails,
 * and what the plan holds itself or borrows. The tests parse SQL through select_of and plan it
 * against a catalog that is either empty or holds one users table. A statement must outlive its
 * plan wherever clauses are read, since the plan points into the statement's tree.
 */
#include <gtest/gtest.h>

#include "parser.h"
#include "plan.h"

namespace vazizuvaruv::plan {
namespace {

using ravezeveze::Value;

catalog::Catalog users_catalog() {
  catalog::Catalog c;
  EXPECT_TRUE(c.apply_ddl(*parser::parse("CREATE TABLE users (id, name)")));
  return c;
}

// Returns the statement by value, so it stays valid after the parse result s is destroyed.
ast::SelectStmt select_of(const char* sql) {
  auto s = parser::parse(sql);
  EXPECT_TRUE(s) << sql;
  return *s->as<ast::SelectStmt>();
}

TEST(Plan, Sources) {
  // With no tables here, a plan can only come from recognising the name itself, in either letter
  // case.
  const catalog::Catalog empty;
  struct Case {
    const char* sql;
    SelectSource want;
  } cases[] = {
      {"SELECT * FROM DBSTAT", SelectSource::Dbstat},
      {"select * from DbStat", SelectSource::Dbstat},
      {"SELECT * FROM SQLITE_SCHEMA", SelectSource::Schema},
      {"SELECT name FROM sqlite_master WHERE type = 'table'", SelectSource::Schema},
  };
  for (const Case& k : cases) {
    // The temporary statement dies with this line, so only source is read from the plan below.
    auto p = plan_select(select_of(k.sql), empty, {}, std::nullopt);
    ASSERT_TRUE(p) << k.sql;
    EXPECT_EQ(p->source, k.want) << k.sql;
  }
  // Six other letters go to the catalog.
  auto p = plan_select(select_of("SELECT * FROM dbstar"), empty, {}, std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "catalog: unknown table \"dbstar\"");
}

TEST(Plan, TableMustExistExactly) {
  const catalog::Catalog c = users_catalog();
  // Table lookup is case-sensitive, unlike DBSTAT above: "Users" does not find users.
  auto missing = plan_select(select_of("SELECT * FROM Users"), c, {Value::integer(1)}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Operational);
  EXPECT_EQ(missing.error().text(), "catalog: unknown table \"Users\"");
  auto p = plan_select(select_of("SELECT * FROM users"), c, {}, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source, SelectSource::Table);
}

TEST(Plan, CopiesClausesAndTakesParams) {
  const catalog::Catalog c = users_catalog();
  const ast::SelectStmt stmt = select_of(
      "SELECT id AS i, 'x' FROM users WHERE name = ? AND id IN (:a, 2) ORDER BY datetime(id) DESC, name "
      "LIMIT ? OFFSET 3");
  const std::string before = ast::debug_string(ast::Stmt{stmt});
  NamedParams named{{"a", Value::text("k")}};
  auto p1 = plan_select(stmt, c, {Value::text("bob"), Value::integer(5)}, named);
  // One value for two ? marks, and no value for :a, still plans; the counts are not checked here.
  auto p2 = plan_select(stmt, c, {Value::text("amy")}, std::nullopt);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(ast::debug_string(ast::Stmt{stmt}), before);
  EXPECT_EQ(p1->params.size(), 2u);
  EXPECT_EQ(p1->params[0].as_text(), "bob");
  EXPECT_EQ(p2->params[0].as_text(), "amy");
  ASSERT_TRUE(p1->named_params);
  EXPECT_EQ(p1->named_params->at("a").as_text(), "k");
  EXPECT_FALSE(p2->named_params);
  EXPECT_TRUE(p1->limit_is_param);
  EXPECT_EQ(p1->offset, 3);
  ASSERT_EQ(p1->exprs.size(), 2u);
  // The unaliased literal 'x' is named by its text.
  EXPECT_EQ(p1->exprs[1].name, "x");
  ASSERT_TRUE(p1->order_by && p1->order_by_2);
  EXPECT_TRUE(p1->order_by->as_datetime && p1->order_by->descending);
  EXPECT_EQ(p1->order_by_2->column, "name");
  ASSERT_TRUE(p1->where_clause);
  EXPECT_EQ(ast::debug_string(*p1->where_clause), "(AND (= name ?) (IN id :a 2))");
  // The plan lends the statement's tree rather than copying it.
  EXPECT_EQ(p1->where_clause, &*stmt.where_clause);
  EXPECT_EQ(p1->exprs.data(), stmt.exprs.data());
}

}  // namespace
}  // namespace vazizuvaruv::plan
