// Differential test of the access paths: every statement runs through the
// engine connection twice, once as the executor chooses (indexes built,
// lent, maintained, handed over) and once with the test-only plain path
// forced (every row source a full scan), and the two answers must agree:
// rows, their order, names, rowcount and error messages.
//
// Where the index-served answer is defined apart from a scan's, the plain
// answer is first narrowed to what that rule gives, so the rule is held too:
//   - `WHERE id = 'x'` under a positive LIMIT answers the row the id index
//     holds (the highest rowid whose id is that Text), else none;
//   - `WHERE id IN (...)` answers those rows once each, in list order before
//     ORDER BY;
//   - a WHERE the column index serves (col = v, col IN (...), their AND/OR
//     forms on declared index columns) finds only rows holding the value's
//     own kind (Integer 5 does not find Text '5');
//   - `ORDER BY c DESC LIMIT k` on a declared index column takes whole
//     buckets of c from the top until k rows; a `c > 'text'` bound keeps
//     text and blobs only;
//   - UPDATE by id = / id IN changes the rows the id index names, UPDATE
//     through the column index the rows of the value's own kind;
//   - the column index keys reals by value: -0.0 finds 0.0, NaN every NaN;
//   - the column index serves the columns declared now, whatever statements
//     and indexes came before.
// A row is named by a test-owned column `seq`, unique and never written, so
// a narrowed plain statement is `(WHERE) AND NOT (seq IN (...))`, naming the
// rows WHERE holds for that the rule leaves out.
// Two answers are held against the statement's own meaning instead of
// another path: the rows of `LIMIT k OFFSET m` are that window of the rows
// the statement answers without them (a lone aggregate keeps its one row
// whatever the OFFSET), and under ORDER BY and a positive LIMIT they are the
// head of the stable sort of every row.
//
// Writes run on two databases with the same history (one writer per file,
// one with the plain path for its statements, whose every INSERT finds its
// conflict owner in maps built afresh, while the other keeps them across
// statements, executemany rows and transactions); after each, both tables must
// be equal, neither writer may be left in a transaction the history did not
// open, and every index either writer holds built (id, column, ordered and
// UNIQUE conflict index) must equal one built afresh from the table.
//
// Read-only connections of the chosen file refresh after the writer's
// statements (or open fresh, adopting what the writer published or
// persisted) and answer SELECTs, which must equal the plain writer's answer;
// their built indexes are held against fresh builds of their snapshot too,
// after each refresh as well. A refresh that can tell which pages changed
// keeps the built indexes of every table whose tree, columns and index
// columns stayed (the id index while every row held its own id).
//
// Tables vary by seed: a unique `id TEXT PRIMARY KEY`, a plain `id TEXT` or
// an untyped `id` (duplicate, NULL, Integer, Real and Text ids), declared
// index columns or none, mixed kinds in one column, NaN (of either sign),
// -0.0 and the infinities beside numbers, numbers stored as text, a
// UNIQUE `created` column, long values stored in overflow pages, both
// journal modes, small leaves or (for the large tables) the default ones.
// Between statements come INSERTs (plain, conflict forms), executemany of
// every statement kind, transactions that commit or roll back, DDL (CREATE
// INDEX, ADD and DROP COLUMN, RENAME or DROP then CREATE under the same
// name), reopens that adopt the persisted indexes, and writes, executemany,
// COMMIT and DDL refused by a reader that holds writers off the file.
//
// The cases (path_diff_test.cc, path_diff_history_test.cc) differ in their
// mix of steps and the tables' sizes. More seeds on demand:
//   VAZ_DIFF_SEEDS=1000 VAZ_DIFF_SEED_START=5000 VAZ_DIFF_STEPS=300
//     build/test/vazizuvaruv/vazizuvaruv_path_diff --gtest_filter=<case>
// (VAZ_DIFF_VERBOSE=1 prints how often each rule decided; VAZ_DIFF_TRACE=1
// every statement of the history with its rule and answer.) A failure names
// the seed, the step, the statement and its parameters, the rule applied,
// and the expected and actual answers; a case stops after five failing
// seeds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vazizuvaruv/conn.h"

namespace vazizuvaruv::path_diff {

using conn::Connection;
using conn::CursorState;
using ravezeveze::Value;

// ------------------------------------------------------------ values

inline Value I(std::int64_t i) { return Value::integer(i); }
inline Value R(double d) { return Value::real(d); }
inline Value T(std::string s) { return Value::text(std::move(s)); }
inline Value N() { return Value::null(); }

// Same kind and same contents (reals bit for bit, so NaN equals NaN).
bool same(const Value& a, const Value& b);
// Same kind and the same value as a key: reals by value, -0.0 as 0.0, any
// NaN as any other.
bool same_key(const Value& a, const Value& b);
// For messages: long texts are cut.
std::string show(const Value& v);

// A value the statement carries: as a literal in its text, or bound to `?`.
struct Lit {
  Value v;
  bool param = false;
};

// Negative numbers, some reals and long texts go as parameters.
bool needs_param(const Value& v);

// --------------------------------------------------------- statements

// A WHERE clause as generated: the shapes the recognisers look at.
struct Cond {
  enum Kind { Cmp, And, Or, Not, IsNull, NotNull, In, NotIn, Like, CoalesceEq } kind = Cmp;
  std::string col;
  std::string op;
  Lit v;
  bool lit_left = false;
  std::vector<Lit> items;
  std::vector<Cond> kids;
};

struct SqlText {
  std::string sql;
  std::vector<Value> params;
  void lit(const Lit& l);
};

struct OrderTerm {
  std::string col;
  bool desc = false;
  bool datetime = false;
};

struct Select {
  enum Kind { Star, Cols, Exprs, Count, Agg, Group } kind = Star;
  std::vector<std::string> cols;                                  // Cols
  std::vector<std::pair<std::string, std::optional<Lit>>> exprs;  // Exprs: (text, the `?` it binds)
  std::string agg, agg_col;                                       // Agg: sum/min/max
  bool count_alias = false;
  std::string group_col, having_op;
  // The select list of a Group: the column and COUNT(*) AS c, the two the
  // other way round, the column alone, or those with `seq` beside them.
  enum GroupList { ColCount, CountCol, ColOnly, WithSeq } group_list = ColCount;
  std::int64_t having_n = 0;
  bool having = false;
  std::optional<Cond> where;
  std::vector<OrderTerm> order;
  std::optional<Lit> limit, offset;
  int surplus = 0;  // extra parameters (or, at -1, one too few), for the binder's messages
};

struct Update {
  std::vector<std::pair<std::string, Lit>> sets;
  std::vector<std::string> set_exprs;  // `c = <column or COALESCE(...)>`, in order after `sets`
  std::optional<Cond> where;
};

struct Delete {
  std::optional<Cond> where;
};

// The statements' texts; `narrow` is ANDed to the WHERE.
SqlText render(const Select& s, const std::string& narrow = "");
SqlText render(const Update& u, const std::string& narrow = "");
SqlText render(const Delete& d);

// The id paths' recognisers: the Text of `id = 'x'`, the Texts of `id IN`.
std::optional<std::string> id_eq(const std::optional<Cond>& w);
std::optional<std::vector<std::string>> id_in(const std::optional<Cond>& w);

// What the column index answers for: (column, value) probes of col = v,
// col IN (...), AND through its first served side, OR through both.
using Probes = std::vector<std::pair<std::string, Value>>;
std::optional<Probes> probes_for(const std::optional<Cond>& w, const std::set<std::string>& indexed);

// Outer none: not only text lower bounds on `col`; inner: the greatest.
std::optional<std::optional<std::string>> pure_bound(const Cond& c, const std::string& col);

// ------------------------------------------------------------- answers

// One stored row as the plain path reads it: rowid and the table's columns.
struct StoredRow {
  std::int64_t rowid;
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<Value> values;
  // NULL for a column the table lacks, as the engine reads it.
  const Value& at(const std::string& col) const;
  std::int64_t seq() const { return at("seq").as_integer(); }
};

// A condition that holds for exactly the rows of these `seq` values.
std::string seq_in(const std::vector<std::int64_t>& seqs);

std::string describe(const Result<CursorState>& r);
bool same_answer(const Result<CursorState>& a, const Result<CursorState>& b);
// The rows LIMIT `limit` OFFSET `offset` keep of `all` (a negative LIMIT
// keeps every row, a negative OFFSET skips none).
CursorState window(const CursorState& all, std::int64_t limit, std::int64_t offset);

// Every index `c` holds built for a table against one built afresh from
// the table as `c` sees it; empty when all agree.
std::string index_fault(Connection& c);

// ------------------------------------------------------------- the run

// How a case spends its steps (weights, any scale) and shapes its tables.
struct Mix {
  int select = 0, update = 0, remove = 0, insert = 0, executemany = 0, transaction = 0, reopen = 0, ddl = 0,
      reader = 0, windows = 0;
  // Thousands of rows at the default leaf size, with gaps and long values.
  bool large = false;
  // The share of writes, executemany, COMMITs and DDL run while a reader
  // holds writers off both files (percent): in rollback-journal mode their
  // commits are refused, in write-ahead mode only checkpoints wait.
  int busy = 0;
  // The share of SELECTs (percent) run as the first statements after the
  // connection's read indexes were dropped, on the writer and on a reader
  // refreshed to it, each twice: the first answers without the indexes, the
  // second builds them.
  int first_reads = 0;
  // Every file in write-ahead mode (else two in five).
  bool write_ahead = false;
  // The share of tables whose leaves hold 3 to 16 cells (percent); unset:
  // 30 of those not large.
  std::optional<int> small_leaves = std::nullopt;
  // The share of readers' catch-ups after a write that a checkpoint of
  // both files precedes (percent).
  int checkpoint = 0;
  // The share of tables (percent) that start without a CREATE INDEX; unset:
  // 30 where the history runs DDL, else 10.
  std::optional<int> undeclared = std::nullopt;
  // The share of WHERE clauses (percent) that are ranges on a declared
  // column; such cases load some hundreds of rows and often declare the
  // columns of mixed kinds.
  int ranges = 0;
};

class PathDiff {
 public:
  PathDiff(std::uint64_t seed, const std::filesystem::path& dir, const Mix& mix);
  ~PathDiff();

  // False after the first disagreement, which is reported.
  bool run(int steps);

  // How often each rule decided, and how many answers were errors or empty:
  // VAZ_DIFF_VERBOSE=1 prints them, to see that the statements reach the paths.
  static std::map<std::string, std::tuple<int, int, int>>& tallies();

  // What a refresh must keep of a reader's indexes (see refresh).
  struct HeldIndexes {
    std::uint32_t root = 0;
    std::vector<std::string> columns, index_columns;
    bool id = false, col = false, ordered = false, key = false, range = false;
    bool ids_unique = false;  // built, every row holding its own id
  };
  static std::map<std::string, HeldIndexes> held_indexes(Connection& c);

 private:
  struct ColumnDecl {
    std::string name, type;
  };
  struct Reader {
    std::unique_ptr<Connection> conn;
    std::int64_t seen = -1;  // the writer's write count it last caught up with
  };
  // Readers holding writers off both files, while it lives.
  struct BusyReaders {
    std::unique_ptr<ravezeveze::Store> plain, chosen;
  };

  // ---- random choices
  int roll(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return roll(100) < percent; }
  template <class T>
  const T& one_of(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(roll(static_cast<int>(v.size())))];
  }

  // ---- connections and reporting (path_diff_test.cc)
  bool open();
  bool load_large_table();
  static Result<CursorState> run_on(Connection& c, bool plain, const std::string& sql, std::vector<Value> params);
  Result<CursorState> plain(const SqlText& s) { return run_on(*plain_, true, s.sql, s.params); }
  Result<CursorState> chosen(const SqlText& s) { return run_on(*chosen_, false, s.sql, s.params); }
  // Runs `sql` on both writers: none (reported) when the answers differ,
  // else whether it succeeded.
  std::optional<bool> both(const std::string& sql, const char* what);
  // executemany of `sql` over `rows` on both writers, the plain one on the
  // plain path; counts one write. Their answers, plain first.
  std::pair<Result<CursorState>, Result<CursorState>> many_on_both(const std::string& sql,
                                                                   const std::vector<std::vector<Value>>& rows);
  bool fail(const std::string& rule, const std::string& statement, const std::string& expected,
            const std::string& got);
  static std::string statement(const SqlText& s);
  // Counts the rule's decision; VAZ_DIFF_TRACE=1 prints each statement
  // with its rule and answer, to follow a failing seed's history.
  void tally(const std::string& rule, const Result<CursorState>& got, const std::string& shown = "");

  // ---- the table's columns and rows
  std::vector<std::string> column_names() const;
  bool has_column(const std::string& c) const;
  std::string create_table_sql() const;
  bool snapshot();

  // ---- value domains and WHERE
  Value id_value();
  Value value_for(const std::string& name);
  Lit lit_for(const std::string& col);
  std::string any_column();
  // The PRIMARY KEY and UNIQUE columns the table declares.
  std::vector<std::string> key_columns() const;
  // Equalities on two key columns, often a row's values in another kind.
  Cond key_pair();
  Cond atom();
  // `col op literal` by <, <=, > or >=, the literal of any kind.
  Cond range_bound(const std::string& col);
  // A range (or one bound) on a declared column; `narrow`: both ends at one
  // value a row holds. REQUIRES: a declared column.
  Cond range_cond(bool narrow);
  Cond cond(int depth = 0);
  std::optional<Cond> maybe_where(int percent);

  // ---- SELECT and the rules' answers
  std::optional<Lit> limit_value(bool offset);
  Select make_select();
  void select();
  // Compares one SELECT on the chosen writer (and, now and then, a reader)
  // with its expected answer.
  void check_select(const Select& s);
  static Select effective(const Select& s);
  // The plain answer of a WHERE comparing a column with numbers, against
  // the comparison of the rows' numbers in ORDER BY's order.
  void check_numeric_where(const Select& s);
  // `served`: the columns the connection's column index covers.
  std::pair<std::string, Result<CursorState>> expected_select(const Select& s, const std::set<std::string>& served);
  // The columns the column index serves: the declared ones, on every
  // connection, whatever its history.
  std::set<std::string> served_columns() const;
  // The plain answer of `s` narrowed by `narrow`, held against the window
  // of its answer without LIMIT and OFFSET.
  Result<CursorState> plain_select(const Select& s, const std::string& narrow = "");
  Result<CursorState> narrowed(const Select& s, const std::vector<const StoredRow*>& rows) {
    return plain_select(s, excluding(s.where, rows));
  }
  // What narrows `where` to the rows of `keep`: a condition leaving out the
  // other rows it holds for on the plain path; empty when there are none.
  std::string excluding(const std::optional<Cond>& where, const std::vector<const StoredRow*>& keep);
  std::vector<const StoredRow*> probed(const Probes& probes) const;
  const StoredRow* id_holder(const std::string& x) const;
  std::vector<const StoredRow*> id_list_rows(const std::vector<std::string>& ids) const;
  Result<CursorState> from_candidates(const Select& s, std::vector<const StoredRow*> candidates);
  std::vector<const StoredRow*> top_buckets(const std::string& col, std::int64_t k,
                                            const std::optional<std::string>& bound) const;
  // Many windows of one statement, OFFSETs across the leaves' boundaries.
  void windows();
  // A SELECT run as the first statements after the indexes were dropped.
  void first_statements(const Select& s);
  // Often a WHERE whose index keeps an answer of its own (ids rows hold, a
  // declared column's value of any kind) or the top rows of a declared column.
  Select index_shaped_select();

  // ---- writes on both files
  void write(const SqlText& chosen_text, const std::optional<SqlText>& plain_text, const std::string& rule);
  void check_tables(const std::string& after);
  void update();
  void remove();
  std::vector<Value> new_row();
  std::string insert_sql() const;
  // The INSERT of a bulk load: OR IGNORE, but plain on a large table whose
  // id is no key (an OR IGNORE there looks for its target per row).
  std::string bulk_insert_sql() const;
  void insert();

  // ---- the history between statements (path_diff_history_test.cc)
  std::optional<BusyReaders> maybe_busy();
  bool busy_readers(BusyReaders& out);
  void executemany();
  void transaction();
  void ddl();
  bool recreate_table(bool rename);
  void reopen();
  // A fresh reader of the chosen file (the oldest of three goes).
  bool open_reader();
  void reader_step();
  Select focused_select();
  bool refresh(Reader& r);
  // The reader's answer to `s` against the plain writer's, by the rules of
  // the indexes the reader holds.
  void on_reader(Reader& r, const Select& s);
  void readers_after_write();
  // Every reader catches up and answers a SELECT that meets its indexes.
  void readers_answer();

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  std::filesystem::path dir_;
  Mix mix_;
  int step_ = -1;
  bool ok_ = true;
  bool wal_ = false;
  std::unique_ptr<Connection> plain_, chosen_;
  std::vector<Reader> readers_;
  std::string id_decl_;
  std::vector<std::string> table_key_;  // a composite PRIMARY KEY, when declared
  std::vector<ColumnDecl> columns_;
  // Declared index columns of t, also those it lacks (dropped or misspelt).
  std::set<std::string> indexed_;
  // The declared column most ranges are on, so that its ordered index is
  // built and read rather than replaced by another column's.
  std::string range_col_;
  std::vector<StoredRow> rows_;
  std::vector<Select> history_;
  std::int64_t next_seq_ = 0;
  std::int64_t writes_ = 0;  // statements run on the writers that may change the file
  bool in_txn_ = false;      // the history opened a transaction
  int tables_made_ = 0;      // names for renamed tables and new indexes
  bool trace_ = false;
};

std::uint64_t env_or(const char* name, std::uint64_t fallback);

// Runs the seeds VAZ_DIFF_SEED_START (1) on, VAZ_DIFF_SEEDS of them
// (`seeds`), VAZ_DIFF_STEPS steps each (`steps`), in a directory of their own.
void run_seeds(const Mix& mix, std::uint64_t seeds, int steps);

}  // namespace vazizuvaruv::path_diff
