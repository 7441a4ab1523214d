// Catalog readers and the DDL helpers that the case files do not reach.
#include <gtest/gtest.h>

#include "catalog.h"
#include "parser.h"

namespace vazizuvaruv::catalog {
namespace {

using ravezeveze::Value;

// Applies the statements in order to one catalog, so a later one may rely on an earlier. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value.
Catalog build(std::initializer_list<const char*> ddl) {
  Catalog c;
  for (const char* sql : ddl) {
    auto s = parser::parse(sql);
    EXPECT_TRUE(s.has_value()) << sql;
    auto st = c.apply_ddl(*s);
    // The streamed part is evaluated only when the check fails, so error() is not read from a
    // successful result.
    EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().text();
  }
  return c;
}

// Table lookups are case-sensitive: "users" exists, "Users" does not, and four readers must report
// that with the same text.
TEST(Catalog, UnknownTableLookups) {
  Catalog c = build({"CREATE TABLE users (a)"});
  for (const auto& err : {c.column_names("Users").error(), c.get("Users").error(),
                          c.unique_keysets("Users").error(), c.table_info("Users").error()}) {
    EXPECT_EQ(err.kind(), ErrorKind::Operational);
    EXPECT_EQ(err.text(), "catalog: unknown table \"Users\"");
  }
  // The name is shown quoted, with an inner quote escaped by a backslash.
  EXPECT_EQ(c.get("x\"y").error().text(), "catalog: unknown table \"x\\\"y\"");
  EXPECT_EQ(*c.column_names("users"), std::vector<std::string>{"a"});
}

// The primary key's set comes first, even when declared last as in table b, then the UNIQUE
// columns in order. In table a, id is both PRIMARY KEY and UNIQUE yet gives a single set.
TEST(Catalog, UniqueKeysets) {
  using Sets = std::vector<std::vector<std::string>>;
  Catalog c = build({"CREATE TABLE a (id TEXT PRIMARY KEY UNIQUE, n)",
                     "CREATE TABLE b (a INTEGER UNIQUE, b TEXT, c UNIQUE, PRIMARY KEY (a, b))",
                     "CREATE TABLE n (x, y)"});
  EXPECT_EQ(*c.unique_keysets("a"), (Sets{{"id"}}));
  EXPECT_EQ(*c.unique_keysets("b"), (Sets{{"a", "b"}, {"a"}, {"c"}}));
  EXPECT_EQ(*c.unique_keysets("n"), Sets{});
}

TEST(Catalog, TableInfo) {
  Catalog c = build({"CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', n)"});
  auto rows = *c.table_info("t");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].cid, 0);
  EXPECT_EQ(rows[0].type, "INTEGER");
  EXPECT_EQ(rows[0].pk, 1);
  // A primary key column does not count as NOT NULL unless declared so.
  EXPECT_EQ(rows[0].notnull, 0);
  EXPECT_TRUE(rows[0].dflt_value.is_null());
  EXPECT_EQ(rows[1].notnull, 1);
  // The default is kept as a value, so the quotes of the literal are gone.
  EXPECT_EQ(rows[1].dflt_value.as_text(), "x");
  EXPECT_EQ(rows[2].cid, 2);
  // Column n was declared without a type and reports TEXT.
  EXPECT_EQ(rows[2].type, "TEXT");
}

// Three tables and three indexes make the six rows. sqlite_stat1 is left out while SQLITE_x stays,
// so the reserved prefix is matched by exact case.
TEST(Catalog, SchemaRows) {
  Catalog c = build({"CREATE TABLE t (a)", "CREATE TABLE sqlite_stat1 (x)", "CREATE TABLE SQLITE_x (y)",
                     "CREATE UNIQUE INDEX ui ON t (a) WHERE a > 1", "CREATE INDEX zi ON missing (q)",
                     "CREATE INDEX ai ON t (a)"});
  c.set_rootpage("t", 4);
  // Put into the table list directly, so no statement text is recorded for it and its sql must
  // come back null.
  c.tables.emplace_back("nosql", Catalog::Columns{});
  auto rows = c.sqlite_master_rows();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].type, "table");
  EXPECT_EQ(rows[0].name, "t");
  EXPECT_EQ(rows[0].rootpage, 4);
  // The recorded text is spaced token by token: "(a)" went in, "( a )" comes out.
  EXPECT_EQ(rows[0].sql.as_text(), "CREATE TABLE t ( a )");
  EXPECT_EQ(rows[1].name, "SQLITE_x");
  EXPECT_EQ(rows[1].rootpage, 0);
  EXPECT_EQ(rows[2].name, "nosql");
  EXPECT_TRUE(rows[2].sql.is_null());
  // Index rows by table name in byte order, then creation order.
  EXPECT_EQ(rows[3].name, "zi");
  EXPECT_EQ(rows[3].tbl_name, "missing");
  EXPECT_EQ(rows[3].sql.as_text(), "CREATE INDEX zi ON missing (q)");
  // The index text is rebuilt without its WHERE clause. Its root page below is 0 although table t
  // has page 4.
  EXPECT_EQ(rows[4].sql.as_text(), "CREATE UNIQUE INDEX ui ON t (a)");
  EXPECT_EQ(rows[4].rootpage, 0);
  EXPECT_EQ(rows[5].name, "ai");
}

TEST(Catalog, IndexQueries) {
  Catalog c = build({"CREATE TABLE t (a, b, c)", "CREATE INDEX i1 ON t (b) WHERE b > 0",
                     "CREATE INDEX idx_name ON t (a) WHERE a > 0", "CREATE UNIQUE INDEX i3 ON t (a)",
                     "CREATE INDEX i4 ON t (A) WHERE A > 0"});
  using Cols = std::vector<std::pair<std::string, bool>>;
  // Columns A and a stay separate entries. Column a has a partial index and a full one and is
  // flagged false; A and b have only partial ones and are flagged true.
  EXPECT_EQ(c.indexed_columns("t"), (Cols{{"A", true}, {"a", false}, {"b", true}}));
  EXPECT_EQ(c.indexed_columns("nope"), Cols{});
  // Unlike table and column names here, an index name is found in any case, but it must match
  // whole: "idx_nam" is not enough.
  EXPECT_TRUE(c.has_index("t", "IDX_Name"));
  EXPECT_FALSE(c.has_index("u", "idx_name"));
  EXPECT_FALSE(c.has_index("t", "idx_nam"));
  auto list = c.index_list("t");
  ASSERT_EQ(list.size(), 4u);
  // Newest first, with seq counting from 0 in that order: i4, i3, idx_name, i1.
  EXPECT_EQ(list[0].name, "i4");
  EXPECT_EQ(list[0].seq, 0);
  EXPECT_EQ(list[1].name, "i3");
  EXPECT_EQ(list[1].unique, 1);
  EXPECT_EQ(list[3].name, "i1");
  EXPECT_EQ(list[3].seq, 3);
  EXPECT_EQ(list[3].partial, 1);
  EXPECT_EQ(list[3].origin, "c");
  EXPECT_TRUE(c.index_list("nope").empty());
}

// Only the first column of an index over several is kept, and text that ends early gives empty
// fields, not an error. A quoted index name is refused.
TEST(Catalog, ParseCreateIndexByPosition) {
  struct Case {
    const char* sql;
    CreateIndexDecl want;
  } cases[] = {
      {"CREATE INDEX i ON t ( c )", {"t", "i", "c", false, false, false}},
      {"CREATE UNIQUE INDEX IF NOT EXISTS i ON t ( c ) WHERE c IS NOT NULL", {"t", "i", "c", true, true, true}},
      {"CREATE INDEX i ON t ( a , b )", {"t", "i", "a", false, false, false}},
      {"CREATE INDEX i", {"", "i", "", false, false, false}},
  };
  for (const Case& k : cases) {
    auto d = Catalog::parse_create_index(k.sql);
    ASSERT_TRUE(d) << k.sql;
    EXPECT_EQ(d->table, k.want.table) << k.sql;
    EXPECT_EQ(d->name, k.want.name) << k.sql;
    EXPECT_EQ(d->column, k.want.column) << k.sql;
    EXPECT_EQ(d->if_not_exists, k.want.if_not_exists) << k.sql;
    EXPECT_EQ(d->partial, k.want.partial) << k.sql;
    EXPECT_EQ(d->unique, k.want.unique) << k.sql;
  }
  EXPECT_EQ(Catalog::parse_create_index("CREATE INDEX \"i\"").error().text(),
            "unexpected token near: \"\\\"i\\\"\"");
}

// Text comes back unchanged unless a whole table name matches, so "tt" is not taken for "t".
// Keywords and the old name match in any case, and the rest of the text keeps its spacing.
// Brackets go with the name they enclose; an unclosed one, or a name starting with a digit, stops
// the rewrite.
TEST(Catalog, RewriteTableName) {
  struct Case {
    const char* text;
    const char* old_name;
    const char* new_name;
    const char* want;
  } cases[] = {
      {"CREATE TABLE t ( a INTEGER )", "t", "u", "CREATE TABLE u ( a INTEGER )"},
      {"CREATE TABLE IF NOT EXISTS t ( a )", "T", "u", "CREATE TABLE IF NOT EXISTS u ( a )"},
      {"create table  if not exists\tT(a)", "t", "u", "create table  if not exists\tu(a)"},
      {"CREATE TABLE [t] (a)", "t", "new", "CREATE TABLE new (a)"},
      {"CREATE TABLE [t (a)", "t", "new", "CREATE TABLE [t (a)"},
      {"CREATE TABLE tt (a)", "t", "u", "CREATE TABLE tt (a)"},
      {"CREATE TABLE 1t (a)", "1t", "u", "CREATE TABLE 1t (a)"},
      {"CREATE TABLE", "t", "u", "CREATE TABLE"},
      {"DROP TABLE t", "t", "u", "DROP TABLE t"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(rewrite_ddl_table_name(k.text, k.old_name, k.new_name), k.want) << k.text;
  }
}

// Table u does not exist, only an index list and a root page under its name, so the rename is
// allowed. What t brings must displace both: page 7 over 9, index i over j.
TEST(Catalog, RenameMovesIndexesRootAndText) {
  Catalog c = build({"CREATE TABLE t ( a INTEGER )", "CREATE INDEX i ON t (a)", "CREATE INDEX j ON u (b)"});
  c.set_rootpage("t", 7);
  c.set_rootpage("u", 9);
  ASSERT_TRUE(c.apply_ddl(*parser::parse("ALTER TABLE t RENAME TO u")));
  EXPECT_EQ(c.tables.front().first, "u");
  EXPECT_EQ(c.root_pages.at("u"), 7u);
  EXPECT_FALSE(c.root_pages.contains("t"));
  ASSERT_EQ(c.indexes.at("u").size(), 1u);  // replaced, not merged
  EXPECT_EQ(c.indexes.at("u")[0].name, "i");
  EXPECT_EQ(c.table_sql.at("u"), "CREATE TABLE u ( a INTEGER )");
}

// Replay must rebuild what older files recorded, even a rename onto a taken
// name; executing one is refused before anything changes.
TEST(Catalog, RenameOntoExistingName) {
  Catalog c = build({"CREATE TABLE t (a)", "CREATE TABLE u (b)"});
  const Catalog before = c;
  auto stmt = *parser::parse("ALTER TABLE t RENAME TO u");
  auto st = c.apply_ddl(stmt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "table u already exists");
  EXPECT_EQ(c.tables.size(), before.tables.size());
  EXPECT_EQ(c.tables[0].first, "t");

  // The table list is a sequence of pairs, so it can hold two entries named u. The renamed table
  // keeps its place at the front, which is what makes its column a the one found below.
  ASSERT_TRUE(c.apply_ddl(stmt, DdlMode::Replay));
  ASSERT_EQ(c.tables.size(), 2u);
  EXPECT_EQ(c.tables[0].first, "u");
  EXPECT_EQ(c.tables[1].first, "u");
  EXPECT_EQ((*c.column_names("u")), std::vector<std::string>{"a"});  // the first one wins
}

// The copy must share no state with c: otherwise it would have lost t and gained u by the time it
// is assigned back. The root page returns with the table.
TEST(Catalog, SnapshotAndRestoreByValue) {
  Catalog c = build({"CREATE TABLE t (a)"});
  c.set_rootpage("t", 4);
  Catalog snapshot = c;
  ASSERT_TRUE(c.apply_ddl(*parser::parse("CREATE TABLE u (b)")));
  ASSERT_TRUE(c.apply_ddl(*parser::parse("DROP TABLE t")));
  c = snapshot;
  EXPECT_TRUE(c.get("t"));
  EXPECT_FALSE(c.get("u"));
  EXPECT_EQ(c.root_pages.at("t"), 4u);
}

// One catalog serves all four statements, and it is checked after each, so a partial change is
// pinned to the statement that made it. Adding column A fails because a exists: column names clash
// regardless of case.
TEST(Catalog, FailedDdlLeavesCatalogUnchanged) {
  Catalog c = build({"CREATE TABLE t (a INTEGER)"});
  for (const char* sql : {"CREATE TABLE t (x, X)", "ALTER TABLE t ADD COLUMN A", "DROP TABLE nope",
                          "CREATE TABLE t AS SELECT 1"}) {
    auto st = c.apply_ddl(*parser::parse(sql));
    EXPECT_FALSE(st) << sql;
    // ASSERT here, since the checks below index into these vectors.
    ASSERT_EQ(c.tables.size(), 1u);
    ASSERT_EQ(c.tables[0].second.size(), 1u) << sql;
    EXPECT_EQ(c.tables[0].second[0].affinity, "INTEGER");
    EXPECT_EQ(c.table_sql.at("t"), "CREATE TABLE t ( a INTEGER )");
  }
}

// Fractions are cut toward zero, values out of range stop at the nearest limit, and NaN gives 0.
// Doubles just below 2^63 lie 1024 apart, so 9223372036854774784 is the largest that still
// converts exactly; -2^63 is itself a double and needs no clamping.
TEST(Numbers, SaturatingConversion) {
  struct Case {
    double x;
    std::int64_t want;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {2.9, 2},
      {-2.9, -2},
      {9223372036854775807.0, INT64_MAX},  // rounds to 2^63
      {9223372036854774784.0, 9223372036854774784},
      {-9223372036854775808.0, INT64_MIN},
      {-1e300, INT64_MIN},
      {1e300, INT64_MAX},
      {std::numeric_limits<double>::infinity(), INT64_MAX},
      {-std::numeric_limits<double>::infinity(), INT64_MIN},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const Case& k : cases) EXPECT_EQ(saturate_to_i64(k.x), k.want) << k.x;
}

TEST(Numbers, TextReadings) {
  // The smallest value needs its sign taken into account: 9223372036854775808 alone is one too
  // large and is refused below, while with a minus it fits.
  EXPECT_EQ(parse_i64_text("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_i64_text("+007"), 7);
  // The whole text must be an integer: no spaces, no fraction, one sign at most, and at least one
  // digit. Overflow fails here and does not saturate.
  for (const char* bad : {"", "+", "-", "1 ", " 1", "1.0", "9223372036854775808", "99999999999999999999", "++1"}) {
    EXPECT_FALSE(parse_i64_text(bad)) << bad;
  }
  // Overflow differs from the integer reading: it gives infinity, not a failure.
  EXPECT_EQ(parse_float_text("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_float_text("-1E-2"), -0.01);
  EXPECT_EQ(parse_float_text("5."), 5.0);
  EXPECT_EQ(parse_float_text(".5"), 0.5);
  // Digits may be missing on one side of the point but not on both, and an exponent needs at least
  // one. Hex, digit separators, trailing spaces and cut-off words are refused.
  for (const char* bad : {"", ".", "e5", "1e", "1e+", "0x10", "inf ", "nan(1)", "1_000", "--1", "infinit"}) {
    EXPECT_FALSE(parse_float_text(bad)) << bad;
  }
}

}  // namespace
}  // namespace vazizuvaruv::catalog
