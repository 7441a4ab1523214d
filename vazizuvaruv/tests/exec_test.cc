// The executor pieces the SQL case files cannot reach: expression trees too
// deep to recurse over, the id index naming a row the tree lost, damaged
// leaf chains, LIKE over invalid UTF-8 and the binder's text sets.
#include <gtest/gtest.h>

#include "test_dir.h"

#include <bit>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include <unistd.h>

// The storage internals (ravezeveze_testing): the cycle test damages a leaf.
#include "base/ascii.h"
#include "btree/cursor.h"
#include "exec/binder.h"
#include "exec/exec.h"
#include "exec/select_parts.h"
#include "parser.h"
#include "store_access.h"

namespace vazizuvaruv {
namespace {

using ast::Expr;
using ast::ExprBox;

Expr col(std::string name) { return Expr(Expr::Column{std::move(name)}); }
Expr lit(Value v) { return Expr(Expr::Literal{std::move(v)}); }
Expr bin(std::string op, Expr l, Expr r) { return Expr(Expr::Binary{std::move(op), ExprBox(std::move(l)), ExprBox(std::move(r))}); }

// c = 0 OP c = 1 OP ... OP c = n-1, left-deep as the parser builds it.
Expr chain(const std::string& op, int n, bool with_params = false) {
  auto term = [&](int i) { return bin("=", col("c"), with_params ? Expr(Expr::Param{}) : lit(Value::integer(i))); };
  Expr e = term(0);
  for (int i = 1; i < n; ++i) e = bin(op, std::move(e), term(i));
  return e;
}

constexpr int kDeep = 100000;

TEST(DeepExpressions, EvaluateBindAndWalkWithoutRecursion) {
  const Expr ors = chain("OR", kDeep, true);
  std::vector<Value> params;
  for (int i = 0; i < kDeep; ++i) params.push_back(Value::integer(i));
  Binder binder(params, std::nullopt);
  auto bound = binder.bind(ors);
  ASSERT_TRUE(bound);
  EXPECT_EQ(binder.remaining(), 0u);

  const Row hit = Row::from_pairs({{"c", Value::integer(kDeep - 1)}});
  const Row miss = Row::from_pairs({{"c", Value::integer(-5)}});
  EXPECT_TRUE(eval_predicate(*bound, hit));
  EXPECT_FALSE(eval_predicate(*bound, miss));
  EXPECT_EQ(eval_expr(*bound, Row()).truth(), Truth::Unknown);

  ColIndex index({"c"});
  auto probes = exec::indexed_in_columns(&*bound, index);
  ASSERT_TRUE(probes);
  EXPECT_EQ(probes->size(), static_cast<std::size_t>(kDeep));
  EXPECT_EQ(probes->back().second.as_integer(), kDeep - 1);
  EXPECT_EQ(exec::predicate_columns(&*bound), exec::NameSet{"c"});

  const Expr ands = chain("AND", kDeep);
  EXPECT_FALSE(eval_predicate(ands, hit));
  probes = exec::indexed_in_columns(&ands, index);
  ASSERT_TRUE(probes);  // an AND is served by its left side
  EXPECT_EQ(probes->size(), 1u);
  EXPECT_FALSE(exec::strict_ordered_lower_bound(ands, "c"));
  EXPECT_FALSE(exec::ordered_walk_lower_bound(&ands, "c"));
}

TEST(DeepExpressions, BoundsOverLongConjunctions) {
  Expr e = bin(">", col("c"), lit(Value::text("a")));
  for (int i = 1; i < kDeep; ++i) e = bin("AND", std::move(e), bin(">=", col("c"), lit(Value::text(i == 7 ? "q" : "b"))));
  auto strict = exec::strict_ordered_lower_bound(e, "c");
  ASSERT_TRUE(strict && *strict);
  EXPECT_EQ(**strict, "q");
  auto walk = exec::ordered_walk_lower_bound(&e, "c");
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->key.cls, 2);
  EXPECT_EQ(std::get<std::string>(walk->key.key.v), "q");
  EXPECT_FALSE(walk->strict);
}

TEST(OrderedWalkLowerBound, Table) {
  struct Case {
    const char* where;
    std::optional<OrderKey> want;
    bool strict = false;  // the walk starts past the bound's own bucket
  };
  const Case cases[] = {
      {"c > 5", order_key(Value::integer(5)), true},
      {"c >= 2.5", order_key(Value::real(2.5))},
      {"c > '7'", order_key(Value::integer(7)), true},
      {"c > '7.5'", order_key(Value::real(7.5)), true},
      {"c > 'abc'", order_key(Value::text("abc")), true},
      {"c > 5 AND c >= 9 AND d = 1", order_key(Value::integer(9))},
      {"c >= 9 AND c > 9", order_key(Value::integer(9)), true},
      {"c > 9 AND c >= 9.0", order_key(Value::integer(9)), true},
      {"c > 'a' AND c > 5", order_key(Value::text("a")), true},
      {"c > NULL", std::nullopt},
      {"c > x'01'", std::nullopt},
      {"c < 5", std::nullopt},
      {"5 < c", std::nullopt},
      {"d > 5", std::nullopt},
      {"c > 5 OR c > 6", std::nullopt},
      {"(c > 5 OR d = 1) AND c > 3", order_key(Value::integer(3)), true},
  };
  for (const Case& c : cases) {
    auto stmt = parser::parse(std::string("SELECT * FROM t WHERE ") + c.where);
    ASSERT_TRUE(stmt) << c.where;
    const Expr& where = *stmt->as<ast::SelectStmt>()->where_clause;
    auto got = exec::ordered_walk_lower_bound(&where, "c");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.where;
    if (got) {
      EXPECT_TRUE(compare_order_keys(got->key, *c.want) == 0) << c.where;
      EXPECT_EQ(got->strict, c.strict) << c.where;
    }
  }
}

TEST(Recognisers, IdShapesAndColumnCollection) {
  auto where = [](const char* w) {
    auto stmt = parser::parse(std::string("SELECT * FROM t WHERE ") + w);
    EXPECT_TRUE(stmt) << w;
    return *stmt->as<ast::SelectStmt>()->where_clause;
  };
  for (const char* yes : {"id = 'a'", "'a' = id", "id == 'a'"}) {
    Expr e = where(yes);
    EXPECT_EQ(exec::extract_id_eq(&e), "a") << yes;
  }
  for (const char* no : {"id = 5", "ID = 'a'", "t.id = 'a'", "id = 'a' AND x = 1", "id > 'a'"}) {
    Expr e = where(no);
    EXPECT_FALSE(exec::extract_id_eq(&e)) << no;
  }
  Expr in = where("id IN ('a', 'b', 'a')");
  EXPECT_EQ(exec::extract_id_in(&in), (std::vector<std::string>{"a", "b", "a"}));
  for (const char* no : {"id IN ('a', 1)", "id NOT IN ('a')", "x IN ('a')"}) {
    Expr e = where(no);
    EXPECT_FALSE(exec::extract_id_in(&e)) << no;
  }
  Expr cols = where("COALESCE(a, 'x') = b AND t.c IS NULL");
  EXPECT_EQ(exec::predicate_columns(&cols), (exec::NameSet{"a", "b", "t.c", "c"}));
}

// Table t (id TEXT, kind TEXT, n INTEGER) in a catalog, and plans of
// statements over it; the statements outlive their plans.
class PlanOfT {
 public:
  PlanOfT() {
    auto ddl = parser::parse("CREATE TABLE t (id TEXT, kind TEXT, n INTEGER)");
    EXPECT_TRUE(ddl && catalog_.apply_ddl(*ddl));
  }
  // None when the text does not parse or plan.
  std::optional<plan::SelectPlan> plan(const char* sql, std::vector<Value> params) {
    auto stmt = parser::parse(sql);
    if (!stmt || !stmt->as<ast::SelectStmt>()) return std::nullopt;
    stmts_.push_back(std::make_unique<ast::Stmt>(std::move(*stmt)));
    auto plan = plan::plan_select(*stmts_.back()->as<ast::SelectStmt>(), catalog_, std::move(params), std::nullopt);
    if (!plan) return std::nullopt;
    return std::move(*plan);
  }

 private:
  catalog::Catalog catalog_;
  std::vector<std::unique_ptr<ast::Stmt>> stmts_;
};

// Each statement could be served by more than one path; the earlier path of
// the list must take it, with the ids, probes or top-k it needs.
TEST(AccessPathChoice, TheFirstPathWhoseConditionHoldsWins) {
  using exec::AccessPath;
  struct Case {
    const char* sql;
    std::vector<Value> params;
    const char* col_index;  // the column index's one column, or none
    const char* ordered;    // the ordered index's column, or none
    AccessPath want;
    const char* needs;  // ids, probes or top-k, as `got` is described below
  };
  const std::vector<Value> none;
  const Case cases[] = {
      {"SELECT COALESCE(n, 0) AS m FROM t WHERE id = 'a' LIMIT 1", none, "id", "n", AccessPath::ExpressionSelect, ""},
      {"SELECT kind, COUNT(*) FROM t WHERE id = 'a' GROUP BY kind LIMIT 1", none, "id", "n", AccessPath::GroupBy,
       ""},
      {"SELECT COUNT(*) FROM t WHERE id = 'a' LIMIT 1", none, "id", nullptr, AccessPath::CountStar, ""},
      {"SELECT COUNT(*) FROM t ORDER BY n LIMIT 1", none, nullptr, "n", AccessPath::AggregateOverScan, ""},
      {"SELECT MAX(n) FROM t WHERE id = 'a' LIMIT 1", none, "id", "n", AccessPath::MinMaxByIndex, ""},
      {"SELECT MIN(n) FROM t", none, nullptr, "kind", AccessPath::AggregateOverScan, ""},
      {"SELECT SUM(n) FROM t WHERE id IN ('a', 'b')", none, "id", nullptr, AccessPath::AggregateOverScan, ""},
      {"SELECT * FROM t WHERE id = 'a' LIMIT 1", none, "id", nullptr, AccessPath::IdEquality, "ids a"},
      {"SELECT * FROM t WHERE id = 'a'", none, "id", nullptr, AccessPath::ColumnIndex, "probes id='a'"},
      {"SELECT * FROM t WHERE id = 'a'", none, nullptr, nullptr, AccessPath::FullScan, ""},
      {"SELECT * FROM t WHERE id = 'a' LIMIT 0", none, nullptr, nullptr, AccessPath::LimitZero, ""},
      {"SELECT * FROM t WHERE id IN ('a', 'b', 'a')", none, "id", nullptr, AccessPath::IdInList, "ids a b a"},
      {"SELECT * FROM t WHERE kind = 'x' ORDER BY n DESC LIMIT 3", none, "kind", "n", AccessPath::ColumnIndex,
       "probes kind='x'"},
      {"SELECT * FROM t WHERE kind = 'x' LIMIT 0", none, "kind", nullptr, AccessPath::ColumnIndex, "probes kind='x'"},
      {"SELECT * FROM t ORDER BY n DESC LIMIT ?", {Value::integer(3)}, "kind", "n", AccessPath::OrderedTopK, "top 3"},
      {"SELECT * FROM t WHERE n > 'm' ORDER BY n DESC LIMIT 3", none, nullptr, "n", AccessPath::OrderedTopK,
       "top 3 from m"},
      // Top-k reads the index whatever the DATETIME; the walk does not.
      {"SELECT * FROM t ORDER BY datetime(n) DESC LIMIT 3", none, nullptr, "n", AccessPath::OrderedTopK, "top 3"},
      {"SELECT * FROM t ORDER BY datetime(n) LIMIT 3", none, nullptr, "n", AccessPath::FullScan, ""},
      {"SELECT * FROM t ORDER BY n DESC LIMIT 3 OFFSET 1", none, nullptr, "n", AccessPath::OrderedWalk, ""},
      {"SELECT * FROM t ORDER BY n LIMIT 3", none, nullptr, "n", AccessPath::OrderedWalk, ""},
      {"SELECT * FROM t ORDER BY n LIMIT 0", none, nullptr, "n", AccessPath::LimitZero, ""},
      // A second key: whole buckets of the first, then sorted by both.
      {"SELECT * FROM t ORDER BY n DESC, kind LIMIT 3", none, nullptr, "n", AccessPath::OrderedWalk, ""},
      {"SELECT * FROM t ORDER BY n LIMIT 3", none, nullptr, "kind", AccessPath::FullScan, ""},
      {"SELECT * FROM t", none, "kind", "n", AccessPath::FullScan, ""},
  };
  PlanOfT t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto plan = t.plan(c.sql, c.params);
    ASSERT_TRUE(plan);
    auto bound = exec::bind_statement(*plan, true);
    ASSERT_TRUE(bound);
    std::optional<ColIndex> col_index;
    std::optional<OrderedColIndex> ordered;
    if (c.col_index) col_index.emplace(std::vector<std::string>{c.col_index});
    if (c.ordered) ordered.emplace(c.ordered);
    const exec::PathChoice got =
        exec::choose_access_path(*plan, *bound, col_index ? &*col_index : nullptr, ordered ? &*ordered : nullptr);
    EXPECT_EQ(static_cast<int>(got.path), static_cast<int>(c.want));
    std::string needs;
    if (!got.ids.empty()) needs = "ids";
    for (const std::string& id : got.ids) needs += " " + id;
    if (!got.probes.empty()) needs = "probes";
    for (const auto& [column, value] : got.probes) needs += " " + column + "=" + ast::debug_value(value);
    if (got.path == AccessPath::OrderedTopK)
      needs = "top " + std::to_string(got.top_k.k) + (got.top_k.bound ? " from " + *got.top_k.bound : "");
    EXPECT_EQ(needs, c.needs);
  }
}

// What the connection settles from the plan before the statement runs.
TEST(AccessPathChoice, CountMemoShapeAndWantedOrderedColumn) {
  using exec::CountMemo;
  struct Case {
    const char* sql;
    std::vector<Value> params;
    CountMemo memo;
    std::optional<std::string> ordered;
  };
  const std::vector<Value> none;
  const Case cases[] = {
      {"SELECT COUNT(*) FROM t", none, CountMemo::Whole, std::nullopt},
      {"SELECT COUNT(*) AS c FROM t WHERE kind = 'x'", none, CountMemo::Where, std::nullopt},
      // A parameter's value is not in the text the memo is keyed by.
      {"SELECT COUNT(*) FROM t WHERE kind = ?", {Value::text("x")}, CountMemo::None, std::nullopt},
      // LIMIT and OFFSET can leave the one row out.
      {"SELECT COUNT(*) FROM t LIMIT 0", none, CountMemo::None, std::nullopt},
      {"SELECT COUNT(*) FROM t LIMIT 5 OFFSET ?", {Value::integer(1)}, CountMemo::None, std::nullopt},
      {"SELECT COUNT(*) FROM t ORDER BY n", none, CountMemo::None, std::nullopt},
      {"SELECT kind, COUNT(*) FROM t GROUP BY kind", none, CountMemo::None, std::nullopt},
      {"SELECT COUNT(*) FROM sqlite_master", none, CountMemo::None, std::nullopt},
      {"SELECT * FROM t ORDER BY n LIMIT ?", {Value::integer(2)}, CountMemo::None, "n"},
      {"SELECT * FROM t ORDER BY n", none, CountMemo::None, std::nullopt},
      {"SELECT MAX(n) FROM t", none, CountMemo::None, "n"},
      {"SELECT MAX(n) FROM t ORDER BY kind LIMIT 1", none, CountMemo::None, "kind"},
  };
  PlanOfT t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto plan = t.plan(c.sql, c.params);
    ASSERT_TRUE(plan);
    const exec::SelectNeeds got = exec::select_needs(*plan);
    EXPECT_EQ(static_cast<int>(got.count_memo), static_cast<int>(c.memo));
    EXPECT_EQ(got.ordered_column, c.ordered);
  }
}

TEST(Like, BytesFoldingAndInvalidUtf8) {
  struct Case {
    Value value;
    const char* pattern;
    Truth want;
  };
  const Case cases[] = {
      {Value::text("ABC"), "ab%", Truth::True},
      {Value::text("aÄc"), "a_c", Truth::False},
      {Value::text("aÄc"), "a__c", Truth::True},
      {Value::text("ÄB"), "äb", Truth::False},  // only ASCII folds
      {Value::text("mississippi"), "%iss%pi", Truth::True},
      {Value::text("mississippi"), "%iss%px", Truth::False},
      {Value::text("abc"), "%%%", Truth::True},
      {Value::text(""), "_", Truth::False},
      {Value::integer(-42), "-4_", Truth::True},
      {Value::real(0.5), "0.5", Truth::True},
      // ff is invalid: it reads as U+FFFD, three bytes.
      {Value::blob({'a', 0xff, 'c'}), "a___c", Truth::True},
      // e2 82 is a cut-off sequence: one U+FFFD for both bytes.
      {Value::blob({'a', 0xe2, 0x82, 'c'}), "a___c", Truth::True},
      {Value::blob({'a', 0xe2, 0x82, 0xac}), "a€", Truth::True},
      {Value::null(), "%", Truth::Unknown},
  };
  for (const Case& c : cases)
    EXPECT_EQ(like_match(c.value, Value::text(c.pattern)), c.want) << c.pattern;
  EXPECT_EQ(like_match(Value::text("a"), Value::null()), Truth::Unknown);
  EXPECT_EQ(like_match(Value::text("5"), Value::integer(5)), Truth::False);
}

// Patterns with and without '_' take different matchers: both must agree
// with the plain recursive reading of LIKE on every text and pattern.
TEST(Like, AgreesWithTheRecursiveDefinition) {
  std::function<bool(std::string_view, std::string_view)> reference = [&](std::string_view t, std::string_view p) {
    if (p.empty()) return t.empty();
    if (p[0] == '%') return reference(t, p.substr(1)) || (!t.empty() && reference(t.substr(1), p));
    if (t.empty()) return false;
    if (p[0] != '_' && base::ascii_lower(p[0]) != base::ascii_lower(t[0])) return false;
    return reference(t.substr(1), p.substr(1));
  };
  std::mt19937 rng(1217);
  auto draw = [&](const char* alphabet, std::size_t max_len) {
    std::string out(rng() % (max_len + 1), ' ');
    for (char& c : out) c = alphabet[rng() % std::strlen(alphabet)];
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string text = draw("abAB1.", 9);
    const std::string pattern = draw(i % 2 ? "abB1.%" : "aAb1%_", 7);
    const bool want = reference(text, pattern);
    ASSERT_EQ(like_match(Value::text(text), Value::text(pattern)), want ? Truth::True : Truth::False)
        << "'" << text << "' LIKE '" << pattern << "'";
  }
}

TEST(Binder, TextSetsAreBuiltFreshAfterBinding) {
  auto list_of = [](int n, bool last_param) {
    Expr::InList l{ExprBox(col("c")), {}, nullptr};
    for (int i = 0; i < n; ++i)
      l.items.emplace_back(last_param && i == n - 1 ? Expr(Expr::Param{}) : lit(Value::text("t" + std::to_string(i))));
    return Expr(std::move(l));
  };
  auto set_of = [](const Expr& e) { return e.as<Expr::InList>()->text_set; };
  Binder b1({}, std::nullopt);
  EXPECT_TRUE(set_of(*b1.bind(list_of(16, false))));
  EXPECT_FALSE(set_of(*b1.bind(list_of(15, false))));
  Binder b2({Value::integer(1)}, std::nullopt);
  EXPECT_FALSE(set_of(*b2.bind(list_of(16, true))));
  Binder b3({Value::text("z")}, std::nullopt);
  auto with_text = b3.bind(list_of(16, true));
  ASSERT_TRUE(set_of(*with_text));
  EXPECT_TRUE(set_of(*with_text)->contains("z"));
  // A set carried by the input is never reused.
  Expr carried = list_of(3, false);
  std::get<Expr::InList>(carried.node).text_set =
      std::make_shared<const std::unordered_set<std::string>>(std::unordered_set<std::string>{"x"});
  Binder b4({}, std::nullopt);
  EXPECT_FALSE(set_of(*b4.bind(carried)));
}

// Placeholders take their values in walk order, and a copy is the tree it
// copies, however many nodes wait their turn: few enough to be held in
// place, just as many, and more.
TEST(Binder, ValuesGoInWalkOrderPastTheInlineWorkList) {
  for (int n : {3, 15, 16, 17, 40}) {
    Expr::InList l{ExprBox(col("c")), {}, nullptr};
    std::vector<Value> params;
    std::string want = "(IN c";
    for (int i = 0; i < n; ++i) {
      l.items.emplace_back(Expr(Expr::Param{}));
      params.push_back(Value::integer(i));
      want += " " + std::to_string(i);
    }
    want += ")";
    // An OR chain over it: the walk holds every right operand while it goes
    // down the left.
    Expr e(std::move(l));
    for (int i = 0; i < n; ++i) {
      e = bin("OR", std::move(e), bin("=", col("d"), Expr(Expr::Param{})));
      params.push_back(Value::integer(100 + i));
      want = "(OR " + want + " (= d " + std::to_string(100 + i) + "))";
    }
    Binder binder(params, std::nullopt);
    auto bound = binder.bind(e);
    ASSERT_TRUE(bound) << n;
    EXPECT_EQ(binder.remaining(), 0u) << n;
    EXPECT_EQ(debug_string(*bound), want) << n;
    EXPECT_EQ(debug_string(Expr(*bound)), want) << n;
  }
}

// A plan's parameters are lent to each run's binder: every run binds the
// same values, and the plan keeps them.
TEST(Binder, LentValuesStayForTheNextRun) {
  const std::vector<Value> params{Value::text(std::string(40, 'p')), Value::integer(3)};
  const Expr where = Expr(Expr::Binary{"=", ExprBox(col("c")), ExprBox(Expr(Expr::Param{}))});
  for (int run = 0; run < 2; ++run) {
    Binder b = Binder::lending(params, nullptr);
    auto bound = b.bind(where);
    ASSERT_TRUE(bound);
    EXPECT_EQ(debug_string(*bound), "(= c '" + std::string(40, 'p') + "')") << run;
    EXPECT_EQ(*b.resolve_limit(std::nullopt, true), 3) << run;
    EXPECT_TRUE(b.check_surplus()) << run;
  }
  EXPECT_EQ(params[0].as_text(), std::string(40, 'p'));
}

// One projection serves rows of several layouts: a name is looked for
// again wherever the place it had in the row before holds another.
TEST(RowPipeline, ProjectionFollowsEachRowsLayout) {
  const std::vector<std::string> table{"a", "b"};
  const std::vector<std::string> select{"b", "rowid", "a"}, all{"*"};
  exec::Projection named(select, table), star(all, table);
  const Row rows[] = {
      Row::from_pairs({{"a", Value::integer(1)}, {"b", Value::integer(2)}, {"_rowkey", Value::integer(7)}}),
      Row::from_pairs({{"b", Value::integer(3)}, {"a", Value::integer(4)}, {"_rowkey", Value::integer(8)}}),
      Row::from_pairs({{"a", Value::integer(5)}}),
  };
  const std::vector<std::vector<std::string>> want_named{{"2", "7", "1"}, {"3", "8", "4"}, {"NULL", "NULL", "5"}};
  const std::vector<std::vector<std::string>> want_star{{"1", "2"}, {"4", "3"}, {"5", "NULL"}};
  auto texts = [](const exec::ResultRow& r) {
    std::vector<std::string> out;
    for (const auto& [name, v] : r) out.push_back(ast::debug_value(v));
    return out;
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(texts(named(rows[i])), want_named[i]) << i;
    EXPECT_EQ(texts(star(rows[i])), want_star[i]) << i;
  }
  EXPECT_EQ(named(rows[0])[1].first, "rowid");
}

// A database file in a fresh directory with one table t (id TEXT, n INTEGER).
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::fresh_test_dir("vazizuvaruv_exec_");
    auto store = ravezeveze::Store::open((dir_ / "t.db").string());
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    auto ddl = parser::parse("CREATE TABLE t (id TEXT, n INTEGER)");
    ASSERT_TRUE(ddl && catalog_.apply_ddl(*ddl));
    root_ = *store_->create_tree();
    roots_["t"] = root_;
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void put(std::int64_t rowid, const char* id, std::int64_t n) {
    ASSERT_TRUE(ravezeveze::Tree(*store_, root_).insert(
        rowid, ravezeveze::encode_record({Value::text(id), Value::integer(n)})));
  }
  Result<exec::SelectResult> select(const std::string& sql) {
    auto stmt = parser::parse(sql);
    EXPECT_TRUE(stmt) << sql;
    auto plan = plan::plan_select(*stmt->as<ast::SelectStmt>(), catalog_, {}, std::nullopt);
    EXPECT_TRUE(plan) << sql;
    return exec::execute_select(*plan, *store_, catalog_, roots_, id_index_, nullptr, nullptr);
  }

  std::filesystem::path dir_;
  std::unique_ptr<ravezeveze::Store> store_;
  catalog::Catalog catalog_;
  exec::Roots roots_;
  std::uint32_t root_ = 0;
  IdIndex id_index_;
};

TEST_F(ExecTest, IdIndexNamingALostRowFallsBackToTheFirstMatchByScan) {
  put(1, "a", 10);
  put(2, "b", 20);
  put(3, "a", 30);
  auto r = select("SELECT n FROM t WHERE id = 'a' LIMIT 1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0][0].second.as_integer(), 30);  // the index keeps the highest rowid
  // Row 3 goes away behind the index's back: the scan finds the lowest rowid.
  ASSERT_TRUE(ravezeveze::Tree(*store_, root_).remove(3));
  r = select("SELECT n FROM t WHERE id IN ('b', 'a') LIMIT 5");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[0][0].second.as_integer(), 20);
  EXPECT_EQ(r->rows[1][0].second.as_integer(), 10);
  r = select("SELECT n FROM t WHERE id = 'a' AND n > 10 LIMIT 1");
  ASSERT_TRUE(r);  // not an id equality: answered by the full scan
  EXPECT_TRUE(r->rows.empty());
}

TEST_F(ExecTest, EmptyTableAndUnknownTable) {
  for (const char* sql : {"SELECT * FROM t", "SELECT id AS k FROM t LIMIT 3", "SELECT COUNT(*) FROM t WHERE n > 1",
                          "SELECT * FROM t WHERE id = 'a' LIMIT 1", "SELECT n, COUNT(*) FROM t GROUP BY n"}) {
    auto r = select(sql);
    ASSERT_TRUE(r) << sql;
    EXPECT_EQ(r->rows.size(), std::string(sql).find("COUNT") != std::string::npos &&
                                      std::string(sql).find("GROUP") == std::string::npos
                                  ? 1u
                                  : 0u)
        << sql;
  }
  roots_.erase("t");
  auto r = select("SELECT * FROM t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "execute: unknown table \"t\"");
}

TEST_F(ExecTest, ScanStopsAtACycleInTheLeafChain) {
  // Enough rows for several leaves, then the last leaf points back to the first.
  std::string pad(400, 'x');
  ASSERT_TRUE(store_->begin_write());
  for (int i = 1; i <= 200; ++i)
    ASSERT_TRUE(ravezeveze::Tree(*store_, root_).insert(
        i, ravezeveze::encode_record({Value::text(pad), Value::integer(i)})));
  ASSERT_TRUE(store_->commit());
  ravezeveze::btree::Cursor cursor(ravezeveze::StoreAccess::pager(*store_), root_);
  const std::uint32_t first = *cursor.leftmost_leaf();
  std::uint32_t last = first;
  for (;;) {
    auto img = ravezeveze::StoreAccess::pager(*store_).read_page(last);
    ASSERT_TRUE(img);
    const std::uint32_t next = ravezeveze::btree::get_sibling(*img);
    if (next == 0) break;
    last = next;
  }
  ASSERT_NE(first, last);
  ASSERT_TRUE(store_->begin_write());
  ASSERT_TRUE(ravezeveze::btree::write_sibling(ravezeveze::StoreAccess::pager(*store_), last, first));
  ASSERT_TRUE(store_->commit());
  std::size_t seen = 0;
  Status s = exec::scan_cells_with(*store_, root_, [&](std::int64_t, ravezeveze::ByteView) -> Status {
    ++seen;
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Corruption);
  EXPECT_GT(seen, 200u);
}

TEST(ColumnSlots, AgreeWithLookupByName) {
  // Columns read by position answer exactly what lookups by name answer:
  // qualified names falling back to their last part, names the row lacks,
  // and every node kind that reads a column.
  const char* wheres[] = {
      "a > 1", "1 < a", "t.a = 2", "q.zz IS NULL", "zz = 1", "b = 'x' AND (a > 0 OR c IS NOT NULL)",
      "NOT a = 1", "a IN (1, 2, b)", "b IN ('x', 'y')", "COALESCE(c, a) = 3", "b LIKE 'X%'",
      "a = '2'", "b > 5", "datetime(a) IS NULL", "q.a >= 2",
  };
  const std::vector<std::string> names = {"a", "b", "c", "t.a", "_rowkey"};
  auto row_of = [&](std::vector<Value> values) {
    std::vector<std::pair<std::string, Value>> pairs;
    for (std::size_t i = 0; i < names.size(); ++i) pairs.emplace_back(names[i], std::move(values[i]));
    return Row::from_pairs(std::move(pairs));
  };
  const std::vector<Row> rows = {
      row_of({Value::integer(2), Value::text("x"), Value::null(), Value::integer(7), Value::integer(1)}),
      row_of({Value::real(3.0), Value::text("Xy"), Value::integer(3), Value::integer(2), Value::integer(2)}),
      row_of({Value::null(), Value::null(), Value::text("c"), Value::null(), Value::integer(3)}),
      row_of({Value::text("2"), Value::integer(9), Value::real(-0.5), Value::text("t"), Value::integer(4)}),
  };
  auto same = [](const Value& x, const Value& y) {
    return x.tag() == y.tag() && compare_values(x, y) == std::weak_ordering::equivalent;
  };
  for (const char* w : wheres) {
    auto stmt = parser::parse(std::string("SELECT * FROM t WHERE ") + w);
    ASSERT_TRUE(stmt) << w;
    const Expr& where = *stmt->as<ast::SelectStmt>()->where_clause;
    const ColumnSlots slots(where, rows.front());
    for (const Row& row : rows) {
      const EvalValue by_name = eval_expr(where, row), by_slot = eval_expr(where, row, &slots);
      EXPECT_EQ(by_name.truth(), by_slot.truth()) << w;
      EXPECT_TRUE(same(by_name.to_value(), by_slot.to_value())) << w;
    }
  }
  // Past a handful of columns the slots are searched by halving.
  const Expr ands = chain("AND", 1000), ors = chain("OR", 1000);
  const Row layout = Row::from_pairs({{"x", Value::null()}, {"c", Value::integer(999)}});
  const ColumnSlots and_slots(ands, layout), or_slots(ors, layout);
  EXPECT_FALSE(eval_predicate(ands, layout, &and_slots));
  EXPECT_TRUE(eval_predicate(ors, layout, &or_slots));
  EXPECT_FALSE(eval_predicate(ors, Row::from_pairs({{"x", Value::null()}, {"c", Value::integer(1000)}}), &or_slots));
}

TEST(Eval, ComparisonsOfCoalesceAndDatetimeAnswerAsTheStepByStepRoad) {
  // A comparison whose operands are columns, literals, COALESCE of them or
  // datetime(column) is answered at once; wrapped so that the short road
  // cannot take it (the same value, the same kind of node), it is evaluated
  // step by step. Both must agree on every operator and kind of value.
  const char* forms[][2] = {
      {"COALESCE(c, a)", "COALESCE(COALESCE(c, a), NULL)"},
      {"COALESCE(c, 'x')", "COALESCE(COALESCE(c, 'x'), NULL)"},
      {"COALESCE(c, 2.5)", "COALESCE(COALESCE(c, 2.5), NULL)"},
      {"COALESCE(NULL, NULL)", "COALESCE(COALESCE(NULL, NULL), NULL)"},
      {"datetime(b)", "datetime(COALESCE(b, NULL))"},
      {"datetime(c)", "datetime(COALESCE(c, NULL))"},
  };
  const char* others[] = {"a", "b", "3", "'3'", "2.5", "'2024-01-02 03:04:05'", "'2024-01-0%'", "NULL"};
  const char* ops[] = {"=", "!=", "<", "<=", ">", ">=", "LIKE", "NOT LIKE"};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Value> values = {Value::null(),       Value::integer(3),   Value::integer(-1),
                                     Value::real(2.5),    Value::real(nan),    Value::text("3"),
                                     Value::text("2.5"),  Value::text("x"),    Value::text("2024-01-02 03:04:05"),
                                     Value::text("2024-01-02"), Value::text("2024-01-02T03:04:05Z"),
                                     Value::blob({0x33})};
  auto same = [](const Value& x, const Value& y) {
    return x.tag() == y.tag() && compare_values(x, y) == std::weak_ordering::equivalent;
  };
  std::size_t compared = 0;
  for (const auto& form : forms)
    for (const char* other : others)
      for (const char* op : ops)
        for (const bool swap : {false, true}) {
          auto text = [&](const char* operand) {
            return swap ? std::string(other) + " " + op + " " + operand : std::string(operand) + " " + op + " " + other;
          };
          auto direct = parser::parse("SELECT * FROM t WHERE " + text(form[0]));
          auto stepwise = parser::parse("SELECT * FROM t WHERE " + text(form[1]));
          ASSERT_TRUE(direct && stepwise) << text(form[0]);
          const Expr& d = *direct->as<ast::SelectStmt>()->where_clause;
          const Expr& w = *stepwise->as<ast::SelectStmt>()->where_clause;
          for (const Value& a : values)
            for (const Value& b : values)
              for (const Value& c : {Value::null(), Value::integer(3), Value::text("2024-01-02 03:04:05")}) {
                const Row row = Row::from_pairs({{"a", a}, {"b", b}, {"c", c}});
                const EvalValue x = eval_expr(d, row), y = eval_expr(w, row);
                ASSERT_EQ(x.truth(), y.truth()) << text(form[0]);
                ASSERT_TRUE(same(x.to_value(), y.to_value())) << text(form[0]);
                ++compared;
              }
        }
  EXPECT_GT(compared, 100000u);
}

TEST(ScanFilter, JudgesFromPeekedBytesOnlyWhatEvaluationWouldGive) {
  // A row is judged from its peeked bytes (passed over, or counted without
  // decoding) only when loading it would have succeeded and WHERE evaluated
  // on it gives the same answer; random records, some cut short or with a
  // byte changed, against comparisons of every kind of operand and operator.
  const std::vector<std::string> columns = {"a", "b", "c", "t.a"};
  const char* wheres[] = {
      "a < 2.5", "2 > a", "a = 9007199254740993", "a > 9007199254740992.0", "c != 0.0", "a = 0.0",
      "b >= 'x'", "b < 'X' AND a > 1", "t.a <= 5", "q.a = 3", "a = '2'", "b > 5", "b == 'Xy'",
      "a > 1 AND b IS NULL", "a = 1 OR a = 2", "c <> 1 AND a < 100 AND b = 'x'", "a > b", "1 = 1",
      "a >= 0 AND c < 100000000000.5", "zz > 1", "rowid > 2", "b LIKE 'x%'", "b NOT LIKE '%Y'",
      "a LIKE '2%' AND c > 0", "'x' LIKE b", "b LIKE 'x' AND a IN (1, 2)",
      "COALESCE(a, 0) < 2.5", "COALESCE(a, 'x') = 'x'", "COALESCE(b, 'Xy') >= 'x'", "3 > COALESCE(c, 5)",
      "COALESCE(a, NULL) = 2", "COALESCE(a, 2) = '2'", "COALESCE(a, '2') = 2", "COALESCE(a, 1) = 1 AND b = 'x'",
      "COALESCE(a, b) = 2", "COALESCE(b, 2.5) > 1", "COALESCE(b, 'x') LIKE 'x%'", "COALESCE(t.a, 5) <= 5",
      // NOT before a comparison, and IN lists; `?` binds NaN, then 2, then -0.0.
      "NOT a = 2", "NOT b = 'x'", "NOT (a < 2.5)", "NOT (NOT a > 1)", "NOT 2 > a", "NOT a = '2'", "NOT b > 5",
      "NOT a = ?", "NOT b LIKE 'x%'", "NOT b NOT LIKE '%Y'", "NOT COALESCE(a, 0) < 2.5",
      "NOT COALESCE(a, NULL) = 2", "NOT (a > 1 AND b = 'x')", "NOT t.a <= 5", "NOT zz = 1", "NOT c != 0.0 AND b = 'x'",
      "a IN (1, 2.5, 7)", "a NOT IN (2, 0.0)", "b IN ('x', 'Xy')", "b NOT IN ('x', '')", "a IN ('2', 'x')",
      "a NOT IN (2, '2')", "a IN (1, NULL)", "a NOT IN (1, NULL)", "NOT a NOT IN (2)", "NOT b IN ('x')",
      "a IN (?, 1)", "a NOT IN (?, ?, ?)", "c NOT IN (0.0) AND a NOT IN (1)", "a IN (9007199254740992.0)",
      "t.a NOT IN (2)", "q.a IN (2)", "zz NOT IN (1)", "b NOT IN (2)", "a NOT IN ('x')", "a IN (b, 2)",
      "b IN ('a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'x')",
      "b NOT IN ('a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'Xy', '')",
      "b NOT IN ('a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 2)",
      // Integers at the ends of their range, on both sides of an integer.
      "a >= 9223372036854775807", "a < 9223372036854775807", "9223372036854775807 > b", "c = 1 AND a != 0",
      "b > '\xC3\xA9'", "b <= 'xxxxxxxxxxxxxxxxx'",
  };
  const Value pool[] = {Value::null(),     Value::integer(2),          Value::integer(-7),
                        Value::integer(0), Value::integer(1),          Value::integer((1LL << 53) + 1),
                        Value::real(-0.0), Value::real(2.5),           Value::real(std::nan("")),
                        Value::real(9007199254740992.0), Value::text("x"), Value::text("Xy"),
                        Value::text("2"),  Value::text(""),            Value::blob({0x78}),
                        Value::text(std::string(70, 'x')),  Value::integer(INT64_MAX),
                        Value::integer(INT64_MIN), Value::text("\xC3\xA9"), Value::text(std::string(17, 'x'))};
  std::mt19937_64 rng(11);
  std::vector<ravezeveze::Bytes> records;
  for (int i = 0; i < 3000; ++i) {
    std::vector<Value> values(1 + rng() % 6);  // some hold more than the table's columns
    for (Value& v : values) v = pool[rng() % std::size(pool)];
    ravezeveze::Bytes rec = ravezeveze::encode_record(values);
    if (rng() % 4 == 0) rec[rng() % rec.size()] = static_cast<std::uint8_t>(rng());
    else if (rng() % 4 == 0) rec.resize(rng() % rec.size());
    records.push_back(std::move(rec));
  }
  std::size_t passed_over = 0, judged_true = 0, failed_loads = 0;
  for (const char* w : wheres) {
    auto stmt = parser::parse(std::string("SELECT * FROM t WHERE ") + w);
    ASSERT_TRUE(stmt) << w;
    // Bound as a statement is: long text lists carry their sets.
    auto bound = Binder({Value::real(std::nan("")), Value::integer(2), Value::real(-0.0)}, std::nullopt)
                     .bind(*stmt->as<ast::SelectStmt>()->where_clause);
    ASSERT_TRUE(bound) << w;
    const Expr& where = *bound;
    // WHERE's columns decoded, or every column the record holds (a SELECT *).
    for (const bool whole : {false, true}) {
      exec::ScanRow scan(columns, whole ? std::nullopt
                                        : std::optional(exec::wanted_mask(columns, exec::predicate_columns(&where))));
      const exec::ScanFilter filter(&where, scan);
      for (const auto& rec : records) {
        const bool over = filter.rejects(scan, rec);
        const std::optional<bool> judged = filter.judges(scan, rec);
        const Status loaded = scan.load(1, rec);
        if (!loaded) ++failed_loads;
        EXPECT_EQ(over, judged == false) << w;
        if (!judged) continue;
        (*judged ? judged_true : passed_over) += 1;
        ASSERT_TRUE(loaded) << w << (whole ? " (whole rows)" : "");
        EXPECT_EQ(filter.passes(scan.row()), *judged) << w;
      }
    }
  }
  EXPECT_GT(passed_over, 10000u);
  EXPECT_GT(judged_true, 3000u);
  EXPECT_GT(failed_loads, 1000u);
}

TEST(ScanFilter, TextsMeetingNumbersAndOrsJudgeAsEvaluationDoes) {
  // Every kind a column holds against texts that read as numbers in some
  // ways and not others, numbers, and the operators either way round, alone
  // and inside OR and AND: what the peeked bytes decide must be what WHERE
  // evaluated on the decoded row gives. The plain forms must be decided for
  // every record of numbers, texts and NULLs: that is what keeps such scans
  // from decoding each row.
  const std::vector<std::string> columns = {"a", "b"};
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<Value> a_values = {
      Value::null(),       Value::integer(123),  Value::integer(100),     Value::integer(-5),
      Value::integer(0),   Value::integer(INT64_MAX), Value::real(123.0), Value::real(123.5),
      Value::real(100.0),  Value::real(-0.0),    Value::real(nan),        Value::real(inf),
      Value::text("123"),  Value::text(" 123"),  Value::text("123.0"),    Value::text("abc"),
      Value::text(""),     Value::text("1e2"),   Value::blob({0x31})};
  const std::vector<Value> b_values = {Value::null(), Value::text("x"), Value::text("y"), Value::integer(5)};
  const std::vector<Value> params = {
      Value::text("123"),  Value::text(" 123"), Value::text("123 "),  Value::text("123.0"), Value::text("1e2"),
      Value::text("0x7b"), Value::text("nan"),  Value::text("-inf"),  Value::text("-0"),    Value::text("+123"),
      Value::text(""),     Value::text("abc"),  Value::text("9223372036854775808"),         Value::text("100"),
      Value::integer(123), Value::integer(100), Value::real(123.0),   Value::real(1e2),     Value::real(nan),
      Value::real(-0.0)};
  struct Form {
    const char* where;  // `OP` stands for the operator, `?` for the parameter
    bool decisive;      // decided for every record without a blob
  };
  const Form forms[] = {
      {"a OP ?", true},
      {"? OP a", true},
      {"NOT a OP ?", true},
      {"COALESCE(a, 5) OP ?", false},
      {"a OP ? OR b = 'x'", true},
      {"b = 'x' OR ? OP a OR b = 5", true},
      {"(a OP ? AND b = 'x') OR b = 'y'", true},
      {"b != 'y' AND (a OP ? OR b = 'x')", true},
      {"a OP ? OR (b = 'x' AND NOT a = 0)", true},
      {"a OP ? OR b > a", false},
      {"NOT (a OP ? OR b = 'x')", false},
  };
  std::vector<ravezeveze::Bytes> records;
  for (const Value& a : a_values)
    for (const Value& b : b_values) records.push_back(ravezeveze::encode_record({a, b}));
  std::size_t judged = 0;
  for (const Form& form : forms)
    for (const char* op : {"=", "!=", "<", "<=", ">", ">="})
      for (const Value& param : params) {
        std::string text = form.where;
        text.replace(text.find("OP"), 2, op);
        auto stmt = parser::parse("SELECT * FROM t WHERE " + text);
        ASSERT_TRUE(stmt) << text;
        auto bound = Binder({param}, std::nullopt).bind(*stmt->as<ast::SelectStmt>()->where_clause);
        ASSERT_TRUE(bound) << text;
        const std::string what = text + " with " + ast::debug_value(param);
        for (const bool whole : {false, true}) {
          exec::ScanRow scan(columns, whole ? std::nullopt
                                            : std::optional(exec::wanted_mask(columns, exec::predicate_columns(&*bound))));
          const exec::ScanFilter filter(&*bound, scan);
          std::size_t undecided = 0;
          for (std::size_t r = 0; r < records.size(); ++r) {
            const std::optional<bool> got = filter.judges(scan, records[r]);
            ASSERT_TRUE(scan.load(1, records[r]));
            if (!got) {
              undecided += a_values[r / b_values.size()].tag() != Value::Tag::Blob;
              continue;
            }
            ++judged;
            ASSERT_EQ(*got, filter.passes(scan.row())) << what << " on record " << r;
          }
          EXPECT_TRUE(!form.decisive || undecided == 0) << what << ": " << undecided << " records left undecided";
        }
      }
  EXPECT_GT(judged, 100000u);
}

TEST(ScanFilter, DeepMixedAndOrBuildsAndJudges) {
  // Alternating AND and OR nest as deep as the tree goes: the filter follows
  // only its first levels and leaves the rest to evaluation.
  Expr e = bin("=", col("a"), lit(Value::integer(0)));
  for (int i = 1; i < kDeep; ++i)
    e = bin(i % 2 ? "OR" : "AND", bin("=", col("a"), lit(Value::integer(i))), std::move(e));
  const std::vector<std::string> columns = {"a"};
  exec::ScanRow scan(columns, std::nullopt);
  const exec::ScanFilter filter(&e, scan);
  for (const std::int64_t a : {std::int64_t{kDeep - 1}, std::int64_t{kDeep - 2}, std::int64_t{0}, std::int64_t{-1}}) {
    const ravezeveze::Bytes rec = ravezeveze::encode_record({Value::integer(a)});
    const std::optional<bool> got = filter.judges(scan, rec);
    ASSERT_TRUE(scan.load(1, rec));
    if (got) {
      EXPECT_EQ(*got, filter.passes(scan.row())) << a;
    }
  }
}

TEST(Row, NarrowAndWideRowsFindEveryName) {
  // Past a dozen columns the row switches to its name map; names keep their
  // first position and their last value on both sides of the switch.
  for (int width : {3, 12, 13, 40}) {
    std::vector<std::pair<std::string, Value>> pairs;
    for (int i = 0; i < width; ++i) pairs.emplace_back("c" + std::to_string(i), Value::integer(i));
    pairs.emplace_back("c0", Value::integer(-1));
    Row row = Row::from_pairs(pairs);
    row.set(std::string("c1"), Value::integer(-2));
    row.set(std::string("extra"), Value::integer(99));
    ASSERT_EQ(row.size(), static_cast<std::size_t>(width + 1)) << width;
    EXPECT_EQ(row.columns()[0].first, "c0");
    EXPECT_EQ(row.get("c0")->as_integer(), -1) << width;
    EXPECT_EQ(row.get("c1")->as_integer(), -2) << width;
    EXPECT_EQ(row.get_or_null("c" + std::to_string(width - 1)).as_integer(), width - 1) << width;
    EXPECT_EQ(row.columns().back().first, "extra");
    EXPECT_EQ(row.get("extra")->as_integer(), 99) << width;
    EXPECT_EQ(row.get("C0"), nullptr);
  }
}

TEST(ParamRows, EveryValueComesBackExactly) {
  // Each kind at its edges, lengths on both sides of a one-byte size, an
  // empty row, and rows larger than a block between small ones.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<Value>> rows = {
      {Value::null(), Value::integer(INT64_MIN), Value::integer(INT64_MAX), Value::integer(0)},
      {},
      {Value::real(-0.0), Value::real(nan), Value::real(1e308), Value::text(""), Value::blob({})},
      {Value::text(std::string(127, 'a')), Value::text(std::string(128, 'b')),
       Value::text(std::string("\xc3\xa9\0z", 4))},
      {Value::blob(ravezeveze::Bytes(3u << 20, 0xAB)), Value::integer(7)},
      {Value::blob({0, 255, 0}), Value::text(std::string(1u << 20, 'c'))},
      {Value::integer(-1)},
  };
  exec::ParamRows packed;
  for (int round = 0; round < 3; ++round)
    for (const auto& row : rows) packed.add(row);
  ASSERT_EQ(packed.size(), 3 * rows.size());
  std::vector<Value> out = {Value::text("stale")};
  for (std::size_t i = 0; i < packed.size(); ++i) {
    packed.read(i, out);
    const auto& want = rows[i % rows.size()];
    ASSERT_EQ(out.size(), want.size()) << i;
    for (std::size_t c = 0; c < want.size(); ++c) {
      ASSERT_EQ(out[c].tag(), want[c].tag()) << i << ":" << c;
      if (want[c].tag() == Value::Tag::Real)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(out[c].as_real()), std::bit_cast<std::uint64_t>(want[c].as_real()));
      else
        EXPECT_TRUE(out[c].v == want[c].v) << i << ":" << c;
    }
  }
}

TEST(Datetime, EpochSecondsAtTheSixtyFourBitLimits) {
  // The time of day of the extreme second counts, without overflow on the way.
  EXPECT_TRUE(datetime_from_unix_epoch(INT64_MIN).ends_with(" 08:29:52"));
  EXPECT_TRUE(datetime_from_unix_epoch(INT64_MAX).ends_with(" 15:30:07"));
}

TEST(RowPipeline, StableSortWithNaNsIsAProperOrder) {
  // Random keys with many NaNs: the result must be sorted under the total
  // order and keep input order among equal keys.
  std::mt19937 rng(7);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i) {
    Value v;
    switch (rng() % 5) {
      case 0: v = Value::real(nan); break;
      case 1: v = Value::integer(static_cast<std::int64_t>(rng() % 50)); break;
      case 2: v = Value::real(static_cast<double>(rng() % 50) / 2); break;
      case 3: v = Value::null(); break;
      default: v = Value::text(std::string(1, static_cast<char>('a' + rng() % 5))); break;
    }
    rows.push_back(Row::from_pairs({{"v", v}, {"i", Value::integer(i)}}));
  }
  plan::SelectPlan plan;
  plan.order_by = ast::OrderKey{"v", true, false};
  exec::order_rows(rows, plan, {"v", "i"});
  for (std::size_t k = 1; k < rows.size(); ++k) {
    const DirectedKey a = sort_value(rows[k - 1].get_or_null("v"), true, false);
    const DirectedKey b = sort_value(rows[k].get_or_null("v"), true, false);
    const auto o = compare_directed(a, b);
    ASSERT_TRUE(o <= 0) << k;
    if (o == 0) {
      EXPECT_LT(rows[k - 1].get_or_null("i").as_integer(), rows[k].get_or_null("i").as_integer()) << k;
    }
  }
}

}  // namespace
}  // namespace vazizuvaruv
