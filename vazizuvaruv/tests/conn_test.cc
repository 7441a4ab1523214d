// The engine connection's helpers and the state the SQL cases cannot see:
// the raw adapter gate, the write-statement test, PRAGMA argument parsing,
// the parse cache, declared index columns, the COUNT(*) memo lookup, a
// reader's open racing a writer, and an executemany a reader refuses.
#include <gtest/gtest.h>

#include "test_dir.h"
#include "write_at_read.h"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <tuple>

#include <unistd.h>

#include "conn/parts.h"
// The storage internals (ravezeveze_testing): the hook after a reader's capture.
#include "pager.h"

namespace vazizuvaruv::conn {
namespace {

// The Integer a one-row result holds (-1 for anything else).
std::int64_t only_integer(const CursorState& c) {
  if (c.rows.size() != 1 || c.rows[0].values.size() != 1) return -1;
  const Value& v = c.rows[0].values[0];
  return v.tag() == Value::Tag::Integer ? v.as_integer() : -1;
}

TEST(ConnText, IsWriteSql) {
  const struct {
    const char* upper;
    bool write;
  } cases[] = {
      {"INSERT", true},          {"DELETE FROM T", true}, {"DROP TABLE T", true}, {"UPDATE T SET A = 1", true},
      {"CREATE INDEX I ON T (A)", true}, {"ALTER TABLE T ADD B", true}, {"DROP", false}, {"INSERTX", false},
      {"SELECT 1", false},       {"CREATE", false},       {"DELETE\nFROM T", false}, {"PRAGMA QUERY_ONLY", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_write_sql(c.upper), c.write) << c.upper;
}

TEST(ConnText, PragmaArguments) {
  EXPECT_EQ(pragma_rhs("PRAGMA QUERY_ONLY = ON ;"), "ON");
  EXPECT_EQ(pragma_rhs("PRAGMA X = 1;; "), "1");
  EXPECT_EQ(pragma_rhs("PRAGMA X"), "");
  EXPECT_EQ(pragma_rhs("PRAGMA X ="), "");
  EXPECT_EQ(pragma_paren_arg("PRAGMA table_info( 'items' )"), "items");
  EXPECT_EQ(pragma_paren_arg("PRAGMA table_info([t])"), "t");
  EXPECT_EQ(pragma_paren_arg("PRAGMA table_info(\"t\")"), "t");
  EXPECT_EQ(pragma_paren_arg("PRAGMA table_info)t("), "");
  EXPECT_EQ(pragma_paren_arg("PRAGMA table_info"), "");
}

TEST(ConnGate, Table) {
  struct Case {
    bool flag_before;
    const char* sql;
    int outcome;  // variant index: 0 set, 1 report, 2 refused, 3 pass
    bool flag_after;
    const char* passed;  // the PassThrough text
  };
  const Case cases[] = {
      {false, "pragma query_only = on;", 0, true, ""},
      {true, "PRAGMA query_only", 1, true, ""},
      {true, "PRAGMA query_only = off", 0, false, ""},
      {true, "PRAGMA query_only = 2", 0, false, ""},
      {false, "PRAGMA query_only = TRUE", 0, true, ""},
      {true, "  delete from t", 2, true, ""},
      {true, "SELECT a FROM t ", 3, true, "SELECT a FROM t"},
      {false, " INSERT INTO t (a) VALUES (1)", 3, false, "INSERT INTO t (a) VALUES (1)"},
      {true, "PRAGMA query_onl", 3, true, "PRAGMA query_onl"},
  };
  for (const Case& c : cases) {
    bool flag = c.flag_before;
    GateOutcome g = RawConn::gate(flag, c.sql);
    EXPECT_EQ(g.index(), static_cast<std::size_t>(c.outcome)) << c.sql;
    EXPECT_EQ(flag, c.flag_after) << c.sql;
    if (const auto* r = std::get_if<QueryOnlyReport>(&g)) {
      EXPECT_EQ(r->flag, c.flag_before) << c.sql;
    }
    if (const auto* p = std::get_if<PassThrough>(&g)) {
      EXPECT_EQ(p->text, c.passed);
    }
  }
}

TEST(ConnCursor, Constructors) {
  CursorState e = CursorState::empty();
  EXPECT_TRUE(e.columns->empty());
  EXPECT_EQ(e.rowcount, -1);
  EXPECT_FALSE(e.lastrowid);

  CursorState q = CursorState::query_only_report(true);
  ASSERT_EQ(*q.columns, std::vector<std::string>{"query_only"});
  EXPECT_EQ(only_integer(q), 1);
  EXPECT_EQ(q.rows[0].columns, q.columns);  // shared, not copied

  CursorState w = write_cursor(7, 3);
  EXPECT_EQ(w.lastrowid, 7);
  EXPECT_EQ(w.rowcount, 3);
  EXPECT_TRUE(w.rows.empty());
}

class ConnDb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::fresh_test_dir("vazizuvaruv_conn_");
    auto c = Connection::open((dir_ / "db").string());
    ASSERT_TRUE(c) << c.error().text();
    conn_ = std::move(*c);
  }
  void TearDown() override {
    conn_.reset();
    std::filesystem::remove_all(dir_);
  }
  CursorState run(const std::string& sql) {
    auto r = conn_->execute_inner(sql, {}, std::nullopt);
    EXPECT_TRUE(r) << sql << ": " << r.error().text();
    return r ? std::move(*r) : CursorState::empty();
  }
  // Closes the connection and opens the file again.
  void reopen() {
    conn_.reset();
    auto c = Connection::open((dir_ / "db").string());
    ASSERT_TRUE(c) << c.error().text();
    conn_ = std::move(*c);
  }
  // The table's write generation as the connection has it.
  std::int64_t generation(const std::string& table) {
    return ConnectionParts::schema(*conn_).col_generation(conn_->store(), table).value_or(-1);
  }

  // A writer of a one-column table t in a file of its own, whose write(n)
  // inserts n and rewrites the main file: a commit in rollback-journal
  // mode, a checkpoint after it in write-ahead mode.
  struct TableWriter {
    std::unique_ptr<Connection> conn;
    bool wal;
    void exec(const std::string& sql) {
      auto r = conn->execute_inner(sql, {}, std::nullopt);
      EXPECT_TRUE(r) << sql << ": " << r.error().text();
    }
    void write(int n) {
      exec("INSERT INTO t (n) VALUES (" + std::to_string(n) + ")");
      if (wal) exec("PRAGMA wal_checkpoint");
    }
  };
  TableWriter table_writer(const std::string& path, bool wal) {
    auto opened = Connection::open(path);
    EXPECT_TRUE(opened) << opened.error().text();
    TableWriter w{opened ? std::move(*opened) : nullptr, wal};
    if (!w.conn) return w;
    if (wal) w.exec("PRAGMA journal_mode = WAL");
    w.exec("CREATE TABLE t (n INTEGER)");
    w.write(0);
    return w;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(ConnDb, ParseCacheEmptiesAt256) {
  ParseCache& cache = ConnectionParts::parse_cache(*conn_);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(cache.parse_cached("SELECT a FROM t LIMIT " + std::to_string(i)));
  EXPECT_EQ(cache.size(), 256u);
  ASSERT_TRUE(cache.parse_cached("SELECT a FROM t LIMIT 0"));  // a hit keeps the cache
  EXPECT_EQ(cache.size(), 256u);
  ASSERT_TRUE(cache.parse_cached("SELECT b FROM t"));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains("SELECT b FROM t"));
  EXPECT_FALSE(cache.parse_cached("SELECT FROM"));
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(ConnDb, DeclaredIndexColumns) {
  run("CREATE TABLE t (a, b, c, embedding_pending)");
  run("CREATE TABLE u (Embedding_Pending)");
  run("CREATE INDEX ia ON t (a)");
  run("CREATE INDEX ib ON t (b) WHERE b > 0");
  run("CREATE INDEX ib2 ON t (b)");
  run("CREATE INDEX ic ON t (c) WHERE c > 0");
  run("CREATE INDEX ie ON t (embedding_pending) WHERE embedding_pending = 1");
  run("CREATE INDEX iu ON u (Embedding_Pending) WHERE Embedding_Pending = 1");
  const Schema& schema = ConnectionParts::schema(*conn_);
  EXPECT_EQ(schema.catalog_col_index_columns("t"), (std::vector<std::string>{"a", "b", "embedding_pending"}));
  EXPECT_TRUE(schema.catalog_col_index_columns("u").empty());
  EXPECT_TRUE(schema.catalog_col_index_columns("missing").empty());
  run("CREATE TABLE v (z, y)");
  run("CREATE INDEX iz ON v (z)");
  run("CREATE INDEX iy ON v (y)");
  run("CREATE INDEX iy2 ON v (y)");
  EXPECT_EQ(schema.catalog_col_index_columns("v"), (std::vector<std::string>{"y", "z"}));  // by name, once
  EXPECT_EQ(schema.catalog_ordered_index_column("t", "b"), "b");
  EXPECT_EQ(schema.catalog_ordered_index_column("t", "c"), std::nullopt);
  EXPECT_EQ(schema.catalog_ordered_index_column("t", "embedding_pending"), std::nullopt);
  EXPECT_EQ(schema.catalog_ordered_index_column("t", std::nullopt), std::nullopt);
}

// A pair of key equalities reads the rows both name, not every row of the
// more selective one (here 100 rows share each a), in either order and with
// a value spelt as another kind.
TEST_F(ConnDb, CompositeKeyPairReadsItsRowAlone) {
  run("CREATE TABLE cp (a INTEGER, b INTEGER, v INTEGER, PRIMARY KEY (a, b))");
  run("BEGIN");
  for (int i = 0; i < 2000; ++i)
    run("INSERT INTO cp (a, b, v) VALUES (" + std::to_string(i / 100) + ", " + std::to_string(i % 100) + ", " +
        std::to_string(i) + ")");
  run("COMMIT");
  for (const char* sql : {"SELECT v FROM cp WHERE a = 7 AND b = 42", "SELECT v FROM cp WHERE b = 42 AND a = '7'",
                          "SELECT v FROM cp WHERE a = 7.0 AND b IN (42, 1000)"}) {
    SCOPED_TRACE(sql);
    run(sql);  // the second statement that wants the key index builds it
    run(sql);
    conn_->store().reset_read_count();
    EXPECT_EQ(only_integer(run(sql)), 742);
    EXPECT_LE(conn_->store().read_count(), 10u);
  }
  run("BEGIN");
  EXPECT_EQ(run("UPDATE cp SET v = 9999 WHERE a = 7 AND b = 42").rowcount, 1);
  EXPECT_EQ(only_integer(run("SELECT v FROM cp WHERE b = 42 AND a = 7")), 9999);
  run("ROLLBACK");
  EXPECT_EQ(only_integer(run("SELECT v FROM cp WHERE b = 42 AND a = 7")), 742);
}

// An UPDATE of constants whose rows a scan finds after its key probe built
// the key index (too many rows named to read them one by one) keeps that
// index exact.
TEST_F(ConnDb, UpdateOfConstantsKeepsAKeyIndexItsProbeBuilt) {
  run("CREATE TABLE k (u TEXT UNIQUE, v INTEGER)");
  run("BEGIN");
  for (int i = 0; i < 200; ++i)
    run("INSERT INTO k (u, v) VALUES ('u" + std::to_string(i) + "', " + std::to_string(i) + ")");
  run("COMMIT");
  std::string in;
  for (int i = 0; i < 60; ++i) in += (i ? ", 'u" : "'u") + std::to_string(i) + "'";
  EXPECT_EQ(run("UPDATE k SET v = 7 WHERE u IN (" + in + ")").rowcount, 60);  // asks for the key index
  EXPECT_EQ(run("UPDATE k SET u = 'z' WHERE u IN (" + in + ")").rowcount, 60);  // builds it, then scans
  EXPECT_EQ(run("SELECT v FROM k WHERE u = 'z'").rows.size(), 60u);
  EXPECT_TRUE(run("SELECT v FROM k WHERE u = 'u7'").rows.empty());
  EXPECT_EQ(only_integer(run("SELECT v FROM k WHERE u = 'u77'")), 77);
}

// The dispatcher's keyword tests read only the head of a text: texts that
// run past it are routed as the whole text says.
TEST_F(ConnDb, KeywordsOfLongTextsRouteAsTheWholeText) {
  const std::string table = "a_table_whose_name_runs_well_past_the_head";
  run("CREATE TABLE " + table + " (n INTEGER)");
  run("create unique index an_index_whose_name_runs_past_the_head ON " + table + " (n)");
  EXPECT_EQ(ConnectionParts::schema(*conn_).catalog_col_index_columns(table), std::vector<std::string>{"n"});
  // VACUUM with any run of ";" after it, and not when a word follows the run.
  const std::string semis(40, ';');
  EXPECT_TRUE(conn_->execute_inner("vacuum" + semis, {}, std::nullopt));
  EXPECT_FALSE(conn_->execute_inner("vacuum" + semis + " x", {}, std::nullopt));
  // A transaction word with a long tail is no transaction control.
  EXPECT_FALSE(conn_->execute_inner("BEGIN" + std::string(40, ' ') + "IMMEDIATE x", {}, std::nullopt));
  EXPECT_FALSE(conn_->execute_inner("ROLLBACK" + std::string(40, ' ') + "x", {}, std::nullopt));
}

TEST_F(ConnDb, ContentGenerationStartsAtZero) {
  EXPECT_EQ(ConnectionParts::tables(*conn_).content_generation("t"), 0u);
  ConnectionParts::tables(*conn_).bump_content_generation("t");
  EXPECT_EQ(ConnectionParts::tables(*conn_).content_generation("t"), 1u);
}

// A memo hit answers without running the pipeline; a write generation that
// moved, or a transaction, runs it again.
TEST_F(ConnDb, CountMemoAnswersUntilTheGenerationMoves) {
  run("CREATE TABLE t (id TEXT, n INTEGER)");
  run("CREATE INDEX tn ON t (n)");
  run("INSERT INTO t (id, n) VALUES ('a', 1)");
  EXPECT_EQ(only_integer(run("SELECT COUNT(*) FROM t")), 1);
  EXPECT_EQ(only_integer(run("SELECT COUNT(*) FROM t WHERE n = 1")), 1);
  TableCaches& tables = ConnectionParts::tables(*conn_);
  ASSERT_TRUE(tables.count_memo().contains("t"));
  tables.remember_count("t", tables.count_memo().at("t").write_generation, 99);
  const auto where_memos = tables.where_count_memo();
  for (const auto& [key, memo] : where_memos)
    tables.remember_where_count(key.table, key.sql, memo.write_generation, 98);
  EXPECT_EQ(only_integer(run("SELECT COUNT(*) AS k FROM t")), 99);
  EXPECT_EQ(*run("SELECT COUNT(*) AS k FROM t").columns, std::vector<std::string>{"k"});
  EXPECT_EQ(only_integer(run("SELECT COUNT(*) FROM t WHERE n = 1")), 98);
  EXPECT_EQ(only_integer(run("SELECT COUNT(*) FROM t WHERE n =  1")), 1);

  run("BEGIN");
  EXPECT_EQ(only_integer(run("SELECT COUNT(*) FROM t")), 1);
  run("COMMIT");
  EXPECT_EQ(only_integer(run("SELECT COUNT(*) FROM t")), 99);

  run("INSERT INTO t (id, n) VALUES ('b', 1)");
  EXPECT_EQ(only_integer(run("SELECT COUNT(*) FROM t")), 2);
  EXPECT_EQ(only_integer(run("SELECT COUNT(*) FROM t WHERE n = 1")), 2);
}

// The filtered memo holds at most 64 texts.
TEST_F(ConnDb, WhereCountMemoEmptiesAt64) {
  run("CREATE TABLE t (id TEXT, n INTEGER)");
  run("CREATE INDEX tn ON t (n)");
  for (int i = 0; i < 64; ++i) run("SELECT COUNT(*) FROM t WHERE n = " + std::to_string(i));
  EXPECT_EQ(ConnectionParts::tables(*conn_).where_count_memo().size(), 64u);
  run("SELECT COUNT(*) FROM t WHERE n = 64");
  EXPECT_EQ(ConnectionParts::tables(*conn_).where_count_memo().size(), 1u);
}

// close rolls an open transaction back and flushes for every holder; only
// the last holder's close lets the file go.
TEST_F(ConnDb, CloseUnlocksOnlyForTheLastHolder) {
  const std::string path = conn_->path();
  run("CREATE TABLE t (a)");
  run("BEGIN");
  run("INSERT INTO t (a) VALUES (1)");
  ASSERT_TRUE(conn_->close(false));
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_TRUE(conn_->is_open());
  auto second = Connection::open(path);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("store is locked: "), std::string::npos) << second.error().text();

  ASSERT_TRUE(conn_->close(true));
  EXPECT_FALSE(conn_->is_open());
  auto after = Connection::open(path);
  ASSERT_TRUE(after) << after.error().text();
  auto count = (*after)->execute_inner("SELECT COUNT(*) FROM t", {}, std::nullopt);
  ASSERT_TRUE(count) << count.error().text();
  EXPECT_EQ(only_integer(*count), 0);
}

// Rolled back DDL leaves the meta table's caches as they were at BEGIN.
TEST_F(ConnDb, RollbackRestoresSchemaAndMetaCaches) {
  run("CREATE TABLE t (id TEXT, n INTEGER)");
  run("CREATE INDEX tn ON t (n)");
  run("INSERT INTO t (id, n) VALUES ('a', 1)");
  Schema& schema = ConnectionParts::schema(*conn_);
  auto gen = schema.col_generation(conn_->store(), "t");
  ASSERT_TRUE(gen);
  const auto roots = schema.roots();
  run("BEGIN");
  run("INSERT INTO t (id, n) VALUES ('b', 2)");
  run("CREATE TABLE u (a)");
  EXPECT_NE(schema.roots(), roots);
  run("ROLLBACK");
  EXPECT_EQ(schema.roots(), roots);
  EXPECT_FALSE(schema.catalog().get("u"));
  EXPECT_EQ(schema.col_generation(conn_->store(), "t"), *gen);
  EXPECT_FALSE(ConnectionParts::transaction(*conn_).holds_snapshot());
}

// A count of schema changes once seen never names another catalog: it keeps
// rising over a rollback. A table's facts follow the catalog they describe.
TEST_F(ConnDb, SchemaChangesRiseOverARollbackAndTableFactsFollow) {
  using Names = std::vector<std::string>;
  run("CREATE TABLE t (id TEXT UNIQUE, n INTEGER)");
  const Schema& schema = ConnectionParts::schema(*conn_);
  auto facts = [&] { return std::pair{schema.table_facts("t").index_columns, schema.table_facts("t").key_columns}; };
  EXPECT_EQ(facts(), std::pair(Names{}, Names{"id"}));
  std::uint64_t seen = schema.changes();
  run("SELECT * FROM t WHERE id = 'a'");
  run("INSERT INTO t (id, n) VALUES ('a', 1)");
  EXPECT_EQ(schema.changes(), seen);  // rows only: the facts stay
  run("BEGIN");
  run("DROP TABLE t");
  run("CREATE TABLE t (id TEXT, n INTEGER UNIQUE)");
  run("CREATE INDEX tn ON t (n)");
  EXPECT_GT(schema.changes(), seen);
  seen = schema.changes();
  EXPECT_EQ(facts(), std::pair(Names{"n"}, Names{"n"}));
  run("ROLLBACK");
  EXPECT_GT(schema.changes(), seen);
  EXPECT_EQ(facts(), std::pair(Names{}, Names{"id"}));
}

// BEGIN copies the schema over the last transaction's snapshot: whole after
// a change of the catalog or the roots, else the meta table alone. Either way
// a rollback puts back the schema BEGIN found, whatever came before it: the
// first transaction, an empty one, a rollback, committed DDL or writes, a
// vec_label mark set between transactions ("hwm N").
TEST_F(ConnDb, RollbackRestoresTheSchemaAfterEarlierTransactions) {
  run("CREATE TABLE t (id TEXT, n INTEGER)");
  run("CREATE INDEX tn ON t (n)");
  const Schema& schema = ConnectionParts::schema(*conn_);
  auto state = [&] {
    return std::tuple{schema.roots(), schema.catalog().table_sql, schema.meta().colgen_values,
                      schema.meta().hwm_values};
  };
  const std::vector<std::vector<std::string>> earlier = {
      {},
      {"BEGIN", "COMMIT"},
      {"BEGIN", "COMMIT", "BEGIN", "COMMIT"},
      {"BEGIN", "CREATE TABLE w (a)", "ROLLBACK"},
      {"BEGIN", "CREATE TABLE v (a)", "COMMIT"},
      {"BEGIN", "INSERT INTO t (id, n) VALUES ('x', 1)", "COMMIT", "BEGIN", "COMMIT"},
      {"BEGIN", "ROLLBACK", "BEGIN", "COMMIT"},
      {"BEGIN", "COMMIT", "hwm 50"},
      {"hwm 70", "BEGIN", "COMMIT", "hwm 90"},
  };
  for (std::size_t k = 0; k < earlier.size(); ++k) {
    SCOPED_TRACE(k);
    for (const std::string& sql : earlier[k]) {
      if (sql.starts_with("hwm ")) {
        ASSERT_TRUE(conn_->set_vec_label_hwm("t", std::stoi(sql.substr(4))));
      } else {
        run(sql);
      }
    }
    const auto at_begin = state();
    run("BEGIN");
    run("INSERT INTO t (id, n) VALUES ('a', 2)");
    run("CREATE TABLE u" + std::to_string(k) + " (a)");
    run("CREATE INDEX ti" + std::to_string(k) + " ON t (id)");
    run("ROLLBACK");
    EXPECT_EQ(state(), at_begin);
    EXPECT_FALSE(schema.catalog().get("u" + std::to_string(k)));
  }
}

// The generations a transaction's INSERTs advance reach the file with its
// commit, whatever failed inside it; a rollback leaves the cache and the file
// at the last commit, and the next transaction writes its own from there.
TEST_F(ConnDb, GenerationsOfATransactionMatchTheFileAfterCommitAndRollback) {
  run("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER NOT NULL)");
  run("CREATE INDEX tn ON t (n)");
  auto insert = [&](const std::string& id) { run("INSERT INTO t (id, n) VALUES ('" + id + "', 1)"); };

  run("BEGIN");
  for (int i = 0; i < 200; ++i) insert("a" + std::to_string(i));
  EXPECT_FALSE(conn_->execute_inner("INSERT INTO t (id, n) VALUES ('a7', 2)", {}, std::nullopt));  // UNIQUE
  EXPECT_FALSE(conn_->execute_inner("INSERT INTO t (id, n) VALUES ('z', NULL)", {}, std::nullopt));  // NOT NULL
  insert("b");
  run("CREATE TABLE u (a)");
  insert("c");
  run("COMMIT");
  EXPECT_EQ(generation("t"), 202);

  run("BEGIN");
  for (int i = 0; i < 30; ++i) insert("r" + std::to_string(i));
  EXPECT_EQ(generation("t"), 232);
  run("ROLLBACK");
  EXPECT_EQ(generation("t"), 202);
  reopen();
  EXPECT_EQ(generation("t"), 202);

  run("BEGIN");
  for (int i = 0; i < 3; ++i) insert("d" + std::to_string(i));
  run("COMMIT");
  insert("e");
  EXPECT_EQ(generation("t"), 206);
  reopen();
  EXPECT_EQ(generation("t"), 206);
  EXPECT_EQ(only_integer(run("SELECT COUNT(*) FROM t")), 206);
}

// UPDATE and DELETE of a table with an index advance its generation in a
// transaction as INSERT does: across a change of the record's size, with
// another table's generation written in between, the last value reaches the
// file with the commit and none with a rollback.
TEST_F(ConnDb, GenerationsOfTransactionUpdatesAndDeletesMatchTheFile) {
  run("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER)");
  run("CREATE INDEX tn ON t (n)");
  run("CREATE TABLE u (a INTEGER)");
  run("CREATE INDEX ua ON u (a)");
  for (int i = 0; i < 100; ++i) run("INSERT INTO t (id, n) VALUES ('a" + std::to_string(i) + "', 0)");
  const std::int64_t start = generation("t");
  ASSERT_EQ(start, 100);

  run("BEGIN");
  for (int i = 0; i < 60; ++i) {  // the generation passes 127: its record grows
    run("UPDATE t SET n = " + std::to_string(i + 1) + " WHERE id = 'a" + std::to_string(i) + "'");
    if (i % 25 == 0) run("INSERT INTO u (a) VALUES (" + std::to_string(i) + ")");
  }
  run("UPDATE t SET id = 'b0' WHERE id = 'a0'");
  for (int i = 90; i < 100; ++i) run("DELETE FROM t WHERE id = 'a" + std::to_string(i) + "'");
  run("UPDATE t SET n = 7 WHERE id = 'nobody'");  // no row: no generation
  run("COMMIT");
  EXPECT_EQ(generation("t"), start + 71);
  EXPECT_EQ(generation("u"), 3);
  reopen();
  EXPECT_EQ(generation("t"), start + 71);
  EXPECT_EQ(generation("u"), 3);
  EXPECT_EQ(only_integer(run("SELECT COUNT(*) FROM t WHERE n >= 1")), 60);

  run("BEGIN");
  for (int i = 0; i < 20; ++i) run("UPDATE t SET n = 0 WHERE id = 'a" + std::to_string(i + 1) + "'");
  run("DELETE FROM t WHERE id = 'b0'");
  EXPECT_EQ(generation("t"), start + 92);
  run("ROLLBACK");
  EXPECT_EQ(generation("t"), start + 71);
  reopen();
  EXPECT_EQ(generation("t"), start + 71);
  EXPECT_EQ(only_integer(run("SELECT COUNT(*) FROM t WHERE n >= 1")), 60);
}

// A writer that rewrites the main file right after every capture of a
// reader's open (a commit in journal mode, a checkpoint in write-ahead mode)
// cannot make the open fail: its last try holds writers off, and the
// writer's phase waits for the open. The reader's next statement then meets
// the fence, as any open reader's does.
TEST_F(ConnDb, ReadOnlyOpenOutlastsAWriterInEveryWindow) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
    const std::string path = (dir_ / (wal ? "wal.db" : "journal.db")).string();
    // In write-ahead mode every write is checkpointed at once, so that the
    // reader's view holds no page of the log and reads the main file.
    TableWriter w = table_writer(path, wal);
    ASSERT_TRUE(w.conn);
    auto write = [&w](int n) { w.write(n); };

    int rows = 1;
    std::vector<bool> held;
    std::thread late;
    ravezeveze::testing::set_after_ro_capture_hook([&](bool writers_held) {
      held.push_back(writers_held);
      if (!writers_held) {
        write(rows++);
      } else {
        late = std::thread(write, rows++);
      }
    });
    auto reader = Connection::open_read_only(path);
    ravezeveze::testing::set_after_ro_capture_hook({});
    if (late.joinable()) late.join();
    ASSERT_TRUE(reader) << reader.error().text();
    ASSERT_GE(held.size(), 2u);
    EXPECT_TRUE(held.back());
    EXPECT_EQ(std::count(held.begin(), held.end(), true), 1);

    auto fenced = (*reader)->execute_inner("SELECT COUNT(*) FROM t", {}, std::nullopt);
    ASSERT_FALSE(fenced);
    EXPECT_EQ(fenced.error().kind(), ErrorKind::SnapshotFence) << fenced.error().text();
    auto moved = (*reader)->refresh_read_view();
    ASSERT_TRUE(moved) << moved.error().text();
    auto count = (*reader)->execute_inner("SELECT COUNT(*) FROM t", {}, std::nullopt);
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(only_integer(*count), rows);
  }
}


// A refresh beside a live writer succeeds: the writer's next rewrite of the
// main file (a commit in journal mode, a checkpoint in write-ahead mode),
// coming between the refresh's capture and its reads of the new schema,
// waits for the refresh instead of fencing it. The reader's next statement
// then meets the fence, as after any later commit.
TEST_F(ConnDb, RefreshOutlastsAWriterBetweenItsCaptureAndItsReads) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
    const std::string path = (dir_ / (wal ? "refresh_wal.db" : "refresh_journal.db")).string();
    TableWriter w = table_writer(path, wal);
    ASSERT_TRUE(w.conn);
    auto reader = Connection::open_read_only(path);
    ASSERT_TRUE(reader) << reader.error().text();
    w.write(1);

    // The refresh's first reads of the main file are its capture's looks at
    // the change counter (two around the log's scan, one with no log); the
    // next is the schema's.
    const int schema_read = wal ? 3 : 2;
    testing_support::WriteAtRead late(path, schema_read, [&w] { w.write(2); });
    auto moved = (*reader)->refresh_read_view();
    late.finish();
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_TRUE(*moved);
    EXPECT_GT(late.reads(), schema_read);
    EXPECT_TRUE(late.written());

    auto fenced = (*reader)->execute_inner("SELECT COUNT(*) FROM t", {}, std::nullopt);
    ASSERT_FALSE(fenced);
    EXPECT_EQ(fenced.error().kind(), ErrorKind::SnapshotFence) << fenced.error().text();
    ASSERT_TRUE((*reader)->refresh_read_view());
    auto count = (*reader)->execute_inner("SELECT COUNT(*) FROM t", {}, std::nullopt);
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(only_integer(*count), 3);
  }
}

// The rows of `sql` as text, one "a|b" a row.
std::vector<std::string> rows_of(Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto r = c.execute_inner(sql, {}, std::nullopt);
  EXPECT_TRUE(r) << sql << ": " << r.error().text();
  if (!r) return out;
  for (const auto& row : r->rows) {
    std::string line;
    for (const Value& v : row.values) {
      if (!line.empty()) line += '|';
      line += v.tag() == Value::Tag::Integer ? std::to_string(v.as_integer())
              : v.tag() == Value::Tag::Text  ? v.as_text()
                                             : "?";
    }
    out.push_back(std::move(line));
  }
  return out;
}

// A refresh past commits that wrote rows only keeps the schema it has; one
// past any DDL, whatever else came with it, holds what a fresh open reads.
TEST_F(ConnDb, RefreshedSchemaIsAFreshOpensAcrossRowsAndDdl) {
  const std::vector<std::vector<std::string>> steps = {
      {"INSERT INTO t (id, v) VALUES ('b', 2)"},
      {"ALTER TABLE t ADD COLUMN c INTEGER"},
      {"UPDATE t SET c = 5 WHERE id = 'a'", "CREATE INDEX t_v ON t (v)"},
      {"INSERT INTO t (id, v) VALUES ('c', 3)"},
      // The history grows by texts it already holds.
      {"DROP TABLE t", "CREATE TABLE t (id TEXT PRIMARY KEY, v INTEGER)", "INSERT INTO t (id, v) VALUES ('d', 4)"},
      {"ALTER TABLE t RENAME TO u", "CREATE TABLE t (x TEXT)", "INSERT INTO t (x) VALUES ('e')"},
      {"ALTER TABLE u DROP COLUMN v"},
      {"CREATE TABLE IF NOT EXISTS w (a INTEGER)", "CREATE TABLE IF NOT EXISTS w (a INTEGER)", "VACUUM"},
  };
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
    const std::string path = (dir_ / (wal ? "schema_wal.db" : "schema_journal.db")).string();
    auto writer = Connection::open(path);
    ASSERT_TRUE(writer) << writer.error().text();
    auto exec = [&](const std::string& sql) {
      auto r = (*writer)->execute_inner(sql, {}, std::nullopt);
      EXPECT_TRUE(r) << sql << ": " << r.error().text();
    };
    if (wal) exec("PRAGMA journal_mode = WAL");
    exec("CREATE TABLE t (id TEXT PRIMARY KEY, v INTEGER)");
    exec("INSERT INTO t (id, v) VALUES ('a', 1)");
    auto reader = Connection::open_read_only(path);
    ASSERT_TRUE(reader) << reader.error().text();
    ASSERT_TRUE((*reader)->execute_inner("SELECT * FROM t", {}, std::nullopt));
    for (std::size_t k = 0; k < steps.size(); ++k) {
      SCOPED_TRACE("step " + std::to_string(k));
      for (const std::string& sql : steps[k]) exec(sql);
      auto moved = (*reader)->refresh_read_view();
      ASSERT_TRUE(moved) << moved.error().text();
      EXPECT_TRUE(*moved);
      auto fresh = Connection::open_read_only(path);
      ASSERT_TRUE(fresh) << fresh.error().text();
      Schema& had = ConnectionParts::schema(**reader);
      Schema& now = ConnectionParts::schema(**fresh);
      EXPECT_EQ(had.roots(), now.roots());
      for (const auto& [table, root] : now.roots()) {
        SCOPED_TRACE(table);
        EXPECT_EQ(had.catalog().column_names(table), now.catalog().column_names(table));
        EXPECT_EQ(had.catalog_col_index_columns(table), now.catalog_col_index_columns(table));
        const std::string sql = "SELECT * FROM " + table;
        auto a = (*reader)->execute_inner(sql, {}, std::nullopt);
        auto b = (*fresh)->execute_inner(sql, {}, std::nullopt);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a->columns, *b->columns);
        EXPECT_EQ(rows_of(**reader, sql), rows_of(**fresh, sql));
      }
    }
  }
}


// An executemany outside BEGIN whose commit a reader refuses (rollback-journal
// mode, the reader holding writers off past the busy timeout) leaves no
// transaction behind, whatever the statement: the next autocommit write is
// its own and survives a reopen, and nothing of the refused rows does.
TEST_F(ConnDb, RefusedExecutemanyLeavesNoTransaction) {
  const Value a = Value::text("a"), b = Value::text("b"), x = Value::text("x");
  const struct {
    const char* sql;
    std::vector<std::vector<Value>> rows;
  } cases[] = {
      {"UPDATE t SET v = ? WHERE id = ?", {{Value::integer(5), a}, {Value::integer(6), b}}},
      {"DELETE FROM t WHERE id = ?", {{a}, {b}}},
      {"INSERT INTO t (id, v) VALUES (?, ?)", {{x, Value::integer(1)}, {Value::text("y"), Value::integer(2)}}},
      {"INSERT OR IGNORE INTO t (id, v) VALUES (?, ?)", {{a, Value::integer(9)}, {x, Value::integer(1)}}},
      {"INSERT OR REPLACE INTO t (id, v) VALUES (?, ?)", {{a, Value::integer(9)}, {x, Value::integer(1)}}},
      {"INSERT INTO t (id, v) VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET v = excluded.v",
       {{a, Value::integer(9)}, {x, Value::integer(1)}}},
  };
  const std::string path = (dir_ / "db").string();
  const std::vector<std::string> before = {"a|1", "b|2", "c|3"};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string late = "late" + std::to_string(n++);
    run("DROP TABLE IF EXISTS t");
    run("CREATE TABLE t (id TEXT PRIMARY KEY, v INTEGER)");
    run("CREATE INDEX t_v ON t (v)");
    for (const char* row : {"('a', 1)", "('b', 2)", "('c', 3)"}) run(std::string("INSERT INTO t (id, v) VALUES ") + row);
    run("PRAGMA busy_timeout = 100");
    {
      auto held = ravezeveze::Store::open_read_only(path, /*hold_writers=*/true);
      ASSERT_TRUE(held) << held.error().message();
      auto refused = conn_->executemany(c.sql, c.rows);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(), "database is locked");
      EXPECT_FALSE(conn_->in_transaction());
      EXPECT_EQ(rows_of(*conn_, "SELECT id, v FROM t ORDER BY id"), before);
    }
    run("INSERT INTO t (id, v) VALUES ('" + late + "', 7)");
    EXPECT_FALSE(conn_->in_transaction());
    conn_.reset();
    auto reopened = Connection::open(path);
    ASSERT_TRUE(reopened) << reopened.error().text();
    conn_ = std::move(*reopened);
    std::vector<std::string> after = before;
    after.push_back(late + "|7");
    EXPECT_EQ(rows_of(*conn_, "SELECT id, v FROM t ORDER BY id"), after);
    EXPECT_EQ(rows_of(*conn_, "SELECT id FROM t WHERE v = 7"), std::vector<std::string>{late});
  }
}

// A schema change a reader refuses leaves the table's write generation in
// memory as the file keeps it, for the next open and the next advance alike;
// the change, made once the reader is gone, advances it.
TEST_F(ConnDb, RefusedSchemaChangeLeavesTheGenerationAsTheFileHasIt) {
  const std::string path = (dir_ / "db").string();
  for (const char* ddl : {"DROP TABLE t", "ALTER TABLE t RENAME TO u", "ALTER TABLE t DROP COLUMN b"}) {
    SCOPED_TRACE(ddl);
    run("DROP TABLE IF EXISTS t");
    run("DROP TABLE IF EXISTS u");
    run("CREATE TABLE t (id TEXT, a INTEGER, b TEXT)");
    run("CREATE INDEX t_a ON t (a)");
    run("INSERT INTO t (id, a, b) VALUES ('r1', 1, 'x')");
    run("PRAGMA busy_timeout = 100");
    const std::int64_t before = generation("t");
    {
      auto held = ravezeveze::Store::open_read_only(path, /*hold_writers=*/true);
      ASSERT_TRUE(held) << held.error().message();
      auto refused = conn_->execute_inner(ddl, {}, std::nullopt);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(), "database is locked");
    }
    EXPECT_EQ(generation("t"), before);
    conn_.reset();
    auto reopened = Connection::open(path);
    ASSERT_TRUE(reopened) << reopened.error().text();
    conn_ = std::move(*reopened);
    EXPECT_EQ(generation("t"), before);
    run(ddl);
    EXPECT_GT(generation("t"), before);
  }
}

}  // namespace
}  // namespace vazizuvaruv::conn
