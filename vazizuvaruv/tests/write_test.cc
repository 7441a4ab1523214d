// The statement guard under failing commits, the write helpers, and a seeded
// model test of the write executors against the indexes they keep.
#include <gtest/gtest.h>

#include "test_dir.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <random>

#include <unistd.h>

// The storage engine's I/O fault hook (ravezeveze_testing).
#include "exec/exec_write.h"
#include "io.h"
#include "parser.h"

namespace vazizuvaruv::exec {
namespace {

using ravezeveze::io::testing::Op;

struct FailSyncs {
  FailSyncs() {
    ravezeveze::io::testing::set_fault_hook(
        [](Op op, int, std::string_view) { return op == Op::Sync || op == Op::DataSync ? EIO : 0; });
  }
  ~FailSyncs() { ravezeveze::io::testing::set_fault_hook({}); }
};

// A database in a temporary directory with tables made from DDL.
class WriteDb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::fresh_test_dir("vazizuvaruv_write_");
    auto store = Store::open((dir_ / "w.db").string());
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    auto m = meta::MetaTable::open(*store_);
    ASSERT_TRUE(m);
    meta_ = std::move(*m);
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  void ddl(const std::string& sql) {
    auto stmt = parser::parse(sql);
    ASSERT_TRUE(stmt) << stmt.error().text();
    ASSERT_TRUE(catalog_.apply_ddl(*stmt));
    const auto* d = stmt->as<ast::DdlStmt>();
    if (d && d->kind == "create_table") {
      auto root = store_->create_tree();
      ASSERT_TRUE(root);
      roots_[catalog_.tables.back().first] = *root;
    }
  }

  Result<WriteResult> run(const std::string& sql, std::vector<Value> params = {}, bool in_txn = false) {
    auto stmt = parser::parse(sql);
    if (!stmt) return std::unexpected(stmt.error());
    Params p{std::move(params), std::nullopt};
    if (const auto* i = stmt->as<ast::InsertStmt>())
      return execute_insert(*i, *store_, meta_, catalog_, roots_, std::move(p), in_txn, lent_);
    if (const auto* u = stmt->as<ast::UpdateStmt>())
      return execute_update(*u, *store_, meta_, catalog_, roots_, std::move(p), in_txn, lent_);
    if (const auto* d = stmt->as<ast::DeleteStmt>())
      return execute_delete(*d, *store_, meta_, catalog_, roots_, std::move(p), in_txn, lent_);
    return operational_error("not a write");
  }

  std::vector<Row> rows(const std::string& table) {
    auto cols = catalog_.column_names(table);
    auto r = scan_rows(*store_, roots_.at(table), *cols);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<Row>{};
  }

  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
  meta::MetaTable meta_;
  catalog::Catalog catalog_;
  Roots roots_;
  LentIndexes lent_;
};

TEST_F(WriteDb, GuardRollsBackWhenDroppedUnfinished) {
  ddl("CREATE TABLE t (a INTEGER)");
  {
    auto g = TxnGuard::begin(*store_, false);
    ASSERT_TRUE(g);
    ASSERT_TRUE(ravezeveze::Tree(*store_, roots_["t"]).insert(1, ravezeveze::encode_record({Value::integer(1)})));
  }
  EXPECT_TRUE(rows("t").empty());
  // The transaction is gone: a new one begins.
  ASSERT_TRUE(store_->begin_write());
  ASSERT_TRUE(store_->rollback());
}

TEST_F(WriteDb, GuardInsideOuterTransactionLeavesItAlone) {
  ddl("CREATE TABLE t (a INTEGER)");
  ASSERT_TRUE(store_->begin_write());
  {
    auto g = TxnGuard::begin(*store_, true);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->finished());
    ASSERT_TRUE(ravezeveze::Tree(*store_, roots_["t"]).insert(1, ravezeveze::encode_record({Value::integer(1)})));
  }
  EXPECT_EQ(rows("t").size(), 1u);
  ASSERT_TRUE(store_->commit());
  EXPECT_EQ(rows("t").size(), 1u);
}

TEST_F(WriteDb, FailedCommitReturnsTheCommitErrorAndRollsBackOnce) {
  ddl("CREATE TABLE t (a INTEGER)");
  auto g = TxnGuard::begin(*store_, false);
  ASSERT_TRUE(g);
  ASSERT_TRUE(ravezeveze::Tree(*store_, roots_["t"]).insert(1, ravezeveze::encode_record({Value::integer(1)})));
  {
    FailSyncs fail;
    Status s = g->commit();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::Io);
  }
  EXPECT_TRUE(g->finished());
  EXPECT_TRUE(rows("t").empty());
  ASSERT_TRUE(store_->begin_write());  // nothing left open
  ASSERT_TRUE(store_->rollback());
}

// A statement whose commit fails leaves the meta table's cached generation
// as the file has it, so the next commit writes the generation it should.
TEST_F(WriteDb, FailedInsertCommitRestoresTheCachedGeneration) {
  ddl("CREATE TABLE t (a INTEGER, b TEXT)");
  ColIndex col({"a"});
  lent_.col = &col;
  ASSERT_TRUE(run("INSERT INTO t (a) VALUES (1)"));
  ASSERT_EQ(meta_.colgen_values.at("t"), 1);
  {
    FailSyncs fail;
    auto r = run("INSERT INTO t (a) VALUES (2)");
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(meta_.colgen_values.at("t"), 1);
  EXPECT_EQ(rows("t").size(), 1u);
  ASSERT_TRUE(run("INSERT INTO t (a) VALUES (3)"));
  EXPECT_EQ(meta::MetaTable{}.col_generation(*store_, "t").value_or(-1), 2);
}

TEST_F(WriteDb, NewRowBeyondTheLargestRowidIsRefused) {
  ddl("CREATE TABLE t (k TEXT PRIMARY KEY)");
  ASSERT_TRUE(ravezeveze::Tree(*store_, roots_["t"])
                  .insert(INT64_MAX, ravezeveze::encode_record({Value::text("top")})));
  auto r = run("INSERT INTO t (k) VALUES ('x')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "rowid of table \"t\" is exhausted");
  // A row that finds its owner needs no new rowid.
  auto ignored = run("INSERT OR IGNORE INTO t (k) VALUES ('top')");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->rows, 0);
}

// The id list path asks the table when the index names a row that is gone,
// and keeps the index (no id changes), as any UPDATE that sets no id does;
// one that moves the id the index names drops it.
TEST_F(WriteDb, UpdateByIdListFallsBackToTheTable) {
  ddl("CREATE TABLE t (id TEXT, n INTEGER)");
  ravezeveze::Tree tree(*store_, roots_["t"]);
  auto put = [&](std::int64_t rowid, const char* id, std::int64_t n) {
    ASSERT_TRUE(tree.insert(rowid, ravezeveze::encode_record({Value::text(id), Value::integer(n)})));
  };
  put(1, "x", 1);
  put(2, "y", 2);
  IdIndex id;
  lent_.id = &id;
  ASSERT_TRUE(id.ensure_built(column_scan(*store_, roots_["t"], *catalog_.column_names("t")),
                              *catalog_.column_names("t")));
  // Behind the index's back: x moves from rowid 1 to rowid 5.
  ASSERT_TRUE(tree.remove(1));
  put(5, "x", 1);
  auto r = run("UPDATE t SET n = 10 WHERE id IN ('y', 'x', 'x')");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->rows, 2);
  std::vector<Row> all = rows("t");
  ASSERT_EQ(all.size(), 2u);
  for (const Row& row : all) EXPECT_EQ(row.get_or_null("n").as_integer(), 10);
  EXPECT_TRUE(id.built());
  ASSERT_TRUE(run("UPDATE t SET n = 11 WHERE n = 10"));
  EXPECT_TRUE(id.built());
  // Every id held by one row: the changed id moves in the index.
  ASSERT_TRUE(run("UPDATE t SET id = 'z' WHERE n = 11 AND id = 'y'"));
  EXPECT_TRUE(id.built());
  EXPECT_EQ(id.lookup("z"), 2);
  EXPECT_FALSE(id.lookup("y"));
}

// A changed id moves its entry while every row holds its own id (the old
// id then has no other holder); where some id has several holders and the
// row held the old one, the next holder is unknown and the index goes.
TEST_F(WriteDb, UpdateOfIdMovesItsEntryOrDropsTheIndex) {
  struct Case {
    std::vector<Value> ids;  // rowids 1, 2, ...
    const char* update;
    bool built;
    std::map<std::string, std::int64_t> held;  // what the index then names
    std::vector<std::string> gone;
  };
  const std::vector<Case> cases = {
      {{Value::text("a"), Value::text("b"), Value::text("c")}, "SET id = 'd' WHERE id = 'b'", true,
       {{"a", 1}, {"d", 2}, {"c", 3}}, {"b"}},
      // Onto a held id: the highest rowid holds it.
      {{Value::text("a"), Value::text("b"), Value::text("c")}, "SET id = 'a' WHERE id = 'c'", true,
       {{"a", 3}, {"b", 2}}, {"c"}},
      {{Value::text("a"), Value::text("b"), Value::text("c")}, "SET id = 'c' WHERE id = 'a'", true,
       {{"b", 2}, {"c", 3}}, {"a"}},
      // A number takes the column's TEXT affinity; NULL is no Text id.
      {{Value::text("a"), Value::text("b")}, "SET id = 5 WHERE id = 'a'", true, {{"b", 2}, {"5", 1}}, {"a"}},
      {{Value::text("a"), Value::text("b")}, "SET id = NULL WHERE id = 'a'", true, {{"b", 2}}, {"a"}},
      {{Value::text("a"), Value::text("a"), Value::text("b")}, "SET id = 'z' WHERE n = 2", false, {}, {}},
      {{Value::text("a"), Value::null(), Value::text("b")}, "SET id = 'z' WHERE id = 'a'", false, {}, {}},
      // A row that was not the old id's holder leaves it where it is.
      {{Value::text("a"), Value::text("a"), Value::text("b")}, "SET id = 'z' WHERE n = 1", true,
       {{"a", 2}, {"z", 1}, {"b", 3}}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string t = "m" + std::to_string(i);
    ddl("CREATE TABLE " + t + " (id TEXT, n INTEGER)");
    ravezeveze::Tree tree(*store_, roots_[t]);
    for (std::size_t r = 0; r < c.ids.size(); ++r)
      ASSERT_TRUE(tree.insert(static_cast<std::int64_t>(r + 1),
                              ravezeveze::encode_record({c.ids[r], Value::integer(static_cast<std::int64_t>(r + 1))})));
    IdIndex id;
    lent_.id = &id;
    const auto columns = *catalog_.column_names(t);
    ASSERT_TRUE(id.ensure_built(column_scan(*store_, roots_[t], columns), columns));
    ASSERT_TRUE(run("UPDATE " + t + " " + c.update)) << c.update;
    EXPECT_EQ(id.built(), c.built) << c.update;
    if (!id.built()) continue;
    IdIndex fresh;
    ASSERT_TRUE(fresh.ensure_built(column_scan(*store_, roots_[t], columns), columns));
    EXPECT_EQ(id.map(), fresh.map()) << c.update;
    for (const auto& [k, rowid] : c.held) EXPECT_EQ(id.lookup(k), rowid) << c.update << " " << k;
    for (const std::string& k : c.gone) EXPECT_FALSE(id.lookup(k)) << c.update << " " << k;
  }
  lent_.id = nullptr;
}

// An UPDATE of many rows writes each record as encoding its decoded values
// whole would: a record of fewer columns is
// padded, an integer wider than it needs is narrowed. A record that does not
// decode fails the statement with nothing written; one the WHERE passes over
// is not read.
TEST_F(WriteDb, UpdateOfManyRowsWritesWhatWholeEncodingWrites) {
  ddl("CREATE TABLE t (a INTEGER, b TEXT, c REAL)");
  ravezeveze::Tree tree(*store_, roots_["t"]);
  const Value blob = Value::blob({1, 2});
  const Value long_text = Value::text(std::string(300, 'l'));
  // 5 in two bytes, then "b" and the real 1.0.
  const ravezeveze::Bytes wide = {0x04, 0x02, 0x0E, 0x07, 0x00, 0x05, 'b', 0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
  const std::vector<ravezeveze::Bytes> stored = {
      ravezeveze::encode_record({Value::integer(5), Value::text("a"), Value::real(1.0)}),
      ravezeveze::encode_record({Value::integer(6)}),
      wide,
      ravezeveze::encode_record({Value::integer(7), blob, Value::null()}),
      ravezeveze::encode_record({Value::integer(8), long_text, Value::real(-2.0)}),
  };
  for (std::size_t r = 0; r < stored.size(); ++r)
    ASSERT_TRUE(tree.insert(static_cast<std::int64_t>(r + 1), stored[r]));
  auto records = [&] {
    std::vector<ravezeveze::Bytes> out;
    for (std::int64_t rowid = 1; rowid <= static_cast<std::int64_t>(stored.size()) + 1; ++rowid)
      if (auto got = tree.get(rowid); got && *got) out.push_back(**got);
    return out;
  };
  auto rec = [](std::vector<Value> v) { return ravezeveze::encode_record(v); };
  struct Case {
    const char* sql;
    std::int64_t rows;
    std::vector<ravezeveze::Bytes> want;
  };
  const std::vector<Case> cases = {
      {"UPDATE t SET c = 2.5", 5,
       {rec({Value::integer(5), Value::text("a"), Value::real(2.5)}),
        rec({Value::integer(6), Value::null(), Value::real(2.5)}),
        rec({Value::integer(5), Value::text("b"), Value::real(2.5)}),
        rec({Value::integer(7), blob, Value::real(2.5)}), rec({Value::integer(8), long_text, Value::real(2.5)})}},
      // The last assignment to a column wins; the rowid takes b's affinity.
      {"UPDATE t SET a = 1, b = 'x', b = rowid, c = NULL WHERE a > 5", 3,
       {rec({Value::integer(5), Value::text("a"), Value::real(2.5)}),
        rec({Value::integer(1), Value::text("2"), Value::null()}),
        rec({Value::integer(5), Value::text("b"), Value::real(2.5)}),
        rec({Value::integer(1), Value::text("4"), Value::null()}),
        rec({Value::integer(1), Value::text("5"), Value::null()})}},
      {"UPDATE t SET b = ?", 5,
       {rec({Value::integer(5), long_text, Value::real(2.5)}), rec({Value::integer(1), long_text, Value::null()}),
        rec({Value::integer(5), long_text, Value::real(2.5)}), rec({Value::integer(1), long_text, Value::null()}),
        rec({Value::integer(1), long_text, Value::null()})}},
      // Every value sees the row as stored.
      {"UPDATE t SET c = a, b = COALESCE(c, 'none'), a = a", 5,
       {rec({Value::integer(5), Value::text("2.5"), Value::real(5.0)}),
        rec({Value::integer(1), Value::text("none"), Value::real(1.0)}),
        rec({Value::integer(5), Value::text("2.5"), Value::real(5.0)}),
        rec({Value::integer(1), Value::text("none"), Value::real(1.0)}),
        rec({Value::integer(1), Value::text("none"), Value::real(1.0)})}},
  };
  for (const Case& c : cases) {
    auto r = std::string_view(c.sql).find('?') == std::string_view::npos ? run(c.sql) : run(c.sql, {long_text});
    ASSERT_TRUE(r) << c.sql << ": " << r.error().text();
    EXPECT_EQ(r->rows, c.rows) << c.sql;
    EXPECT_EQ(records(), c.want) << c.sql;
  }

  // Row 6's text is not UTF-8.
  ravezeveze::Bytes bad = rec({Value::integer(9), Value::text("ab"), Value::null()});
  bad[bad.size() - 1] = 0xFF;
  ASSERT_TRUE(tree.insert(6, bad));
  const std::vector<ravezeveze::Bytes> before = records();
  for (const char* sql : {"UPDATE t SET c = 3.5", "UPDATE t SET c = 3.5 WHERE a = 9", "UPDATE t SET c = a"}) {
    auto refused = run(sql);
    ASSERT_FALSE(refused) << sql;
    EXPECT_EQ(refused.error().text(), "row decode: integrity violation: record: text column is not valid UTF-8");
    EXPECT_EQ(records(), before) << sql;
  }
  auto passed_over = run("UPDATE t SET c = 3.5 WHERE a < 9");
  ASSERT_TRUE(passed_over) << passed_over.error().text();
  EXPECT_EQ(passed_over->rows, 5);
  EXPECT_EQ(records().back(), bad);
}

TEST(WriteHelpers, AssignmentTests) {
  auto assignments = [](std::vector<std::string> names) {
    Assignments a;
    for (auto& n : names) a.emplace_back(n, ast::Expr(ast::Expr::Literal{Value::integer(1)}));
    return a;
  };
  struct Case {
    std::vector<std::string> set;
    bool id;
    bool title;
  };
  for (const Case& c : std::vector<Case>{{{"ID"}, true, false},
                                         {{"Id", "x"}, true, false},
                                         {{"idx"}, false, false},
                                         {{"i_d"}, false, false},
                                         {{"title"}, false, false},
                                         {{"Title"}, false, true},
                                         {{}, false, false}}) {
    EXPECT_EQ(assigns_id(assignments(c.set)), c.id) << c.set.size();
    EXPECT_EQ(assigns_any_of(assignments(c.set), {"Title"}), c.title);
    EXPECT_FALSE(assigns_any_of(assignments(c.set), {}));
  }
}

TEST(WriteHelpers, UniqueMessageAndValuesByNames) {
  EXPECT_EQ(unique_violation_columns("t", {"a", "b"}), (std::vector<std::string>{"t.a", "t.b"}));
  EngineError e = integrity_unique_error("t", {"a", "b"});
  EXPECT_EQ(e.kind(), ErrorKind::Integrity);
  EXPECT_EQ(e.text(), "UNIQUE constraint failed: t.a, t.b");
  Row row = Row::from_pairs({{"a", Value::integer(1)}, {"b", Value::text("x")}});
  std::vector<Value> v = values_by_names(row, {"b", "c", "a"});
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].as_text(), "x");
  EXPECT_TRUE(v[1].is_null());
  EXPECT_EQ(v[2].as_integer(), 1);
}

TEST(WriteHelpers, RowidInSetValues) {
  struct Case {
    const char* sql;
    bool wraps;
  };
  for (const Case& c : std::vector<Case>{{"UPDATE t SET x = rowid", true},
                                         {"UPDATE t SET x = ROWID", true},
                                         {"UPDATE t SET x = COALESCE(a, rowid)", true},
                                         {"UPDATE t SET x = datetime(COALESCE(rowid, 1))", true},
                                         {"UPDATE t SET x = rowids", false},
                                         {"UPDATE t SET x = 'rowid'", false},
                                         // Comparisons are not looked into (taken from WHERE).
                                         {"UPDATE t SET x = 1 WHERE rowid = 1", false},
                                         {"UPDATE t SET x = 1 WHERE rowid IS NULL", false}}) {
    auto stmt = parser::parse(c.sql);
    ASSERT_TRUE(stmt) << c.sql << ": " << stmt.error().text();
    const auto* u = stmt->as<ast::UpdateStmt>();
    const ast::Expr& e = u->where_clause ? *u->where_clause : u->assignments[0].second;
    EXPECT_EQ(set_rhs_wraps_rowid(e), c.wraps) << c.sql;
  }
}

TEST(WriteHelpers, PayloadAffinityDefaultsAndNotNull) {
  catalog::Catalog::Columns cols(3);
  cols[0] = {std::nullopt, "n", "INTEGER", false, false, false};
  cols[1] = {Value::integer(5), "s", "TEXT", false, false, false};
  cols[2] = {std::nullopt, "r", "REAL", true, false, false};
  auto p = build_payload(cols, {{"n", Value::text("12")}, {"R", Value::integer(1)}, {"zz", Value::integer(1)}}, "t");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0].as_integer(), 12);
  EXPECT_EQ((*p)[1].as_text(), "5");  // the default, coerced
  EXPECT_TRUE((*p)[2].is_null());     // "R" is not r
  auto missing = build_payload(cols, {}, "t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Operational);
  EXPECT_EQ(missing.error().text(), "NOT NULL constraint failed: t.n");
  // Only the first min(columns, values) positions are looked at.
  EXPECT_TRUE(enforce_not_null(cols, {Value::integer(1)}, "t"));
}

// Random writes against a table with two UNIQUE sets, a conflict target
// that is no UNIQUE set, and every index lent: after each statement every
// built index equals a fresh build, and the UNIQUE answers agree with a
// model of the stored rows.
TEST_F(WriteDb, RandomWritesKeepIndexesEqualToFreshBuilds) {
  ddl("CREATE TABLE t (id TEXT PRIMARY KEY, u INTEGER UNIQUE, g TEXT, n INTEGER)");
  IdIndex id;
  ConflictIndex conflict;
  ColIndex col({"u", "g"});
  OrderedColIndex ordered("n");
  lent_ = {&id, &conflict, &col, &ordered};
  const std::vector<std::string> columns = *catalog_.column_names("t");
  const ColumnScan scan = column_scan(*store_, roots_["t"], columns);
  std::mt19937 rng(20261216);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto text = [&](const char* prefix, int n) { return Value::text(prefix + std::to_string(pick(n))); };
  auto num = [&](int n) { return pick(5) == 0 ? Value::null() : Value::integer(pick(n)); };
  const std::vector<std::string> statements = {
      "INSERT INTO t (id, u, g, n) VALUES (?, ?, ?, ?)",
      "INSERT OR REPLACE INTO t (id, u, g, n) VALUES (?, ?, ?, ?)",
      "INSERT OR IGNORE INTO t (id, u, g, n) VALUES (?, ?, ?, ?)",
      "INSERT INTO t (id, u, g, n) VALUES (?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET u = excluded.u, n = excluded.n",
      "INSERT INTO t (id, u, g, n) VALUES (?, ?, ?, ?) ON CONFLICT (g) DO UPDATE SET id = excluded.id",
      "UPDATE t SET n = ? WHERE id = ?",
      "UPDATE t SET u = ? WHERE g = ?",
      "DELETE FROM t WHERE n = ?",
  };
  for (int step = 0; step < 150; ++step) {
    // Mostly inserts: the non-UNIQUE target drops the conflict index, which
    // would hide a stale map.
    static constexpr int kWeights[] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 3, 3, 3, 3, 4, 5, 6, 6, 7, 7};
    const int which = kWeights[pick(std::size(kWeights))];
    std::vector<Value> params;
    if (which <= 4) params = {text("i", 12), num(6), text("g", 6), num(8)};
    else if (which == 5) params = {num(8), text("i", 12)};
    else if (which == 6) params = {num(6), text("g", 6)};
    else params = {num(8)};
    // What the model says a plain INSERT must do.
    std::optional<bool> plain_conflicts;
    if (which == 0) {
      bool clash = false;
      for (const Row& r : rows("t")) {
        clash |= r.get_or_null("id").as_text() == params[0].as_text();
        const Value u = r.get_or_null("u");
        clash |= !u.is_null() && !params[1].is_null() && u.as_integer() == params[1].as_integer();
      }
      plain_conflicts = clash;
    }
    auto r = run(statements[which], params);
    if (plain_conflicts) {
      ASSERT_EQ(!r, *plain_conflicts) << "step " << step;
    } else if (!r) {
      ASSERT_EQ(r.error().kind(), ErrorKind::Integrity) << "step " << step << ": " << r.error().text();
    }
    if (id.built()) {
      IdIndex fresh;
      ASSERT_TRUE(fresh.ensure_built(scan, columns));
      ASSERT_EQ(fresh.map(), id.map()) << "step " << step;
    }
    if (col.built()) {
      ColIndex fresh({"u", "g"});
      ASSERT_TRUE(fresh.ensure_built(scan, columns));
      auto sorted = [](ColIndex::Map m) {
        for (auto& [k, v] : m) std::sort(v.begin(), v.end());
        return m;
      };
      ASSERT_EQ(sorted(fresh.map()), sorted(col.map())) << "step " << step;
    }
    if (ordered.built()) {
      OrderedColIndex fresh("n");
      ASSERT_TRUE(fresh.ensure_built(scan, columns));
      ASSERT_EQ(fresh.map().size(), ordered.map().size()) << "step " << step;
    }
    for (const std::vector<std::string>& set : {std::vector<std::string>{"id"}, {"u"}}) {
      if (!conflict.built_for(set)) continue;
      ConflictIndex fresh;
      ASSERT_TRUE(fresh.ensure_built(scan, set, columns));
      for (const Row& row : rows("t")) {
        if (auto key = row_conflict_key(set, row)) {
          ASSERT_EQ(fresh.lookup(set, *key), conflict.lookup(set, *key)) << "step " << step;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vazizuvaruv::exec
