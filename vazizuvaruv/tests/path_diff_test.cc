// Differential test of the access paths: every statement runs through the
// engine connection twice, once as the executor chooses (indexes built,
// lent, maintained) and once with the test-only plain path forced (every
// row source a full scan), and the two answers must agree: rows, their
// order, names, rowcount and error messages.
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
//     through the column index the rows of the value's own kind.
// A row is named by a test-owned column `seq`, unique and never written, so
// a narrowed plain statement is `(WHERE) AND seq IN (...)`.
//
// Writes run on two databases with the same history (one connection per
// file, one with the plain path for its statements); after each, both
// tables must be equal, and every index either connection holds built (id,
// column, ordered and UNIQUE conflict index) must equal one built afresh
// from the table.
//
// Tables vary by seed: a unique `id TEXT PRIMARY KEY`, a plain `id TEXT` or
// an untyped `id` (duplicate, NULL, Integer, Real and Text ids), declared
// index columns, mixed kinds in one column, a UNIQUE `created` column, both
// file modes, small leaves.
// Between statements come INSERTs (plain, conflict forms, executemany),
// transactions that commit or roll back, reopens that adopt the persisted
// indexes, and some SELECTs run again on a read-only connection.
//
// In CI seeds 1-25 run in a few seconds. More on demand:
//   VAZ_DIFF_SEEDS=1000 VAZ_DIFF_SEED_START=5000 VAZ_DIFF_STEPS=300
//     build/test/vazizuvaruv/vazizuvaruv_path_diff
// (VAZ_DIFF_STEPS statements a seed, 120 by default; VAZ_DIFF_VERBOSE=1
// prints how often each rule decided.) A failure names the seed, the step,
// the statement and its parameters, the rule applied, and the expected and
// actual answers; the run stops after five failing seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "conn/parts.h"
#include "conn/schema.h"
#include "conn/table_caches.h"
#include "eval/eval.h"
#include "exec/exec.h"
#include "exec/plain_path.h"
#include "index/index.h"
#include "test_dir.h"
#include "vazizuvaruv/conn.h"

namespace vazizuvaruv {
namespace {

using conn::Connection;
using conn::CursorState;

// ------------------------------------------------------------ values

Value I(std::int64_t i) { return Value::integer(i); }
Value R(double d) { return Value::real(d); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value N() { return Value::null(); }

bool same(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case Value::Tag::Null: return true;
    case Value::Tag::Integer: return a.as_integer() == b.as_integer();
    case Value::Tag::Real: return std::bit_cast<std::uint64_t>(a.as_real()) == std::bit_cast<std::uint64_t>(b.as_real());
    case Value::Tag::Text: return a.as_text() == b.as_text();
    case Value::Tag::Blob: return a.as_blob() == b.as_blob();
  }
  return false;
}

std::string show(const Value& v) {
  std::ostringstream o;
  switch (v.tag()) {
    case Value::Tag::Null: return "NULL";
    case Value::Tag::Integer: return std::to_string(v.as_integer());
    case Value::Tag::Real: o << v.as_real() << "r"; return o.str();
    case Value::Tag::Text: return "'" + v.as_text() + "'";
    case Value::Tag::Blob: {
      o << "X'";
      for (auto b : v.as_blob()) o << std::hex << (b >> 4) << (b & 15);
      o << "'";
      return o.str();
    }
  }
  return "?";
}

// A value the statement carries: as a literal in its text, or bound to `?`.
struct Lit {
  Value v;
  bool param = false;
};

// Negative numbers and some reals have no literal form in the language.
bool needs_param(const Value& v) {
  if (v.tag() == Value::Tag::Integer) return v.as_integer() < 0;
  if (v.tag() == Value::Tag::Real) return !(v.as_real() >= 0 && v.as_real() * 4 == std::floor(v.as_real() * 4));
  return false;
}

std::string literal(const Value& v) {
  switch (v.tag()) {
    case Value::Tag::Null: return "NULL";
    case Value::Tag::Integer: return std::to_string(v.as_integer());
    case Value::Tag::Real: {
      std::ostringstream o;
      o.precision(17);
      o << std::fixed << v.as_real();
      std::string s = o.str();
      while (s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
      return s;
    }
    case Value::Tag::Text: return "'" + v.as_text() + "'";
    case Value::Tag::Blob: return show(v);
  }
  return "NULL";
}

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
  void lit(const Lit& l) {
    if (l.param) {
      sql += "?";
      params.push_back(l.v);
    } else {
      sql += literal(l.v);
    }
  }
};

void render(const Cond& c, SqlText& out) {
  switch (c.kind) {
    case Cond::Cmp:
      if (c.lit_left) {
        out.lit(c.v);
        out.sql += " " + c.op + " " + c.col;
      } else {
        out.sql += c.col + " " + c.op + " ";
        out.lit(c.v);
      }
      return;
    case Cond::And:
    case Cond::Or:
      out.sql += "(";
      render(c.kids[0], out);
      out.sql += c.kind == Cond::And ? " AND " : " OR ";
      render(c.kids[1], out);
      out.sql += ")";
      return;
    case Cond::Not:
      out.sql += "NOT (";
      render(c.kids[0], out);
      out.sql += ")";
      return;
    case Cond::IsNull: out.sql += c.col + " IS NULL"; return;
    case Cond::NotNull: out.sql += c.col + " IS NOT NULL"; return;
    case Cond::In:
    case Cond::NotIn:
      out.sql += c.col + (c.kind == Cond::In ? " IN (" : " NOT IN (");
      for (std::size_t i = 0; i < c.items.size(); ++i) {
        if (i) out.sql += ", ";
        out.lit(c.items[i]);
      }
      out.sql += ")";
      return;
    case Cond::Like:
      out.sql += c.col + " LIKE ";
      out.lit(c.v);
      return;
    case Cond::CoalesceEq:
      out.sql += "COALESCE(" + c.col + ", 'zz') = ";
      out.lit(c.v);
      return;
  }
}

struct OrderTerm {
  std::string col;
  bool desc = false;
  bool datetime = false;
};

struct Select {
  enum Kind { Star, Cols, Exprs, Count, Agg, Group } kind = Star;
  std::vector<std::string> cols;         // Cols
  std::vector<std::pair<std::string, std::optional<Lit>>> exprs;  // Exprs: (text, the `?` it binds)
  std::string agg, agg_col;              // Agg: sum/min/max
  bool count_alias = false;
  std::string group_col, having_op;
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

// The text of a SELECT; `narrow` is ANDed to its WHERE.
SqlText render(const Select& s, const std::string& narrow = "") {
  SqlText out;
  out.sql = "SELECT ";
  switch (s.kind) {
    case Select::Star: out.sql += "*"; break;
    case Select::Cols:
      for (std::size_t i = 0; i < s.cols.size(); ++i) out.sql += (i ? ", " : "") + s.cols[i];
      break;
    case Select::Exprs:
      for (std::size_t i = 0; i < s.exprs.size(); ++i) {
        out.sql += i ? ", " : "";
        out.sql += s.exprs[i].first;
        if (s.exprs[i].second) out.params.push_back(s.exprs[i].second->v);
      }
      break;
    case Select::Count: out.sql += s.count_alias ? "COUNT(*) AS cnt" : "COUNT(*)"; break;
    case Select::Agg: out.sql += s.agg + "(" + s.agg_col + ")"; break;
    case Select::Group: out.sql += s.group_col + ", COUNT(*) AS c"; break;
  }
  out.sql += " FROM t";
  if (s.where || !narrow.empty()) {
    out.sql += " WHERE ";
    if (s.where) {
      out.sql += "(";
      render(*s.where, out);
      out.sql += ")";
    }
    if (!narrow.empty()) out.sql += (s.where ? " AND " : "") + narrow;
  }
  if (s.kind == Select::Group) {
    out.sql += " GROUP BY " + s.group_col;
    if (s.having) out.sql += " HAVING COUNT(*) " + s.having_op + " " + std::to_string(s.having_n);
  }
  for (std::size_t i = 0; i < s.order.size(); ++i) {
    out.sql += i ? ", " : " ORDER BY ";
    out.sql += s.order[i].datetime ? "datetime(" + s.order[i].col + ")" : s.order[i].col;
    out.sql += s.order[i].desc ? " DESC" : (i % 2 ? " ASC" : "");
  }
  if (s.limit) {
    out.sql += " LIMIT ";
    out.lit(*s.limit);
    if (s.offset) {
      out.sql += " OFFSET ";
      out.lit(*s.offset);
    }
  }
  for (int i = 0; i < s.surplus; ++i) out.params.push_back(I(i));
  if (s.surplus < 0 && !out.params.empty()) out.params.pop_back();
  return out;
}

SqlText render(const Update& u, const std::string& narrow = "") {
  SqlText out;
  out.sql = "UPDATE t SET ";
  bool first = true;
  for (const auto& [c, v] : u.sets) {
    out.sql += (first ? "" : ", ") + c + " = ";
    out.lit(v);
    first = false;
  }
  for (const std::string& e : u.set_exprs) {
    out.sql += (first ? "" : ", ") + e;
    first = false;
  }
  if (u.where || !narrow.empty()) {
    out.sql += " WHERE ";
    if (u.where) {
      out.sql += "(";
      render(*u.where, out);
      out.sql += ")";
    }
    if (!narrow.empty()) out.sql += (u.where ? " AND " : "") + narrow;
  }
  return out;
}

SqlText render(const Delete& d) {
  SqlText out;
  out.sql = "DELETE FROM t";
  if (d.where) {
    out.sql += " WHERE ";
    render(*d.where, out);
  }
  return out;
}

// ------------------------------------- the index paths' own answers

std::optional<std::string> id_eq(const std::optional<Cond>& w) {
  if (!w || w->kind != Cond::Cmp || (w->op != "=" && w->op != "==") || w->col != "id") return std::nullopt;
  if (w->v.v.tag() != Value::Tag::Text) return std::nullopt;
  return w->v.v.as_text();
}

std::optional<std::vector<std::string>> id_in(const std::optional<Cond>& w) {
  if (!w || w->kind != Cond::In || w->col != "id" || w->items.empty()) return std::nullopt;
  std::vector<std::string> ids;
  for (const Lit& l : w->items) {
    if (l.v.tag() != Value::Tag::Text) return std::nullopt;
    ids.push_back(l.v.as_text());
  }
  return ids;
}

using Probes = std::vector<std::pair<std::string, Value>>;

// What the column index answers for: col = v, col IN (...), AND through its
// first served side, OR through both.
bool collect_probes(const Cond& c, const std::set<std::string>& indexed, Probes& out) {
  switch (c.kind) {
    case Cond::In:
      if (!indexed.contains(c.col)) return false;
      for (const Lit& l : c.items) out.emplace_back(c.col, l.v);
      return true;
    case Cond::Cmp:
      if ((c.op != "=" && c.op != "==") || !indexed.contains(c.col)) return false;
      out.emplace_back(c.col, c.v.v);
      return true;
    case Cond::And: {
      for (const Cond& k : c.kids) {
        Probes p;
        if (collect_probes(k, indexed, p)) {
          out.insert(out.end(), p.begin(), p.end());
          return true;
        }
      }
      return false;
    }
    case Cond::Or: {
      Probes l, r;
      if (!collect_probes(c.kids[0], indexed, l) || !collect_probes(c.kids[1], indexed, r)) return false;
      out.insert(out.end(), l.begin(), l.end());
      out.insert(out.end(), r.begin(), r.end());
      return true;
    }
    default: return false;
  }
}

std::optional<Probes> probes_for(const std::optional<Cond>& w, const std::set<std::string>& indexed) {
  if (!w || indexed.empty()) return std::nullopt;
  Probes p;
  if (!collect_probes(*w, indexed, p) || p.empty()) return std::nullopt;
  return p;
}

// Outer none: not only text lower bounds on `col`; inner: the greatest.
std::optional<std::optional<std::string>> pure_bound(const Cond& c, const std::string& col) {
  if (c.kind == Cond::Cmp && (c.op == ">" || c.op == ">=") && !c.lit_left && c.col == col &&
      c.v.v.tag() == Value::Tag::Text)
    return std::optional<std::string>(c.v.v.as_text());
  if (c.kind == Cond::And) {
    auto a = pure_bound(c.kids[0], col), b = pure_bound(c.kids[1], col);
    if (!a || !b) return std::nullopt;
    return std::optional<std::string>(std::max(**a, **b));
  }
  return std::nullopt;
}

// ------------------------------------------------------------- the model

const std::vector<std::string> kColumns = {"id", "seq", "kind", "n", "x", "tag", "r", "created"};

// One stored row: rowid and the values of kColumns.
struct StoredRow {
  std::int64_t rowid;
  std::vector<Value> values;
  const Value& at(const std::string& col) const {
    static const Value null;
    for (std::size_t i = 0; i < kColumns.size(); ++i)
      if (kColumns[i] == col) return values[i];
    return null;
  }
  std::int64_t seq() const { return values[1].as_integer(); }
};

std::string seq_list(const std::vector<const StoredRow*>& rows) {
  if (rows.empty()) return "seq IS NULL";  // seq is never NULL
  std::string s = "seq IN (";
  for (std::size_t i = 0; i < rows.size(); ++i) s += (i ? ", " : "") + std::to_string(rows[i]->seq());
  return s + ")";
}

std::string describe(const Result<CursorState>& r) {
  if (!r) return "error: " + r.error().text();
  std::ostringstream o;
  o << "rowcount " << r->rowcount;
  if (r->columns) {
    o << " [";
    for (const std::string& c : *r->columns) o << c << ",";
    o << "]";
  }
  o << " " << r->rows.size() << " rows:";
  for (std::size_t i = 0; i < r->rows.size() && i < 12; ++i) {
    o << "\n    (";
    for (const Value& v : r->rows[i].values) o << show(v) << " ";
    o << ")";
  }
  if (r->rows.size() > 12) o << "\n    ...";
  return o.str();
}

bool same_answer(const Result<CursorState>& a, const Result<CursorState>& b) {
  if (!a || !b) return !a && !b && a.error().text() == b.error().text();
  if (a->rowcount != b->rowcount || a->rows.size() != b->rows.size()) return false;
  if (bool(a->columns) != bool(b->columns) || (a->columns && *a->columns != *b->columns)) return false;
  for (std::size_t i = 0; i < a->rows.size(); ++i) {
    const auto& x = a->rows[i].values;
    const auto& y = b->rows[i].values;
    if (x.size() != y.size()) return false;
    for (std::size_t j = 0; j < x.size(); ++j)
      if (!same(x[j], y[j])) return false;
  }
  return true;
}

// ------------------------------------------------------------ the run

class PathDiff {
 public:
  PathDiff(std::uint64_t seed, const std::filesystem::path& dir) : seed_(seed), rng_(seed), dir_(dir) {}

  // False after the first disagreement, which is reported.
  bool run(int steps) {
    if (!open()) return false;
    for (int step = 0; step < steps && ok_; ++step) {
      step_ = step;
      const int pick = roll(100);
      if (pick < 62) select();
      else if (pick < 74) update();
      else if (pick < 84 && rows_.size() >= 12) remove();
      else if (pick < 96) insert();
      else if (pick < 99) transaction();
      else reopen();
    }
    return ok_;
  }

 private:
  // ---- random choices
  int roll(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return roll(100) < percent; }
  template <class T>
  const T& one_of(const std::vector<T>& v) { return v[static_cast<std::size_t>(roll(static_cast<int>(v.size())))]; }

  // ---- connections: `plain_` answers through the forced scan
  bool open() {
    // Small leaves make even these tables span many pages and levels.
    if (chance(30)) ::setenv("ZARVI_LEAF_MAX_CELLS", std::to_string(3 + roll(14)).c_str(), 1);
    else ::unsetenv("ZARVI_LEAF_MAX_CELLS");
    std::filesystem::create_directories(dir_ / "plain");
    std::filesystem::create_directories(dir_ / "chosen");
    auto p = Connection::open((dir_ / "plain" / "db").string());
    auto c = Connection::open((dir_ / "chosen" / "db").string());
    if (!p || !c) return fail("open", "", "", "");
    plain_ = std::move(*p);
    chosen_ = std::move(*c);
    const bool wal = chance(40);
    id_decl_ = one_of(std::vector<std::string>{"id TEXT PRIMARY KEY", "id TEXT", "id"});
    std::vector<std::string> ddl;
    if (wal) ddl.push_back("PRAGMA journal_mode = WAL");
    // A second UNIQUE set, which UPDATE may fill with repeated keys.
    const std::string created = chance(30) ? "created TEXT UNIQUE" : "created TEXT";
    ddl.push_back("CREATE TABLE t (" + id_decl_ + ", seq INTEGER, kind TEXT, n INTEGER, x, tag TEXT, r REAL, " +
                  created + ")");
    for (const char* name : {"kind", "tag", "x", "n", "id", "created"})
      if (const std::string c = name; chance(c == "kind" || c == "tag" ? 55 : 25)) {
        indexed_.insert(c);
        ddl.push_back("CREATE INDEX t_" + c + " ON t (" + c + ")");
      }
    for (const std::string& s : ddl) {
      auto a = run_on(*plain_, true, s, {});
      auto b = run_on(*chosen_, false, s, {});
      if (!a || !b) return fail("setup", s, describe(a), describe(b));
    }
    // Some tables span several pages: read by rowid lists, whole buckets.
    if (chance(15)) {
      std::vector<std::vector<Value>> rows;
      for (int i = 0, n = 200 + roll(400); i < n; ++i) rows.push_back(new_row());
      static const std::string kInsert =
          "INSERT OR IGNORE INTO t (id, seq, kind, n, x, tag, r, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
      exec::set_plain_path_for_testing(true);
      auto a = plain_->executemany(kInsert, rows);
      exec::set_plain_path_for_testing(false);
      auto b = chosen_->executemany(kInsert, rows);
      if (!same_answer(a, b)) return fail("bulk load", kInsert, describe(a), describe(b));
    }
    const int rows = 10 + roll(90);
    for (int i = 0; i < rows; ++i) insert();
    return ok_;
  }

  static Result<CursorState> run_on(Connection& c, bool plain, const std::string& sql, std::vector<Value> params) {
    exec::set_plain_path_for_testing(plain);
    auto r = c.execute_inner(sql, std::move(params), std::nullopt);
    exec::set_plain_path_for_testing(false);
    return r;
  }
  Result<CursorState> plain(const SqlText& s) { return run_on(*plain_, true, s.sql, s.params); }
  Result<CursorState> chosen(const SqlText& s) { return run_on(*chosen_, false, s.sql, s.params); }

  bool fail(const std::string& rule, const std::string& statement, const std::string& expected,
            const std::string& got) {
    ok_ = false;
    ADD_FAILURE() << "seed " << seed_ << " step " << step_ << " (" << id_decl_ << ", indexed:"
                  << [&] {
                       std::string s;
                       for (const auto& c : indexed_) s += " " + c;
                       return s;
                     }()
                  << ")\n  statement: " << statement << "\n  rule: " << rule << "\n  expected: " << expected
                  << "\n  got:      " << got << "\n  rerun: VAZ_DIFF_SEED_START=" << seed_ << " VAZ_DIFF_SEEDS=1";
    return false;
  }
  static std::string statement(const SqlText& s) {
    std::string out = s.sql;
    if (!s.params.empty()) {
      out += "  params (";
      for (const Value& v : s.params) out += show(v) + " ";
      out += ")";
    }
    return out;
  }

  // ---- the table as stored, read through the plain path
  bool snapshot() {
    SqlText s{"SELECT rowid, id, seq, kind, n, x, tag, r, created FROM t", {}};
    auto r = plain(s);
    if (!r) return fail("snapshot", s.sql, "", describe(r));
    rows_.clear();
    for (const auto& row : r->rows) {
      std::vector<Value> vals(row.values.begin() + 1, row.values.end());
      rows_.push_back({row.values[0].as_integer(), std::move(vals)});
    }
    return true;
  }

  // ---- value domains, a few values each so that equalities meet
  Value id_value() {
    const int k = roll(100);
    if (k < 70) return T("a" + std::to_string(roll(24)));
    if (k < 76) return T("5");
    if (k < 82) return I(roll(8));
    if (k < 86) return R(5.0);
    if (k < 90) return R(2.5);
    return N();
  }
  Value value_for(const std::string& name) {
    const std::string col = name.starts_with("t.") ? name.substr(2) : name;
    if (col == "id") return id_value();
    if (col == "seq") return I(roll(120));
    if (col == "kind") return chance(85) ? T("k" + std::to_string(roll(5))) : N();
    if (col == "tag") return chance(90) ? T("t" + std::to_string(roll(8))) : N();
    if (col == "n") {
      const int k = roll(100);
      if (k < 80) return I(roll(16));
      if (k < 85) return I(-roll(3) - 1);
      if (k < 90) return T("abc");
      if (k < 93) return R(2.5);
      return N();
    }
    if (col == "x") {
      static const std::vector<Value> xs = {I(0), I(1), I(2), I(5), R(1.0), R(2.5), R(5.0), R(-0.5), T("1"),
                                            T("2.5"), T("5"), T("a"), T("b"), T(""), N(),
                                            Value::blob({0x00, 0xff})};
      return one_of(xs);
    }
    if (col == "r") return chance(85) ? R(0.25 * roll(12)) : (chance(50) ? I(roll(4)) : N());
    if (col == "created") {
      static const std::vector<Value> cs = {T("2024-01-03"), T("2024-01-01 10:00:00"),
                                            T("2024-01-02T01:00:00+05:00"), T("2023-12-31"), T("bad"), N(),
                                            T("2024-01-01")};
      return one_of(cs);
    }
    return I(roll(5));  // a column the table does not have
  }
  Lit lit_for(const std::string& col) {
    // Half the time a value some row holds, so that conjunctions match.
    Value v = value_for(col);
    if (!rows_.empty() && chance(50)) {
      const StoredRow& row = rows_[static_cast<std::size_t>(roll(static_cast<int>(rows_.size())))];
      if (const Value& held = row.at(col.starts_with("t.") ? col.substr(2) : col); !held.is_null()) v = held;
    }
    const bool param = needs_param(v) || chance(40);
    return {std::move(v), param};
  }

  // ---- WHERE
  std::string any_column() {
    static const std::vector<std::string> cols = {"id",  "kind", "n",   "x",      "tag",  "r",
                                                  "created", "seq", "nosuch", "t.id", "t.kind", "ID"};
    const int k = roll(100);
    if (k < 30 && !indexed_.empty()) {
      auto it = indexed_.begin();
      std::advance(it, roll(static_cast<int>(indexed_.size())));
      return *it;
    }
    return one_of(cols);
  }
  Cond atom() {
    Cond c;
    const int k = roll(100);
    if (k < 22) {
      c.col = "id";
      c.op = chance(85) ? "=" : "==";
      c.v = lit_for("id");
      c.lit_left = chance(15);
      return c;
    }
    c.col = any_column();
    if (k < 55) {
      static const std::vector<std::string> ops = {"=", "=", "=", "!=", "<", "<=", ">", ">=", "<>"};
      c.op = one_of(ops);
      c.v = lit_for(c.col);
      c.lit_left = chance(10);
      return c;
    }
    if (k < 72) {
      c.kind = chance(85) ? Cond::In : Cond::NotIn;
      if (chance(30)) c.col = "id";
      const int n = 1 + roll(4);
      for (int i = 0; i < n; ++i) c.items.push_back(lit_for(c.col));
      return c;
    }
    if (k < 80) {
      c.kind = chance(60) ? Cond::IsNull : Cond::NotNull;
      return c;
    }
    if (k < 86) {
      c.kind = Cond::Like;
      static const std::vector<std::string> pats = {"a%", "k_", "%5", "t%", "A1%", "%"};
      c.v = {T(one_of(pats)), chance(30)};
      return c;
    }
    if (k < 92) {
      c.kind = Cond::CoalesceEq;
      c.v = chance(50) ? lit_for(c.col) : Lit{T("zz"), false};
      return c;
    }
    // A lower bound, the ordered paths' shape: a text, or a value the
    // column may hold, so that the bound's own bucket is met.
    c.op = chance(50) ? ">" : ">=";
    if (chance(40)) {
      c.v = lit_for(c.col);
      return c;
    }
    c.v = {chance(70) ? T(std::string(1, static_cast<char>('a' + roll(26)))) : T(std::to_string(roll(10))),
           chance(30)};
    return c;
  }
  Cond cond(int depth = 0) {
    const int k = roll(100);
    if (depth >= 2 || k < 50) return atom();
    Cond c;
    if (k < 80) {
      c.kind = Cond::And;
      // id = ? AND col = ?, the shape that once scanned.
      if (chance(30)) {
        Cond a;
        a.col = "id";
        a.op = "=";
        a.v = lit_for("id");
        Cond b = atom();
        // Often the second condition holds for the row of that id.
        if (!rows_.empty() && chance(60)) {
          const StoredRow& row = rows_[static_cast<std::size_t>(roll(static_cast<int>(rows_.size())))];
          a.v = {row.at("id"), needs_param(row.at("id")) || chance(40)};
          b = Cond{};
          b.col = one_of(std::vector<std::string>{"kind", "n", "x", "tag", "r", "created", "seq"});
          b.op = "=";
          b.v = {row.at(b.col), needs_param(row.at(b.col)) || chance(40)};
        }
        c.kids.push_back(std::move(a));
        c.kids.push_back(std::move(b));
        if (chance(30)) std::swap(c.kids[0], c.kids[1]);
        return c;
      }
    } else if (k < 95) {
      c.kind = Cond::Or;
    } else {
      c.kind = Cond::Not;
      c.kids.push_back(cond(depth + 1));
      return c;
    }
    c.kids.push_back(cond(depth + 1));
    c.kids.push_back(cond(depth + 1));
    return c;
  }
  std::optional<Cond> maybe_where(int percent) {
    if (!chance(percent)) return std::nullopt;
    return cond();
  }

  // ---- SELECT
  std::optional<Lit> limit_value(bool offset) {
    const int k = roll(100);
    Value v = k < 10 ? I(0) : k < 18 ? I(-1) : k < 75 ? I(1 + roll(4)) : k < 90 ? I(5 + roll(60)) : I(roll(700));
    if (offset && k < 18) v = I(-roll(3));
    return Lit{v, needs_param(v) || chance(35)};
  }

  Select make_select() {
    Select s;
    const int k = roll(100);
    static const std::vector<std::string> cols = {"id", "kind", "n", "x", "tag", "r", "created", "seq", "rowid"};
    if (k < 30) {
      s.kind = Select::Star;
    } else if (k < 55) {
      s.kind = Select::Cols;
      const int n = 1 + roll(3);
      for (int i = 0; i < n; ++i) s.cols.push_back(chance(4) ? "nosuch" : one_of(cols));
    } else if (k < 65) {
      s.kind = Select::Exprs;
      s.exprs.push_back({one_of(cols) + " AS a", std::nullopt});
      if (chance(50)) s.exprs.push_back({"COALESCE(" + one_of(cols) + ", 'none') AS c", std::nullopt});
      if (chance(40)) s.exprs.push_back({"'lit'", std::nullopt});
      if (chance(30)) s.exprs.push_back({"7", std::nullopt});
      if (chance(30)) s.exprs.push_back({"? AS p", Lit{T("pv"), true}});
    } else if (k < 77) {
      s.kind = Select::Count;
      s.count_alias = chance(30);
    } else if (k < 87) {
      s.kind = Select::Agg;
      s.agg = one_of(std::vector<std::string>{"SUM", "MIN", "MAX", "MIN", "MAX"});
      s.agg_col = chance(40) && !indexed_.empty() ? *indexed_.begin() : one_of(cols);
      if (s.agg_col == "rowid") s.agg_col = "n";
    } else {
      s.kind = Select::Group;
      s.group_col = one_of(std::vector<std::string>{"kind", "tag", "x", "id", "n"});
      if (chance(40)) {
        s.having = true;
        s.having_op = one_of(std::vector<std::string>{">", ">=", "=", "<>", "!=", "<"});
        s.having_n = roll(4);
      }
    }
    s.where = maybe_where(k < 30 || k >= 65 ? 75 : 85);
    const int o = roll(100);
    static const std::vector<std::string> keys = {"id", "kind", "n", "x", "tag", "r", "created", "seq", "rowid"};
    auto term = [&] {
      OrderTerm t;
      t.col = chance(35) && !indexed_.empty() ? *std::next(indexed_.begin(), roll(static_cast<int>(indexed_.size())))
                                              : one_of(keys);
      t.desc = chance(55);
      t.datetime = t.col == "created" && chance(50);
      return t;
    };
    if (s.kind == Select::Group) {
      if (o < 40) s.order.push_back({chance(50) ? "c" : s.group_col, chance(50), false});
    } else if (o < 45) {
      s.order.push_back(term());
    } else if (o < 60) {
      s.order.push_back(term());
      s.order.push_back(term());
    }
    if (chance(55)) {
      s.limit = limit_value(false);
      if (chance(35)) s.offset = limit_value(true);
    }
    if (chance(3)) s.surplus = chance(50) ? 1 : -1;
    return s;
  }

  // Rows in snapshot order whose value of a probe's column has the probe
  // value's own kind and content (what the column index finds).
  std::vector<const StoredRow*> probed(const Probes& probes) const {
    std::vector<const StoredRow*> out;
    for (const StoredRow& row : rows_)
      for (const auto& [col, v] : probes)
        if (!v.is_null() && same(row.at(col), v)) {
          out.push_back(&row);
          break;
        }
    return out;
  }
  // The row the id index holds for x: the highest rowid whose id is that Text.
  const StoredRow* id_holder(const std::string& x) const {
    const StoredRow* best = nullptr;
    for (const StoredRow& row : rows_) {
      const Value& id = row.at("id");
      if (id.tag() == Value::Tag::Text && id.as_text() == x) best = &row;
    }
    return best;
  }
  std::vector<const StoredRow*> id_list_rows(const std::vector<std::string>& ids) const {
    std::vector<const StoredRow*> out;
    for (const std::string& id : ids)
      if (const StoredRow* r = id_holder(id); r && std::find(out.begin(), out.end(), r) == out.end())
        out.push_back(r);
    return out;
  }

  // The answer built from `candidates`, in the order a path fetches them:
  // WHERE re-checked, the ORDER BY's stable sort, OFFSET and LIMIT, then each
  // row projected by the plain path.
  Result<CursorState> from_candidates(const Select& s, std::vector<const StoredRow*> candidates) {
    auto whole = plain(render(s));  // names, and the errors binding gives
    if (!whole) return whole;
    if (s.where && !candidates.empty()) {
      Select seqs;
      seqs.kind = Select::Cols;
      seqs.cols = {"seq"};
      seqs.where = s.where;
      SqlText check = render(seqs, seq_list(candidates));
      auto passing = plain(check);
      if (!passing) return passing;
      std::set<std::int64_t> keep;
      for (const auto& row : passing->rows) keep.insert(row.values[0].as_integer());
      std::erase_if(candidates, [&](const StoredRow* r) { return !keep.contains(r->seq()); });
    }
    if (!s.order.empty()) {
      auto keys = [&](const StoredRow* r) {
        std::vector<DirectedKey> k;
        for (const OrderTerm& t : s.order)
          k.push_back(sort_value(t.col == "rowid" ? I(r->rowid) : r->at(t.col), t.desc, t.datetime));
        return k;
      };
      std::stable_sort(candidates.begin(), candidates.end(), [&](const StoredRow* a, const StoredRow* b) {
        auto ka = keys(a), kb = keys(b);
        for (std::size_t i = 0; i < ka.size(); ++i) {
          const auto o = compare_directed_total(ka[i], kb[i]);
          if (o != 0) return o < 0;
        }
        return false;
      });
    }
    const std::int64_t limit = s.limit ? s.limit->v.as_integer() : -1;
    const std::int64_t offset = s.offset ? s.offset->v.as_integer() : 0;
    if (limit == 0) candidates.clear();
    if (offset > 0) candidates.erase(candidates.begin(), candidates.begin() + std::min<std::int64_t>(
                                                                                offset, std::ssize(candidates)));
    if (limit > 0 && std::ssize(candidates) > limit) candidates.resize(static_cast<std::size_t>(limit));
    CursorState out = std::move(*whole);
    out.rows.clear();
    Select one = s;
    one.where.reset();
    one.order.clear();
    one.limit.reset();
    one.offset.reset();
    one.surplus = 0;
    for (const StoredRow* r : candidates) {
      auto row = plain(render(one, "seq = " + std::to_string(r->seq())));
      if (!row) return row;
      for (auto& x : row->rows) out.rows.push_back(std::move(x));
    }
    return out;
  }

  // The ordered index's top-k candidates: whole buckets of `col` from the
  // highest key down (rows of a bucket by ascending rowid) until k rows;
  // with a bound only keys at or above the bound's text.
  std::vector<const StoredRow*> top_buckets(const std::string& col, std::int64_t k,
                                            const std::optional<std::string>& bound) const {
    std::vector<const StoredRow*> sorted;
    for (const StoredRow& row : rows_) sorted.push_back(&row);
    auto key = [&](const StoredRow* r) { return order_key(r->at(col)); };
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const StoredRow* a, const StoredRow* b) { return total_order_less(key(b), key(a)); });
    std::vector<const StoredRow*> out;
    for (std::size_t i = 0; i < sorted.size();) {
      std::size_t j = i;
      while (j < sorted.size() && !total_order_less(key(sorted[j]), key(sorted[i]))) ++j;
      // Within the bucket, ascending rowid (snapshot order is rowid order).
      std::vector<const StoredRow*> bucket(sorted.begin() + static_cast<std::ptrdiff_t>(i),
                                           sorted.begin() + static_cast<std::ptrdiff_t>(j));
      std::sort(bucket.begin(), bucket.end(), [](auto* a, auto* b) { return a->rowid < b->rowid; });
      if (bound && total_order_less(key(bucket[0]), OrderKey{2, SortKey{*bound}})) break;
      out.insert(out.end(), bucket.begin(), bucket.end());
      if (std::ssize(out) >= k) break;
      i = j;
    }
    return out;
  }

  void select() {
    if (!snapshot()) return;
    Select s;
    bool again = chance(12) && !history_.empty();
    if (again) s = one_of(history_);
    else s = make_select();
    if (!again) {
      history_.push_back(s);
      if (history_.size() > 24) history_.erase(history_.begin());
    }
    const SqlText text = render(s);
    auto got = chosen(text);
    const Select e = effective(s);
    auto [rule, expected] = expected_select(e);
    tally(rule, got);
    if (!same_answer(expected, got)) return (void)fail(rule, statement(text), describe(expected), describe(got));
    // The rows a scan keeps under ORDER BY and a positive LIMIT (a bounded
    // heap, judged from peeked bytes where it can) are the head of the
    // stable sort of every row.
    const bool scan_rule = rule == "scan" || rule.starts_with("as a scan");
    if (expected && scan_rule && !e.surplus && (e.kind == Select::Star || e.kind == Select::Cols) &&
        !e.order.empty() && e.limit && e.limit->v.as_integer() > 0) {
      std::vector<const StoredRow*> all;
      for (const StoredRow& r : rows_) all.push_back(&r);
      auto head = from_candidates(e, all);
      tally("ORDER BY under LIMIT: the head of the whole sort", head);
      if (!same_answer(head, expected))
        return (void)fail("ORDER BY under LIMIT: the head of the whole sort", statement(text), describe(head),
                          describe(expected));
    }
    // A read-only connection of the same file answers alike, with the
    // indexes it adopts from the writer or builds itself.
    if (chance(10) && !chosen_->in_transaction()) {
      if (!reader_) {
        auto r = Connection::open_read_only(chosen_->path());
        if (!r) return (void)fail("open a reader", chosen_->path(), "", r.error().text());
        reader_ = std::move(*r);
      }
      if (auto moved = reader_->refresh_read_view(); !moved)
        return (void)fail("refresh the reader", "", "", moved.error().text());
      auto read = reader_->execute_inner(text.sql, text.params, std::nullopt);
      tally("the same SELECT on a reader", read);
      if (!same_answer(expected, read))
        fail(rule + ", on a read-only connection", statement(text), describe(expected), describe(read));
    }
  }

  // What a statement missing its last parameter means: a LIMIT or OFFSET
  // left without its value is absent (a LIMIT of -1 keeps a literal OFFSET);
  // with none to miss it is whole; a missing WHERE value is the binder's error.
  static Select effective(const Select& s) {
    if (s.surplus >= 0) return s;
    Select e = s;
    e.surplus = 0;
    if (s.offset && s.offset->param) e.offset.reset();
    else if (s.limit && s.limit->param) e.limit = Lit{I(-1), true};
    else if (!render(e).params.empty()) e.surplus = -1;
    return e;
  }

  // The paths in the order the executor tries them; only those whose answer
  // is defined apart from the scan's narrow the plain answer.
  std::pair<std::string, Result<CursorState>> expected_select(const Select& s) {
    const SqlText text = render(s);
    if (s.surplus) return {"scan", plain(text)};
    // LIMIT absent reads as -1 (no limit), OFFSET absent as 0: the same answers.
    const std::int64_t limit = s.limit ? s.limit->v.as_integer() : -1;
    const std::int64_t offset = s.offset ? s.offset->v.as_integer() : 0;
    const auto probes = probes_for(s.where, indexed_);
    if (s.kind == Select::Exprs) {
      if (probes) return {"expression select over column-index candidates", narrowed(s, probed(*probes))};
      return {"scan", plain(text)};
    }
    if (s.kind == Select::Count) return {s.where ? "as a scan: COUNT(*) WHERE" : "as a scan: COUNT(*)", plain(text)};
    if (s.kind == Select::Agg)
      return {s.agg != "SUM" && indexed_.contains(s.agg_col) ? "as a scan: MIN/MAX of a declared column"
                                                             : "as a scan: SUM/MIN/MAX",
              plain(text)};
    if (s.kind == Select::Group) return {"as a scan: GROUP BY", plain(text)};
    if (limit > 0)
      if (auto id = id_eq(s.where)) {
        std::vector<const StoredRow*> c;
        if (const StoredRow* r = id_holder(*id)) c.push_back(r);
        return {"id equality under LIMIT: the row the id index holds", from_candidates(s, c)};
      }
    if (auto ids = id_in(s.where)) return {"id IN: each id's row once, list order", from_candidates(s, id_list_rows(*ids))};
    if (probes) return {"column index: the value's own kind", narrowed(s, probed(*probes))};
    // The ordered index is lent for ORDER BY with LIMIT on a declared column.
    if (s.limit && !s.order.empty() && indexed_.contains(s.order[0].col)) {
      const OrderTerm& o = s.order[0];
      if (o.desc && s.order.size() == 1 && offset <= 0 && limit > 0) {
        std::optional<std::optional<std::string>> bound;
        if (!s.where) bound.emplace();
        else bound = pure_bound(*s.where, o.col);
        if (bound)
          return {"ordered top-k: whole buckets from the top", from_candidates(s, top_buckets(o.col, limit, *bound))};
      }
      if (limit > 0 && s.order.size() == 1 && !o.datetime) return {"as a scan: ordered walk", plain(text)};
    }
    if (s.where && id_eq(s.where)) return {"as a scan: id equality without a positive LIMIT", plain(text)};
    if (s.where && s.where->kind == Cond::And && (id_eq(s.where->kids[0]) || id_eq(s.where->kids[1])))
      return {"as a scan: id = ? AND another condition", plain(text)};
    return {"scan", plain(text)};
  }

  Result<CursorState> narrowed(const Select& s, const std::vector<const StoredRow*>& rows) {
    return plain(render(s, seq_list(rows)));
  }

  // ---- writes: the same statement on both files (narrowed on the plain
  // one where the rule picks the rows), then tables and indexes compared.
  void write(const SqlText& chosen_text, const std::optional<SqlText>& plain_text, const std::string& rule) {
    auto got = chosen(chosen_text);
    tally(rule, got);
    Result<CursorState> expected = plain_text ? plain(*plain_text) : Result<CursorState>(conn::write_cursor(std::nullopt, 0));
    if (!same_answer(expected, got)) {
      fail(rule, statement(chosen_text) + (plain_text ? "\n  plain as: " + statement(*plain_text) : ""),
           describe(expected), describe(got));
      return;
    }
    check_tables(statement(chosen_text));
  }

  void check_tables(const std::string& after) {
    const SqlText all{"SELECT rowid, id, seq, kind, n, x, tag, r, created FROM t", {}};
    auto a = plain(all);
    auto b = run_on(*chosen_, true, all.sql, {});
    if (!same_answer(a, b)) {
      fail("tables after the write", after, describe(a), describe(b));
      return;
    }
    if (std::string why = index_fault(*chosen_); !why.empty()) fail("indexes after the write", after, "fresh build", why);
    else if (std::string why2 = index_fault(*plain_); !why2.empty())
      fail("plain side's indexes after the write", after, "fresh build", why2);
  }

  // Each built index the connection keeps for t against one built afresh.
  static std::string index_fault(Connection& c) {
    auto root = conn::ConnectionParts::schema(c).roots().find("t");
    auto columns = conn::ConnectionParts::schema(c).catalog().column_names("t");
    if (root == conn::ConnectionParts::schema(c).roots().end() || !columns) return "";
    const ColumnScan scan = exec::column_scan(c.store(), root->second, *columns);
    const conn::TableCaches& caches = conn::ConnectionParts::tables(c);
    if (auto it = caches.id_indexes().find("t"); it != caches.id_indexes().end() && it->second.built()) {
      IdIndex fresh;
      if (!fresh.ensure_built(scan, *columns)) return "id index rebuild failed";
      if (const auto kept = it->second.rows(); kept && kept != fresh.rows())
        return "id index counts " + std::to_string(*kept) + " rows, the table holds " +
               std::to_string(fresh.rows().value_or(0));
      if (fresh.map() != it->second.map()) {
        std::string d = "id index differs:";
        for (const auto& [k, v] : fresh.map())
          if (auto f = it->second.map().find(k); f == it->second.map().end() || f->second != v)
            d += " '" + k + "'->" + std::to_string(v) + " kept as " +
                 (f == it->second.map().end() ? "absent" : std::to_string(f->second));
        for (const auto& [k, v] : it->second.map())
          if (!fresh.map().contains(k)) d += " '" + k + "'->" + std::to_string(v) + " is stale";
        return d;
      }
    }
    if (auto it = caches.col_indexes().find("t"); it != caches.col_indexes().end() && it->second.built()) {
      ColIndex fresh(it->second.columns());
      if (!fresh.ensure_built(scan, *columns)) return "column index rebuild failed";
      auto sorted = [](const ColIndex::Map& m) {
        std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> out;
        for (const auto& [k, v] : m) {
          auto l = v;
          std::sort(l.begin(), l.end());
          out[{k.column, k.tag}] = l;
        }
        return out;
      };
      auto kept = sorted(it->second.map()), want = sorted(fresh.map());
      if (kept != want) {
        std::string d = "column index differs:";
        for (const auto& [k, v] : want)
          if (kept[k] != v) d += " (" + k.first + "," + k.second + ") has " + std::to_string(kept[k].size()) +
                                 " rowids, table " + std::to_string(v.size());
        for (const auto& [k, v] : kept)
          if (!want.contains(k) && !v.empty()) d += " (" + k.first + "," + k.second + ") is stale";
        return d;
      }
    }
    if (auto it = caches.ordered_indexes().find("t"); it != caches.ordered_indexes().end() && it->second.built()) {
      OrderedColIndex fresh(it->second.column());
      if (!fresh.ensure_built(scan, *columns)) return "ordered index rebuild failed";
      const auto& kept = it->second.map();
      const auto& want = fresh.map();
      bool equal = kept.size() == want.size();
      for (auto a = kept.begin(), b = want.begin(); equal && a != kept.end(); ++a, ++b)
        equal = !total_order_less(a->first, b->first) && !total_order_less(b->first, a->first) &&
                a->second == b->second;
      if (!equal)
        return "ordered index of " + it->second.column() + " differs: " + std::to_string(kept.size()) +
               " buckets kept, " + std::to_string(want.size()) + " in the table";
    }
    if (auto it = caches.conflict_indexes().find("t"); it != caches.conflict_indexes().end()) {
      for (const ConflictIndex::ColumnSet& set : it->second.built_sets()) {
        ConflictIndex fresh;
        if (!fresh.ensure_built(scan, set, *columns)) return "conflict index rebuild failed";
        const ConflictIndex::KeyMap& kept = *it->second.built_map(set);
        const ConflictIndex::KeyMap& want = *fresh.built_map(set);
        if (kept == want) continue;
        std::string d = "conflict index of (";
        for (const std::string& c : set) d += c + (&c == &set.back() ? ")" : ",");
        d += " differs:";
        for (const auto& [k, h] : want)
          if (auto f = kept.find(k); f == kept.end() || !(f->second == h))
            d += " key of " + std::to_string(k.size()) + " bytes held by " + std::to_string(h.count) + " up to " +
                 std::to_string(h.rowid) + ", kept as " +
                 (f == kept.end() ? "absent"
                                  : std::to_string(f->second.count) + " up to " + std::to_string(f->second.rowid));
        const auto stale = std::count_if(kept.begin(), kept.end(), [&](const auto& e) { return !want.contains(e.first); });
        if (stale > 0) d += " " + std::to_string(stale) + " keys no row holds";
        return d;
      }
    }
    return "";
  }

  void update() {
    if (!snapshot()) return;
    Update u;
    static const std::vector<std::string> settable = {"id", "kind", "n", "x", "tag", "r", "created", "nosuch"};
    const int n = 1 + roll(2);
    for (int i = 0; i < n; ++i) {
      const std::string c = one_of(settable);
      u.sets.emplace_back(c, lit_for(c));
    }
    if (chance(15)) u.set_exprs.push_back(one_of(std::vector<std::string>{
        "n = kind", "kind = COALESCE(tag, 'none')", "x = id", "tag = kind", "id = rowid", "n = COALESCE(rowid, 1)"}));
    u.where = maybe_where(92);
    SqlText text = render(u);
    if (chance(3)) {
      // The binder's messages come before any row is looked for.
      if (chance(50) || text.params.empty()) text.params.push_back(I(1));
      else text.params.pop_back();
      return write(text, text, "binding");
    }
    // Which rows the UPDATE changes, by the executor's rule.
    std::optional<std::vector<const StoredRow*>> rows;
    std::string rule = "scan";
    const bool wrapped = !u.set_exprs.empty() && u.set_exprs[0] == "n = COALESCE(rowid, 1)";
    if (!wrapped) {
      if (auto id = id_eq(u.where)) {
        rows.emplace();
        if (const StoredRow* r = id_holder(*id)) rows->push_back(r);
        rule = "UPDATE by id equality: the row the id index holds";
      } else if (auto ids = id_in(u.where)) {
        rows = id_list_rows(*ids);
        std::sort(rows->begin(), rows->end(), [](auto* a, auto* b) { return a->rowid < b->rowid; });
        rule = "UPDATE by id IN: each id's row";
      } else if (auto probes = probes_for(u.where, indexed_)) {
        rows = probed(*probes);
        rule = "UPDATE through the column index: the value's own kind";
      }
    }
    if (!rows) return write(text, text, rule);
    if (rows->empty()) return write(text, std::nullopt, rule);
    write(text, render(u, seq_list(*rows)), rule);
  }

  void remove() {
    Delete d;
    d.where = maybe_where(chance(3) ? 0 : 100);
    SqlText text = render(d);
    if (chance(3)) {
      if (chance(50) || text.params.empty()) text.params.push_back(I(1));
      else text.params.pop_back();
    }
    write(text, text, "DELETE: every row WHERE holds");
  }

  std::vector<Value> new_row() {
    std::vector<Value> row{id_value(), I(++next_seq_)};
    for (const char* c : {"kind", "n", "x", "tag", "r", "created"}) row.push_back(value_for(c));
    return row;
  }

  // Plain INSERTs mostly; the conflict forms and executemany rewrite and
  // remove rows the indexes must follow.
  void insert() {
    static const std::string kInsert = "INSERT INTO t (id, seq, kind, n, x, tag, r, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
    const int k = roll(100);
    if (k < 10) {
      std::vector<std::vector<Value>> rows;
      for (int i = 0, n = 2 + roll(3); i < n; ++i) rows.push_back(new_row());
      exec::set_plain_path_for_testing(true);
      auto a = plain_->executemany(kInsert, rows);
      exec::set_plain_path_for_testing(false);
      auto b = chosen_->executemany(kInsert, rows);
      tally("executemany INSERT", b);
      if (!same_answer(a, b)) return (void)fail("executemany INSERT", kInsert, describe(a), describe(b));
      return check_tables("executemany " + kInsert);
    }
    SqlText s{kInsert, new_row()};
    if (k < 18) {
      s.sql.replace(0, 6, chance(50) ? "INSERT OR REPLACE" : "INSERT OR IGNORE");
    } else if (k < 26) {
      s.sql += chance(30) ? " ON CONFLICT (id) DO NOTHING"
                          : " ON CONFLICT (id) DO UPDATE SET n = excluded.n, kind = excluded.kind, x = excluded.id";
    }
    write(s, s, "INSERT");
  }

  // The built indexes go to the sidecar and come back at the next open.
  void reopen() {
    if (plain_->in_transaction()) return;
    reader_.reset();
    for (auto* c : {&plain_, &chosen_}) {
      const std::string path = (*c)->path();
      if (Status st = (*c)->persist_col_indexes(); !st) return (void)fail("persist", path, "", st.error().text());
      if (Status st = (*c)->close(true); !st) return (void)fail("close", path, "", st.error().text());
      c->reset();
      auto again = Connection::open(path);
      if (!again) return (void)fail("reopen", path, "", again.error().text());
      *c = std::move(*again);
    }
    tally("reopen after persisting the indexes", conn::write_cursor(std::nullopt, 1));
    check_tables("reopen after persisting the indexes");
  }

  // A few writes inside BEGIN, then COMMIT or ROLLBACK (which drops the
  // connection's read indexes).
  void transaction() {
    auto a = run_on(*plain_, true, "BEGIN", {});
    auto b = run_on(*chosen_, false, "BEGIN", {});
    if (!same_answer(a, b)) return (void)fail("BEGIN", "BEGIN", describe(a), describe(b));
    const int n = 1 + roll(3);
    for (int i = 0; i < n && ok_; ++i) {
      const int k = roll(3);
      if (k == 0) insert();
      else if (k == 1) update();
      else remove();
      if (ok_ && chance(50)) select();
    }
    const std::string end = chance(50) ? "COMMIT" : "ROLLBACK";
    a = run_on(*plain_, true, end, {});
    b = run_on(*chosen_, false, end, {});
    if (!same_answer(a, b)) return (void)fail(end, end, describe(a), describe(b));
    if (ok_) check_tables(end);
  }

  // How often each rule decided, and how many answers were errors or empty:
  // VAZ_DIFF_VERBOSE=1 prints them, to see that the statements reach the paths.
  void tally(const std::string& rule, const Result<CursorState>& got) {
    auto& [n, errors, empty] = tallies()[rule];
    ++n;
    if (!got) ++errors;
    else if (got->rows.empty() && got->rowcount <= 0) ++empty;
  }

 public:
  static std::map<std::string, std::tuple<int, int, int>>& tallies() {
    static std::map<std::string, std::tuple<int, int, int>> t;
    return t;
  }

 private:
  std::uint64_t seed_;
  std::mt19937_64 rng_;
  std::filesystem::path dir_;
  int step_ = -1;
  bool ok_ = true;
  std::unique_ptr<Connection> plain_, chosen_, reader_;
  std::string id_decl_;
  std::set<std::string> indexed_;
  std::vector<StoredRow> rows_;
  std::vector<Select> history_;
  std::int64_t next_seq_ = 0;
};

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

TEST(PathDiff, ChosenPathsAnswerAsThePlainScan) {
  const std::uint64_t start = env_or("VAZ_DIFF_SEED_START", 1);
  const std::uint64_t seeds = env_or("VAZ_DIFF_SEEDS", 25);
  const int steps = static_cast<int>(env_or("VAZ_DIFF_STEPS", 120));
  // Every write commits durably; on a memory file system the syncs cost
  // nothing, and the run stays within seconds.
  std::filesystem::path dir = testing_support::fresh_test_dir("vazizuvaruv_path_diff_");
  if (std::error_code ec; std::filesystem::is_directory("/dev/shm", ec)) {
    std::filesystem::remove_all(dir);
    dir = std::filesystem::path("/dev/shm") / dir.filename();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  int failures = 0;
  for (std::uint64_t seed = start; seed < start + seeds && failures < 5; ++seed) {
    const auto seed_dir = dir / std::to_string(seed);
    {
      PathDiff run(seed, seed_dir);
      if (!run.run(steps)) ++failures;
    }
    ::unsetenv("ZARVI_LEAF_MAX_CELLS");
    std::filesystem::remove_all(seed_dir);
  }
  std::filesystem::remove_all(dir);
  if (env_or("VAZ_DIFF_VERBOSE", 0))
    for (const auto& [rule, t] : PathDiff::tallies())
      std::printf("%6d statements, %5d errors, %5d empty: %s\n", std::get<0>(t), std::get<1>(t), std::get<2>(t),
                  rule.c_str());
}

}  // namespace
}  // namespace vazizuvaruv
