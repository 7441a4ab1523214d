// The statements of the differential test (path_diff.h): how they are made,
// what each path's rule expects of them, and the comparisons of answers,
// tables and indexes; the cases over small tables and over thousands of rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <sstream>

#include "base/ascii.h"
#include "conn/parts.h"
#include "conn/schema.h"
#include "conn/table_caches.h"
#include "eval/eval.h"
#include "exec/exec.h"
#include "exec/plain_path.h"
#include "index/index.h"
#include "path_diff.h"
#include "test_dir.h"

namespace vazizuvaruv::path_diff {

// ------------------------------------------------------------ values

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

bool same_key(const Value& a, const Value& b) {
  if (a.tag() == Value::Tag::Real && b.tag() == Value::Tag::Real)
    return a.as_real() == b.as_real() || (std::isnan(a.as_real()) && std::isnan(b.as_real()));
  return same(a, b);
}

std::string show(const Value& v) {
  std::ostringstream o;
  switch (v.tag()) {
    case Value::Tag::Null: return "NULL";
    case Value::Tag::Integer: return std::to_string(v.as_integer());
    case Value::Tag::Real: o << v.as_real() << "r"; return o.str();
    case Value::Tag::Text: {
      const std::string& s = v.as_text();
      if (s.size() <= 40) return "'" + s + "'";
      return "'" + s.substr(0, 12) + "...' (" + std::to_string(s.size()) + " bytes)";
    }
    case Value::Tag::Blob: {
      o << "X'";
      for (auto b : v.as_blob()) o << std::hex << (b >> 4) << (b & 15);
      o << "'";
      return o.str();
    }
  }
  return "?";
}

bool needs_param(const Value& v) {
  if (v.tag() == Value::Tag::Integer) return v.as_integer() < 0;
  if (v.tag() == Value::Tag::Real) {
    const double d = v.as_real();
    return !(std::isfinite(d) && !std::signbit(d) && d * 4 == std::floor(d * 4));
  }
  if (v.tag() == Value::Tag::Text) return v.as_text().size() > 40;
  return false;
}

namespace {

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

}  // namespace

// --------------------------------------------------------- statements

void SqlText::lit(const Lit& l) {
  if (l.param) {
    sql += "?";
    params.push_back(l.v);
  } else {
    sql += literal(l.v);
  }
}

namespace {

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

void render_where(const std::optional<Cond>& where, const std::string& narrow, SqlText& out) {
  if (!where && narrow.empty()) return;
  out.sql += " WHERE ";
  if (where) {
    out.sql += "(";
    render(*where, out);
    out.sql += ")";
  }
  if (!narrow.empty()) out.sql += (where ? " AND " : "") + narrow;
}

}  // namespace

SqlText render(const Select& s, const std::string& narrow) {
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
    case Select::Group:
      switch (s.group_list) {
        case Select::ColCount: out.sql += s.group_col + ", COUNT(*) AS c"; break;
        case Select::CountCol: out.sql += "COUNT(*) AS c, " + s.group_col; break;
        case Select::ColOnly: out.sql += s.group_col; break;
        case Select::WithSeq: out.sql += s.group_col + ", COUNT(*) AS c, seq"; break;
      }
      break;
  }
  out.sql += " FROM t";
  render_where(s.where, narrow, out);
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

SqlText render(const Update& u, const std::string& narrow) {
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
  render_where(u.where, narrow, out);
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

namespace {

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

}  // namespace

std::optional<Probes> probes_for(const std::optional<Cond>& w, const std::set<std::string>& indexed) {
  if (!w || indexed.empty()) return std::nullopt;
  Probes p;
  if (!collect_probes(*w, indexed, p) || p.empty()) return std::nullopt;
  return p;
}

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

// ------------------------------------------------------------- answers

const Value& StoredRow::at(const std::string& col) const {
  static const Value null;
  for (std::size_t i = 0; i < names->size(); ++i)
    if ((*names)[i] == col) return values[i];
  return null;
}

std::string seq_in(const std::vector<std::int64_t>& seqs) {
  if (seqs.empty()) return "seq IS NULL";  // seq is never NULL
  // An IN list holds at most a thousand items: longer ones are ORed.
  constexpr std::size_t kItems = 900;
  std::string s = seqs.size() > kItems ? "(" : "";
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (i % kItems == 0) s += i ? ") OR seq IN (" : "seq IN (";
    else s += ", ";
    s += std::to_string(seqs[i]);
  }
  return s + (seqs.size() > kItems ? "))" : ")");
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

CursorState window(const CursorState& all, std::int64_t limit, std::int64_t offset) {
  CursorState out = all;
  out.rows.clear();
  const std::int64_t n = std::ssize(all.rows);
  const std::int64_t from = std::clamp<std::int64_t>(offset, 0, n);
  const std::int64_t to = limit < 0 ? n : from + std::min(limit, n - from);
  out.rows.assign(all.rows.begin() + from, all.rows.begin() + to);
  return out;
}

std::string index_fault(Connection& c) {
  for (const auto& [table, root] : conn::ConnectionParts::schema(c).roots()) {
    auto columns = conn::ConnectionParts::schema(c).catalog().column_names(table);
    if (!columns) continue;
    const std::string in = " (table " + table + ")";
    const ColumnScan scan = exec::column_scan(c.store(), root, *columns);
    const conn::TableCaches& caches = conn::ConnectionParts::tables(c);
    if (auto it = caches.id_indexes().find(table); it != caches.id_indexes().end() && it->second.built()) {
      IdIndex fresh;
      if (!fresh.ensure_built(scan, *columns)) return "id index rebuild failed" + in;
      // A table without an id column is not scanned for its empty index.
      std::optional<std::uint64_t> held = fresh.rows();
      if (auto cells = ravezeveze::Tree(c.store(), root).count_cells(); !held && cells) held = *cells;
      if (const auto kept = it->second.rows(); kept && held && *kept != *held)
        return "id index counts " + std::to_string(*kept) + " rows, the table holds " + std::to_string(*held) + in;
      if (fresh.map() != it->second.map()) {
        std::string d = "id index differs" + in + ":";
        for (const auto& [k, v] : fresh.map())
          if (auto f = it->second.map().find(k); f == it->second.map().end() || f->second != v)
            d += " '" + k.str() + "'->" + std::to_string(v) + " kept as " +
                 (f == it->second.map().end() ? "absent" : std::to_string(f->second));
        for (const auto& [k, v] : it->second.map())
          if (!fresh.map().contains(k)) d += " '" + k.str() + "'->" + std::to_string(v) + " is stale";
        return d;
      }
    }
    if (auto it = caches.col_indexes().find(table); it != caches.col_indexes().end() && it->second.built()) {
      ColIndex fresh(it->second.columns());
      if (!fresh.ensure_built(scan, *columns)) return "column index rebuild failed" + in;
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
        std::string d = "column index differs" + in + ":";
        for (const auto& [k, v] : want)
          if (kept[k] != v)
            d += " (" + k.first + "," + k.second + ") has " + std::to_string(kept[k].size()) + " rowids, table " +
                 std::to_string(v.size());
        for (const auto& [k, v] : kept)
          if (!want.contains(k) && !v.empty()) d += " (" + k.first + "," + k.second + ") is stale";
        return d;
      }
    }
    for (const auto* ordered : {&caches.ordered_indexes(), &caches.range_ordered_indexes()}) {
      auto it = ordered->find(table);
      if (it == ordered->end() || !it->second.built()) continue;
      OrderedColIndex fresh(it->second.column());
      if (!fresh.ensure_built(scan, *columns)) return "ordered index rebuild failed" + in;
      const auto& kept = it->second.map();
      const auto& want = fresh.map();
      bool equal = kept.size() == want.size();
      for (auto a = kept.begin(), b = want.begin(); equal && a != kept.end(); ++a, ++b)
        equal = !total_order_less(a->first, b->first) && !total_order_less(b->first, a->first) &&
                a->second == b->second;
      if (!equal)
        return "ordered index of " + it->second.column() + " differs" + in + ": " + std::to_string(kept.size()) +
               " buckets kept, " + std::to_string(want.size()) + " in the table";
    }
    if (auto it = caches.key_indexes().find(table); it != caches.key_indexes().end() && it->second.built_ordered()) {
      const OrderedColIndex& kept = *it->second.built_ordered();
      OrderedColIndex fresh(kept.column());
      if (!fresh.ensure_built(scan, *columns)) return "key order rebuild failed" + in;
      if (kept.map().size() != fresh.map().size() || !std::equal(kept.map().begin(), kept.map().end(), fresh.map().begin(),
                                                                  [](const auto& a, const auto& b) {
                                                                    return !total_order_less(a.first, b.first) &&
                                                                           !total_order_less(b.first, a.first) &&
                                                                           a.second == b.second;
                                                                  }))
        return "key order of " + kept.column() + " differs" + in;
    }
    if (auto it = caches.key_indexes().find(table); it != caches.key_indexes().end() && it->second.built()) {
      KeyIndex fresh(it->second.columns());
      if (!fresh.ensure_built(scan, *columns)) return "key index rebuild failed" + in;
      if (fresh.rows() != it->second.rows())
        return "key index counts " + std::to_string(it->second.rows()) + " rows, the table holds " +
               std::to_string(fresh.rows()) + in;
      const auto& kept = *it->second.shared_map();
      const auto& want = *fresh.shared_map();
      for (std::size_t i = 0; i < want.size(); ++i)
        if (kept[i].keys != want[i].keys)
          return "key index of " + it->second.columns()[i] + " differs" + in + ": " +
                 std::to_string(kept[i].keys.size()) + " keys kept, " + std::to_string(want[i].keys.size()) +
                 " in the table";
    }
    if (auto it = caches.conflict_indexes().find(table); it != caches.conflict_indexes().end()) {
      for (const ConflictIndex::ColumnSet& set : it->second.built_sets()) {
        ConflictIndex fresh;
        if (!fresh.ensure_built(scan, set, *columns)) return "conflict index rebuild failed" + in;
        const ConflictIndex::KeyMap& kept = *it->second.built_map(set);
        const ConflictIndex::KeyMap& want = *fresh.built_map(set);
        if (kept == want) continue;
        std::string d = "conflict index of (";
        for (const std::string& col : set) d += col + (&col == &set.back() ? ")" : ",");
        d += " differs" + in + ":";
        for (const auto& [k, h] : want)
          if (auto f = kept.find(k); f == kept.end() || !(f->second == h))
            d += " key of " + std::to_string(k.size()) + " bytes held by " + std::to_string(h.count) + " up to " +
                 std::to_string(h.rowid) + ", kept as " +
                 (f == kept.end() ? "absent"
                                  : std::to_string(f->second.count) + " up to " + std::to_string(f->second.rowid));
        const auto stale =
            std::count_if(kept.begin(), kept.end(), [&](const auto& e) { return !want.contains(e.first); });
        if (stale > 0) d += " " + std::to_string(stale) + " keys no row holds";
        return d;
      }
    }
  }
  return "";
}

// ------------------------------------------------------------ the run

PathDiff::PathDiff(std::uint64_t seed, const std::filesystem::path& dir, const Mix& mix)
    : seed_(seed), rng_(seed), dir_(dir), mix_(mix), trace_(env_or("VAZ_DIFF_TRACE", 0) != 0) {}

PathDiff::~PathDiff() = default;

std::map<std::string, std::tuple<int, int, int>>& PathDiff::tallies() {
  static std::map<std::string, std::tuple<int, int, int>> t;
  return t;
}

bool PathDiff::run(int steps) {
  if (!open()) return false;
  const std::vector<std::pair<int, void (PathDiff::*)()>> kinds = {
      {mix_.select, &PathDiff::select},          {mix_.update, &PathDiff::update},
      {mix_.remove, &PathDiff::remove},          {mix_.insert, &PathDiff::insert},
      {mix_.executemany, &PathDiff::executemany}, {mix_.transaction, &PathDiff::transaction},
      {mix_.reopen, &PathDiff::reopen},          {mix_.ddl, &PathDiff::ddl},
      {mix_.reader, &PathDiff::reader_step},     {mix_.windows, &PathDiff::windows}};
  int total = 0;
  for (const auto& k : kinds) total += k.first;
  for (int step = 0; step < steps && ok_; ++step) {
    step_ = step;
    int pick = roll(total);
    for (const auto& [weight, what] : kinds) {
      if ((pick -= weight) >= 0) continue;
      // A DELETE needs rows to find.
      if (what != &PathDiff::remove || rows_.size() >= 12) (this->*what)();
      break;
    }
  }
  return ok_;
}

// ---- connections: `plain_` answers through the forced scan

bool PathDiff::open() {
  // Small leaves make even small tables span many pages and levels; the
  // large tables keep the default leaves, as a user's file has them.
  if (chance(mix_.small_leaves.value_or(mix_.large ? 0 : 30))) ::setenv("ZARVI_LEAF_MAX_CELLS", std::to_string(3 + roll(14)).c_str(), 1);
  else ::unsetenv("ZARVI_LEAF_MAX_CELLS");
  std::filesystem::create_directories(dir_ / "plain");
  std::filesystem::create_directories(dir_ / "chosen");
  auto p = Connection::open((dir_ / "plain" / "db").string());
  auto c = Connection::open((dir_ / "chosen" / "db").string());
  if (!p || !c) return fail("open", "", "", "");
  plain_ = std::move(*p);
  chosen_ = std::move(*c);
  wal_ = mix_.write_ahead || chance(40);
  id_decl_ = one_of(std::vector<std::string>{"id TEXT PRIMARY KEY", "id TEXT", "id"});
  // A second UNIQUE set, which UPDATE may fill with repeated keys.
  columns_ = {{"id", id_decl_.substr(std::min<std::size_t>(3, id_decl_.size()))},
              {"seq", "INTEGER"},
              {"kind", "TEXT"},
              {"n", "INTEGER"},
              {"x", ""},
              {"tag", "TEXT"},
              {"r", "REAL"},
              {"created", chance(mix_.large ? 0 : 30) ? "TEXT UNIQUE" : "TEXT"},
              {"body", "TEXT"}};
  // Keys by other names, of every kind: found through the key index.
  if (id_decl_ != "id TEXT PRIMARY KEY") {
    switch (roll(6)) {
      case 0: columns_[1].type = "INTEGER PRIMARY KEY"; break;
      case 1: columns_[7].type = "TEXT PRIMARY KEY"; break;
      case 2: columns_[4].type = "UNIQUE"; break;       // mixed kinds, NaN-free
      case 3: columns_[6].type = "REAL UNIQUE"; break;  // NaN beside numbers
      case 4: table_key_ = {"seq", "kind"}; break;      // composite: often only kind is bound
      default: break;
    }
  }
  // A refused write gives up after this wait, not the default seconds.
  std::vector<std::string> ddl = {"PRAGMA busy_timeout = 5"};
  if (wal_) ddl.push_back("PRAGMA journal_mode = WAL");
  ddl.push_back(create_table_sql());
  // Some tables start without a declared index: their first CREATE INDEX
  // comes later, between statements.
  if (!chance(mix_.undeclared.value_or(mix_.ddl ? 30 : 10)))
    for (const char* name : {"kind", "tag", "x", "n", "id", "created", "r"}) {
      const std::string col = name;
      const bool mixed_kinds = col == "n" || col == "r" || col == "x";
      if (chance(col == "kind" || col == "tag" ? 55 : mix_.ranges && mixed_kinds ? 60 : 25)) {
        indexed_.insert(col);
        ddl.push_back("CREATE INDEX t_" + col + " ON t (" + col + ")");
      }
    }
  for (const std::string& s : ddl)
    if (both(s, "setup") != true) return fail("setup", s, "success", "an error");
  if (mix_.large) return load_large_table();
  // Some tables span several pages: read by rowid lists, whole buckets.
  if (chance(mix_.ranges ? 90 : 15)) {
    std::vector<std::vector<Value>> rows;
    for (int i = 0, n = 200 + roll(400); i < n; ++i) {
      rows.push_back(new_row());
      // Distinct ids, for a table as many rows long.
      if (mix_.ranges && chance(85)) rows.back()[0] = T("k" + std::to_string(next_seq_));
    }
    const std::string sql = bulk_insert_sql();
    auto [a, b] = many_on_both(sql, rows);
    if (!same_answer(a, b)) return fail("bulk load", sql, describe(a), describe(b));
  }
  const int rows = 10 + roll(90);
  for (int i = 0; i < rows && ok_; ++i) insert();
  return ok_;
}

// Thousands of rows, mostly of distinct ids, some with values long enough
// for overflow pages; then deletes of single rows and of runs longer than a
// leaf, so that the rowids have gaps inside leaves and across them.
bool PathDiff::load_large_table() {
  std::vector<std::vector<Value>> rows;
  for (int i = 0, n = 1500 + roll(2500); i < n; ++i) {
    rows.push_back(new_row());
    if (chance(85)) rows.back()[0] = T("k" + std::to_string(next_seq_));
  }
  const std::string sql = bulk_insert_sql();
  auto [a, b] = many_on_both(sql, rows);
  if (!same_answer(a, b)) return fail("bulk load", sql, describe(a), describe(b));
  for (int i = 0, n = 1 + roll(4); i < n && ok_; ++i) {
    SqlText del{"DELETE FROM t WHERE ", {}};
    if (chance(50)) {
      const std::int64_t from = 1 + roll(static_cast<int>(next_seq_));
      del.sql += "seq >= " + std::to_string(from) + " AND seq < " + std::to_string(from + 1 + roll(400));
    } else {
      del.sql += "seq IN (";
      for (int j = 0, m = 1 + roll(30); j < m; ++j)
        del.sql += (j ? ", " : "") + std::to_string(1 + roll(static_cast<int>(next_seq_)));
      del.sql += ")";
    }
    write(del, del, "DELETE: every row WHERE holds");
  }
  return ok_;
}

// The plain writer finds every INSERT's conflict owner in maps built afresh
// for the statement; the chosen one keeps its maps across statements.
void fresh_conflict_maps(Connection& plain, const std::string& sql) {
  if (sql.size() >= 6 && base::ascii_iequals(std::string_view(sql).substr(0, 6), "INSERT"))
    conn::ConnectionParts::tables(plain).reset();
}

Result<CursorState> PathDiff::run_on(Connection& c, bool plain, const std::string& sql, std::vector<Value> params) {
  if (plain) fresh_conflict_maps(c, sql);
  exec::set_plain_path_for_testing(plain);
  auto r = c.execute_inner(sql, std::move(params), std::nullopt);
  exec::set_plain_path_for_testing(false);
  return r;
}

std::optional<bool> PathDiff::both(const std::string& sql, const char* what) {
  auto a = run_on(*plain_, true, sql, {});
  auto b = run_on(*chosen_, false, sql, {});
  ++writes_;
  tally(what, b, sql);
  if (!same_answer(a, b)) {
    fail(what, sql, describe(a), describe(b));
    return std::nullopt;
  }
  return b.has_value();
}

std::pair<Result<CursorState>, Result<CursorState>> PathDiff::many_on_both(
    const std::string& sql, const std::vector<std::vector<Value>>& rows) {
  fresh_conflict_maps(*plain_, sql);
  exec::set_plain_path_for_testing(true);
  auto a = plain_->executemany(sql, rows);
  exec::set_plain_path_for_testing(false);
  auto b = chosen_->executemany(sql, rows);
  ++writes_;
  return {std::move(a), std::move(b)};
}

bool PathDiff::fail(const std::string& rule, const std::string& statement, const std::string& expected,
                    const std::string& got) {
  if (!ok_) return false;  // the first disagreement is the one reported
  ok_ = false;
  std::string schema;
  for (const ColumnDecl& c : columns_) schema += (schema.empty() ? "" : ", ") + c.name + (c.type.empty() ? "" : " " + c.type);
  if (!table_key_.empty()) schema += ", PRIMARY KEY (" + table_key_[0] + ", " + table_key_[1] + ")";
  std::string indexed;
  for (const auto& c : indexed_) indexed += " " + c;
  ADD_FAILURE() << "seed " << seed_ << " step " << step_ << " (" << (wal_ ? "WAL" : "rollback journal") << "; t ("
                << schema << "); indexed:" << indexed << ")\n  statement: " << statement << "\n  rule: " << rule
                << "\n  expected: " << expected << "\n  got:      " << got
                << "\n  rerun: VAZ_DIFF_SEED_START=" << seed_ << " VAZ_DIFF_SEEDS=1 --gtest_filter="
                << ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() << "."
                << ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return false;
}

std::string PathDiff::statement(const SqlText& s) {
  std::string out = s.sql.size() > 600 ? s.sql.substr(0, 600) + "..." : s.sql;
  if (!s.params.empty()) {
    out += "  params (";
    for (const Value& v : s.params) out += show(v) + " ";
    out += ")";
  }
  return out;
}

void PathDiff::tally(const std::string& rule, const Result<CursorState>& got, const std::string& shown) {
  if (trace_)
    std::fprintf(stderr, "%d %s: %s -> %s\n", step_, rule.c_str(), shown.c_str(),
                 got ? (std::to_string(got->rows.size()) + " rows, rowcount " + std::to_string(got->rowcount)).c_str()
                     : got.error().text().c_str());
  auto& [n, errors, empty] = tallies()[rule];
  ++n;
  if (!got) ++errors;
  else if (got->rows.empty() && got->rowcount <= 0) ++empty;
}

// ---- the table's columns and rows

std::vector<std::string> PathDiff::column_names() const {
  std::vector<std::string> out;
  for (const ColumnDecl& c : columns_) out.push_back(c.name);
  return out;
}

bool PathDiff::has_column(const std::string& c) const {
  return std::any_of(columns_.begin(), columns_.end(), [&](const ColumnDecl& d) { return d.name == c; });
}

std::string PathDiff::create_table_sql() const {
  std::string sql = "CREATE TABLE t (";
  for (std::size_t i = 0; i < columns_.size(); ++i)
    sql += (i ? ", " : "") + columns_[i].name + (columns_[i].type.empty() ? "" : " " + columns_[i].type);
  if (!table_key_.empty() && std::all_of(table_key_.begin(), table_key_.end(), [&](const std::string& c) { return has_column(c); }))
    sql += ", PRIMARY KEY (" + table_key_[0] + ", " + table_key_[1] + ")";
  return sql + ")";
}

// The table as stored, read through the plain path.
bool PathDiff::snapshot() {
  auto names = std::make_shared<const std::vector<std::string>>(column_names());
  SqlText s{"SELECT rowid", {}};
  for (const std::string& c : *names) s.sql += ", " + c;
  s.sql += " FROM t";
  auto r = plain(s);
  if (!r) return fail("snapshot", s.sql, "", describe(r));
  rows_.clear();
  for (const auto& row : r->rows) {
    std::vector<Value> vals(row.values.begin() + 1, row.values.end());
    rows_.push_back({row.values[0].as_integer(), names, std::move(vals)});
  }
  return true;
}

// ---- value domains, a few values each so that equalities meet

Value PathDiff::id_value() {
  const int k = roll(100);
  if (k < 70) return T("a" + std::to_string(roll(24)));
  if (k < 76) return T("5");
  if (k < 82) return I(roll(8));
  if (k < 86) return R(5.0);
  if (k < 90) return R(2.5);
  return N();
}

Value PathDiff::value_for(const std::string& name) {
  const std::string col = name.starts_with("t.") ? name.substr(2) : name;
  if (col == "id") return id_value();
  if (col == "seq") return I(roll(120));
  if (col == "kind") return chance(85) ? T("k" + std::to_string(roll(5))) : N();
  if (col == "tag") return chance(90) ? T("t" + std::to_string(roll(8))) : N();
  if (col == "n") {
    const int k = roll(100);
    if (k < 80) return I(roll(16));
    if (k < 85) return I(-roll(3) - 1);
    if (k < 88) return T("abc");
    if (k < 90) return T(one_of(std::vector<std::string>{"12", " 7", "2.5 ", "nan", "1e1"}));  // numbers as text
    if (k < 93) return R(one_of(std::vector<double>{2.5, -0.0, std::numeric_limits<double>::quiet_NaN()}));
    return N();
  }
  if (col == "x" || col == "extra") {
    static const std::vector<Value> xs = {I(0),      I(1),   I(2),   I(5),  R(1.0), R(2.5), R(5.0), R(-0.5),
                                          T("1"),    T("2.5"), T("5"), T("a"), T("b"), T(""),   N(),
                                          Value::blob({0x00, 0xff})};
    return one_of(xs);
  }
  if (col == "r") {
    // NaN beside the numbers: MIN and MAX must not depend on which is read first.
    const int k = roll(100);
    if (k < 72) return R(0.25 * roll(mix_.ranges ? 48 : 12));
    if (k < 78) return R(std::numeric_limits<double>::quiet_NaN());
    if (k < 86) {
      // NaN of another sign, -0.0, the infinities, numbers and NaN as text
      // (converted), text that stays text (' 7').
      static const std::vector<Value> odd = {R(-std::numeric_limits<double>::quiet_NaN()),
                                             R(-0.0), R(-0.0), R(std::numeric_limits<double>::infinity()),
                                             R(-std::numeric_limits<double>::infinity()), T("1.5"), T("nan"),
                                             T(" 7"), T("Infinity")};
      return one_of(odd);
    }
    return chance(50) ? I(roll(4)) : N();
  }
  if (col == "created") {
    static const std::vector<Value> cs = {T("2024-01-03"), T("2024-01-01 10:00:00"), T("2024-01-02T01:00:00+05:00"),
                                          T("2023-12-31"), T("bad"),                 N(),
                                          T("2024-01-01")};
    return one_of(cs);
  }
  if (col == "body") {
    // Now and then longer than a page: stored in an overflow chain.
    if (chance(mix_.large ? 1 : 3))
      return T(std::string(9000 + static_cast<std::size_t>(roll(4000)), static_cast<char>('a' + roll(3))));
    // Some long enough for a serial type of two bytes.
    if (!chance(90)) return N();
    return T("b" + std::to_string(roll(40)) + (chance(30) ? std::string(60 + roll(200), '.') : std::string()));
  }
  return I(roll(5));  // a column the table does not have
}

Lit PathDiff::lit_for(const std::string& col) {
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

std::string PathDiff::any_column() {
  static const std::vector<std::string> cols = {"id",  "kind",   "n",    "x",      "tag",  "r",    "created",
                                                "seq", "nosuch", "t.id", "t.kind", "ID",   "body", "extra"};
  const int k = roll(100);
  if (k < 30 && !indexed_.empty()) {
    auto it = indexed_.begin();
    std::advance(it, roll(static_cast<int>(indexed_.size())));
    return *it;
  }
  return one_of(cols);
}

Cond PathDiff::atom() {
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
  c.v = {chance(70) ? T(std::string(1, static_cast<char>('a' + roll(26)))) : T(std::to_string(roll(10))), chance(30)};
  return c;
}

Cond PathDiff::range_bound(const std::string& col) {
  Cond c;
  c.col = col;
  static const std::vector<std::string> ops = {"<", "<=", ">", ">="};
  c.op = one_of(ops);
  static const std::vector<Value> edges = {I(0),  I(3),      I(8),       I(-2),   R(2.5),   R(-0.0),
                                           R(std::numeric_limits<double>::quiet_NaN()), R(1e300), T("4"), T("2.5"),
                                           T("abc"), T("k2"), T(""),     N(),     Value::blob({0x01})};
  c.v = chance(40) ? lit_for(col) : Lit{one_of(edges), chance(40)};
  if (needs_param(c.v.v) || std::signbit(c.v.v.tag() == Value::Tag::Real ? c.v.v.as_real() : 0.0) ||
      (c.v.v.tag() == Value::Tag::Real && c.v.v.as_real() > 1e15))
    c.v.param = true;
  c.lit_left = chance(15);
  return c;
}

Cond PathDiff::cond(int depth) {
  const int k = roll(100);
  if (depth >= 2 || k < 50) return atom();
  Cond c;
  if (k < 80) {
    c.kind = Cond::And;
    // A range on one column, often a declared one: bounds of every kind,
    // NaN and NULL among them, now and then beside another condition.
    if (chance(25)) {
      const std::string col = chance(70) && !indexed_.empty()
                                  ? *std::next(indexed_.begin(), roll(static_cast<int>(indexed_.size())))
                                  : any_column();
      c.kids = {range_bound(col), range_bound(col)};
      if (chance(20)) {
        Cond both;
        both.kind = Cond::And;
        both.kids = {std::move(c), atom()};
        return both;
      }
      return c;
    }
    // Equalities on declared columns, each holding one row's value: the
    // column index answers them by the rows every list names.
    if (!indexed_.empty() && !rows_.empty() && chance(15)) {
      const StoredRow& row = rows_[static_cast<std::size_t>(roll(static_cast<int>(rows_.size())))];
      for (int i = 0; i < 2 + roll(2); ++i) {
        Cond e;
        e.col = *std::next(indexed_.begin(), roll(static_cast<int>(indexed_.size())));
        e.op = "=";
        e.v = {row.at(e.col), needs_param(row.at(e.col)) || chance(40)};
        c.kids.push_back(std::move(e));
      }
      if (c.kids.size() == 3) {
        Cond rest;
        rest.kind = Cond::And;
        rest.kids = {std::move(c.kids[1]), std::move(c.kids[2])};
        c.kids.resize(1);
        c.kids.push_back(std::move(rest));
      }
      return c;
    }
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
    if (key_columns().size() >= 2 && chance(40)) return key_pair();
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

std::vector<std::string> PathDiff::key_columns() const {
  std::vector<std::string> out;
  for (const ColumnDecl& c : columns_) {
    const bool declared = c.type.find("PRIMARY KEY") != std::string::npos || c.type.find("UNIQUE") != std::string::npos;
    if (declared || std::find(table_key_.begin(), table_key_.end(), c.name) != table_key_.end()) out.push_back(c.name);
  }
  return out;
}

Cond PathDiff::key_pair() {
  const std::vector<std::string> keys = key_columns();
  const StoredRow* row =
      !rows_.empty() && chance(70) ? &rows_[static_cast<std::size_t>(roll(static_cast<int>(rows_.size())))] : nullptr;
  // The same value spelt as another kind: `=` still meets it.
  auto respelt = [&](const Value& v) -> Value {
    if (v.tag() == Value::Tag::Integer) return chance(50) ? T(std::to_string(v.as_integer())) : R(static_cast<double>(v.as_integer()));
    if (v.tag() == Value::Tag::Real && v.as_real() == std::trunc(v.as_real()) && std::abs(v.as_real()) < 1e15)
      return I(static_cast<std::int64_t>(v.as_real()));
    if (v.tag() == Value::Tag::Text && !v.as_text().empty() && v.as_text().find_first_not_of("0123456789") == std::string::npos &&
        v.as_text().size() < 15)
      return I(std::stoll(v.as_text()));
    return v;
  };
  const std::size_t first = static_cast<std::size_t>(roll(static_cast<int>(keys.size())));
  const std::size_t second = (first + 1 + static_cast<std::size_t>(roll(static_cast<int>(keys.size()) - 1))) % keys.size();
  Cond c;
  c.kind = Cond::And;
  for (const std::size_t at : {first, second}) {
    Cond e;
    e.col = keys[at];
    Value v = row ? row->at(e.col) : value_for(e.col);
    if (chance(25)) v = respelt(v);
    if (chance(5)) v = N();
    if (chance(15)) {
      // An IN list holding the value beside another.
      e.kind = Cond::In;
      e.items = {{v, needs_param(v) || chance(40)}, lit_for(e.col)};
    } else {
      e.op = "=";
      e.v = {v, needs_param(v) || chance(40)};
    }
    c.kids.push_back(std::move(e));
  }
  // Now and then an OR of the two, or of the first with another value of its
  // column: the key index serves an OR on one column, not across two.
  if (chance(20)) {
    c.kind = Cond::Or;
    if (chance(50)) {
      Cond other = c.kids[0];
      other.kind = Cond::Cmp;
      other.op = "=";
      other.v = lit_for(other.col);
      c.kids[1] = std::move(other);
    }
  }
  return c;
}

Cond PathDiff::range_cond(bool narrow) {
  auto declared = [&] { return *std::next(indexed_.begin(), roll(static_cast<int>(indexed_.size()))); };
  if (!indexed_.contains(range_col_) || chance(10)) range_col_ = declared();
  const std::string col = chance(85) ? range_col_ : declared();
  Cond c;
  c.kind = Cond::And;
  c.kids = {range_bound(col), range_bound(col)};
  // Often both ends at a value a row holds: a range narrow enough for the
  // ordered index to serve it.
  if (!rows_.empty() && (narrow || chance(50))) {
    const Value& a = rows_[static_cast<std::size_t>(roll(static_cast<int>(rows_.size())))].at(col);
    for (Cond& end : c.kids) {
      const bool lower = &end == &c.kids[0];
      // `a <= col` is spelt with the literal first now and then.
      end.op = std::string(lower != end.lit_left ? ">" : "<") + (chance(80) ? "=" : "");
      end.v = {a, needs_param(a) || chance(40)};
    }
    if (!narrow && chance(30)) c.kids[1] = range_bound(col);
  }
  if (!narrow && chance(30)) c = std::move(c.kids[0]);
  if (!narrow && chance(15)) {
    // IS NULL on the range's column, alone or beside bounds that NULL fails.
    Cond is_null;
    is_null.kind = Cond::IsNull;
    is_null.col = col;
    if (chance(50)) {
      c = std::move(is_null);
    } else {
      Cond both;
      both.kind = Cond::And;
      both.kids = {std::move(is_null), std::move(c)};
      c = std::move(both);
    }
  }
  if (!narrow && chance(25)) {
    // Beside another condition, which the ordered index does not answer.
    Cond both;
    both.kind = Cond::And;
    both.kids = {std::move(c), atom()};
    if (chance(30)) std::swap(both.kids[0], both.kids[1]);
    return both;
  }
  return c;
}

std::optional<Cond> PathDiff::maybe_where(int percent) {
  if (!chance(percent)) return std::nullopt;
  if (chance(mix_.ranges) && !indexed_.empty()) return range_cond(false);
  return cond();
}

// ---- SELECT

std::optional<Lit> PathDiff::limit_value(bool offset) {
  const int k = roll(100);
  Value v = k < 10 ? I(0) : k < 18 ? I(-1) : k < 75 ? I(1 + roll(4)) : k < 90 ? I(5 + roll(60)) : I(roll(700));
  if (offset && k < 18) v = I(-roll(3));
  return Lit{v, needs_param(v) || chance(35)};
}

Select PathDiff::make_select() {
  Select s;
  const int k = roll(100);
  std::vector<std::string> cols = column_names();
  cols.push_back("rowid");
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
    // MIN and MAX of r meet NaN; of a declared column, its ordered index.
    s.agg_col = chance(40) && !indexed_.empty()
                    ? *std::next(indexed_.begin(), roll(static_cast<int>(indexed_.size())))
                    : chance(30) ? "r" : one_of(cols);
    if (s.agg_col == "rowid") s.agg_col = "n";
  } else {
    s.kind = Select::Group;
    s.group_col = one_of(std::vector<std::string>{"kind", "tag", "x", "id", "n", "r"});
    const int list = roll(10);
    s.group_list = list < 6 ? Select::ColCount : list < 7 ? Select::CountCol : list < 9 ? Select::ColOnly : Select::WithSeq;
    if (chance(40)) {
      s.having = true;
      s.having_op = one_of(std::vector<std::string>{">", ">=", "=", "<>", "!=", "<"});
      s.having_n = roll(4);
    }
  }
  // Half the groupings have no WHERE: the column index's lists may serve them.
  s.where = maybe_where(s.kind == Select::Group ? 50 : k < 30 || k >= 65 ? 75 : 85);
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
    const bool counted = s.group_list != Select::ColOnly;
    if (o < 40) s.order.push_back({chance(50) && counted ? "c" : s.group_col, chance(50), false});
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
std::vector<const StoredRow*> PathDiff::probed(const Probes& probes) const {
  std::vector<const StoredRow*> out;
  for (const StoredRow& row : rows_)
    for (const auto& [col, v] : probes)
      if (!v.is_null() && same_key(row.at(col), v)) {
        out.push_back(&row);
        break;
      }
  return out;
}

// The row the id index holds for x: the highest rowid whose id is that Text.
const StoredRow* PathDiff::id_holder(const std::string& x) const {
  const StoredRow* best = nullptr;
  for (const StoredRow& row : rows_) {
    const Value& id = row.at("id");
    if (id.tag() == Value::Tag::Text && id.as_text() == x) best = &row;
  }
  return best;
}

std::vector<const StoredRow*> PathDiff::id_list_rows(const std::vector<std::string>& ids) const {
  std::vector<const StoredRow*> out;
  for (const std::string& id : ids)
    if (const StoredRow* r = id_holder(id); r && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  return out;
}

// The answer built from `candidates`, in the order a path fetches them:
// WHERE re-checked, the ORDER BY's stable sort, OFFSET and LIMIT, then the
// rows projected by the plain path.
Result<CursorState> PathDiff::from_candidates(const Select& s, std::vector<const StoredRow*> candidates) {
  auto whole = plain(render(s));  // names, and the errors binding gives
  if (!whole) return whole;
  if (s.where && !candidates.empty()) {
    Select seqs;
    seqs.kind = Select::Cols;
    seqs.cols = {"seq"};
    seqs.where = s.where;
    auto passing = plain(render(seqs));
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
        const auto o = compare_directed(ka[i], kb[i]);
        if (o != 0) return o < 0;
      }
      return false;
    });
  }
  const std::int64_t limit = s.limit ? s.limit->v.as_integer() : -1;
  const std::int64_t offset = s.offset ? s.offset->v.as_integer() : 0;
  if (limit == 0) candidates.clear();
  if (offset > 0)
    candidates.erase(candidates.begin(), candidates.begin() + std::min<std::int64_t>(offset, std::ssize(candidates)));
  if (limit > 0 && std::ssize(candidates) > limit) candidates.resize(static_cast<std::size_t>(limit));
  CursorState out = std::move(*whole);
  out.rows.clear();
  if (candidates.empty()) return out;
  // The plain path projects every row, in rowid order as the snapshot
  // holds them; the candidates' rows are taken from there.
  Select one = s;
  one.where.reset();
  one.order.clear();
  one.limit.reset();
  one.offset.reset();
  one.surplus = 0;
  auto projected = plain(render(one));
  if (!projected) return projected;
  if (projected->rows.size() != rows_.size())
    return std::unexpected(EngineError::operational("the plain path projected " +
                                                    std::to_string(projected->rows.size()) + " rows of " +
                                                    std::to_string(rows_.size())));
  for (const StoredRow* r : candidates) out.rows.push_back(projected->rows[static_cast<std::size_t>(r - rows_.data())]);
  return out;
}

std::string PathDiff::excluding(const std::optional<Cond>& where, const std::vector<const StoredRow*>& keep) {
  std::vector<std::int64_t> kept;
  for (const StoredRow* r : keep) kept.push_back(r->seq());
  Select seqs;
  seqs.kind = Select::Cols;
  seqs.cols = {"seq"};
  seqs.where = where;
  auto held = plain(render(seqs));
  if (!held) return seq_in(kept);  // the statement's own error comes first
  std::sort(kept.begin(), kept.end());
  std::vector<std::int64_t> others;
  for (const auto& row : held->rows)
    if (const std::int64_t seq = row.values[0].as_integer(); !std::binary_search(kept.begin(), kept.end(), seq))
      others.push_back(seq);
  return others.empty() ? std::string() : "NOT (" + seq_in(others) + ")";
}

// The ordered index's top-k candidates: whole buckets of `col` from the
// highest key down (rows of a bucket by ascending rowid) until k rows;
// with a bound only keys at or above the bound's text.
std::vector<const StoredRow*> PathDiff::top_buckets(const std::string& col, std::int64_t k,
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

void PathDiff::select() {
  if (!snapshot()) return;
  if (mix_.first_reads && chance(mix_.first_reads)) return first_statements(index_shaped_select());
  Select s;
  const bool again = chance(12) && !history_.empty();
  if (again) {
    s = one_of(history_);
  } else {
    s = make_select();
    // A range's rows counted, often from its ordered index alone.
    if (chance(mix_.ranges / 4) && s.where) s.kind = Select::Count;
    history_.push_back(s);
    if (history_.size() > 24) history_.erase(history_.begin());
  }
  check_select(s);
}

namespace {

// `a op b` for two numbers by the order ORDER BY sorts them in: NaN equals
// NaN only and comes after every other number; none unless both are numbers.
std::optional<bool> numeric_truth(const Value& a, const std::string& op, const Value& b) {
  auto number = [](const Value& v) -> std::optional<double> {
    if (v.tag() == Value::Tag::Integer) return static_cast<double>(v.as_integer());
    if (v.tag() == Value::Tag::Real) return v.as_real();
    return std::nullopt;
  };
  const std::optional<double> x = number(a), y = number(b);
  if (!x || !y) return std::nullopt;
  const int o = std::isnan(*x) || std::isnan(*y) ? int(std::isnan(*x)) - int(std::isnan(*y))
                                                 : (*x < *y ? -1 : *x > *y ? 1 : 0);
  if (op == "=" || op == "==") return o == 0;
  if (op == "!=" || op == "<>") return o != 0;
  if (op == "<") return o < 0;
  if (op == "<=") return o <= 0;
  if (op == ">") return o > 0;
  return o >= 0;
}

}  // namespace

// A comparison of a column with a number, or an IN list of numbers, holds
// for the rows the comparison of their numbers gives: held against the
// plain path, row by row where the model decides.
void PathDiff::check_numeric_where(const Select& s) {
  if (!s.where || !has_column(s.where->col)) return;
  const Cond& c = *s.where;
  static const std::map<std::string, std::string> kFlipped = {{"<", ">"}, {">", "<"}, {"<=", ">="}, {">=", "<="}};
  auto truth = [&](const Value& stored) -> std::optional<bool> {
    if (c.kind == Cond::Cmp) {
      auto f = kFlipped.find(c.op);
      return numeric_truth(stored, c.lit_left && f != kFlipped.end() ? f->second : c.op, c.v.v);
    }
    if (c.kind != Cond::In) return std::nullopt;
    bool any = false;
    for (const Lit& item : c.items) {
      const std::optional<bool> t = numeric_truth(stored, "=", item.v);
      if (!t) return std::nullopt;
      any = any || *t;
    }
    return any;
  };
  Select q;
  q.kind = Select::Cols;
  q.cols = {"seq"};
  q.where = s.where;
  const SqlText text = render(q);
  auto got = plain(text);
  if (!got) return;
  std::set<std::int64_t> found;
  for (const auto& row : got->rows) found.insert(row.values.at(0).as_integer());
  for (const StoredRow& row : rows_) {
    const std::optional<bool> t = truth(row.at(c.col));
    if (t && *t != found.contains(row.seq()))
      return (void)fail("a comparison of numbers, as ORDER BY orders them", statement(text),
                        std::string(*t ? "" : "no ") + "row seq " + std::to_string(row.seq()) + " holding " +
                            show(row.at(c.col)),
                        describe(got));
  }
}

void PathDiff::check_select(const Select& s) {
  check_numeric_where(s);
  if (!ok_) return;
  const SqlText text = render(s);
  const std::set<std::string> served = served_columns();
  auto got = chosen(text);
  const Select e = effective(s);
  auto [rule, expected] = expected_select(e, served);
  if (!ok_) return;  // a plain answer broke the window rule
  tally(rule, got, statement(text));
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
  if (in_txn_ || !chance(mix_.large ? 8 : mix_.reader ? 25 : 10)) return;
  if (readers_.empty() && !open_reader()) return;
  Reader& reader = readers_[static_cast<std::size_t>(roll(static_cast<int>(readers_.size())))];
  if (refresh(reader)) on_reader(reader, s);
}

// What a statement missing its last parameter means: a LIMIT or OFFSET
// left without its value is absent (a LIMIT of -1 keeps a literal OFFSET);
// with none to miss it is whole; a missing WHERE value is the binder's error.
Select PathDiff::effective(const Select& s) {
  if (s.surplus >= 0) return s;
  Select e = s;
  e.surplus = 0;
  if (s.offset && s.offset->param) e.offset.reset();
  else if (s.limit && s.limit->param) e.limit = Lit{I(-1), true};
  else if (!render(e).params.empty()) e.surplus = -1;
  return e;
}

Result<CursorState> PathDiff::plain_select(const Select& s, const std::string& narrow) {
  const SqlText text = render(s, narrow);
  auto got = plain(text);
  if (!got || s.surplus || !s.limit) return got;
  Select whole = s;
  whole.limit.reset();
  whole.offset.reset();
  auto all = plain(render(whole, narrow));
  if (!all) return got;  // LIMIT 0 answers without reading the rows
  // A lone aggregate keeps its one row whatever the OFFSET.
  const bool lone_aggregate = s.kind == Select::Count || s.kind == Select::Agg;
  const CursorState want = window(*all, s.limit->v.as_integer(),
                                  s.offset && !lone_aggregate ? s.offset->v.as_integer() : std::int64_t{0});
  tally("LIMIT/OFFSET: the window of the whole answer", got);
  if (!same_answer(want, got))
    fail("LIMIT/OFFSET: the window of the whole answer (both sides read the plain path)", statement(text),
         describe(want), describe(got));
  return got;
}

// The paths in the order the executor tries them; only those whose answer
// is defined apart from the scan's narrow the plain answer.
std::set<std::string> PathDiff::served_columns() const { return indexed_; }

std::pair<std::string, Result<CursorState>> PathDiff::expected_select(const Select& s,
                                                                      const std::set<std::string>& served) {
  if (s.surplus) return {"scan", plain(render(s))};
  // LIMIT absent reads as -1 (no limit), OFFSET absent as 0: the same answers.
  const std::int64_t limit = s.limit ? s.limit->v.as_integer() : -1;
  const std::int64_t offset = s.offset ? s.offset->v.as_integer() : 0;
  const auto probes = probes_for(s.where, served);
  if (s.kind == Select::Exprs) {
    if (probes) return {"expression select over column-index candidates", narrowed(s, probed(*probes))};
    return {"scan", plain_select(s)};
  }
  if (s.kind == Select::Count) return {s.where ? "as a scan: COUNT(*) WHERE" : "as a scan: COUNT(*)", plain_select(s)};
  if (s.kind == Select::Agg)
    return {s.agg != "SUM" && indexed_.contains(s.agg_col) ? "as a scan: MIN/MAX of a declared column"
                                                           : "as a scan: SUM/MIN/MAX",
            plain_select(s)};
  if (s.kind == Select::Group) return {"as a scan: GROUP BY", plain_select(s)};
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
    if (limit > 0 && s.order.size() == 1 && !o.datetime) return {"as a scan: ordered walk", plain_select(s)};
  }
  if (s.where && id_eq(s.where)) return {"as a scan: id equality without a positive LIMIT", plain_select(s)};
  if (s.where && s.where->kind == Cond::And && (id_eq(s.where->kids[0]) || id_eq(s.where->kids[1])))
    return {"as a scan: id = ? AND another condition", plain_select(s)};
  if (s.limit && !s.where && s.order.empty()) return {"scan: a window of the rowid order", plain_select(s)};
  return {"scan", plain_select(s)};
}

// Windows of one statement over a table of many leaves: LIMIT 0, 1, a few,
// hundreds and negative; OFFSET at and beside the leaves' boundaries (the
// whole table's), at the end and past it; often without WHERE and ORDER BY,
// the shape whose OFFSET passes over whole leaves.
void PathDiff::windows() {
  if (!snapshot()) return;
  Select s = make_select();
  if (s.kind == Select::Agg || (s.kind == Select::Count && chance(70))) s.kind = Select::Star;
  if (chance(60)) s.where.reset();
  if (chance(60)) s.order.clear();
  // ORDER BY a declared column alone, without WHERE: OFFSET passes over
  // whole buckets of its ordered index.
  if (chance(15) && !indexed_.empty()) {
    s.where.reset();
    s.order = {{*std::next(indexed_.begin(), roll(static_cast<int>(indexed_.size()))), chance(50)}};
  }
  s.surplus = 0;
  std::vector<std::int64_t> ends;
  if (auto root = conn::ConnectionParts::schema(*chosen_).roots().find("t");
      root != conn::ConnectionParts::schema(*chosen_).roots().end()) {
    std::int64_t total = 0;
    auto walked = ravezeveze::Tree(chosen_->store(), root->second).visit_leaves(
        ravezeveze::ScanCount::Cells, [&](ravezeveze::LeafCells& leaf) {
          ends.push_back(total += static_cast<std::int64_t>(leaf.size()));
          return true;
        });
    if (!walked) return (void)fail("leaf boundaries", "", "", walked.error().message());
  }
  const std::int64_t n = std::ssize(rows_);
  std::vector<std::int64_t> offsets = {0, 0, 0, 0, 0, 0, -1, 1, n - 1, n, n + 1, n + 1 + roll(500)};
  for (int i = 0; i < 3 && !ends.empty(); ++i) {
    const std::int64_t end = ends[static_cast<std::size_t>(roll(static_cast<int>(ends.size())))];
    for (std::int64_t m : {end - 1, end, end + 1}) offsets.push_back(m);
  }
  const std::vector<std::int64_t> limits = {0, 1, 2 + roll(6), 100 + roll(600), -1, -2 - roll(5)};
  for (std::size_t i = 0; i < offsets.size() && ok_; ++i) {
    const std::int64_t m = offsets[i];
    // Every LIMIT at the table's start, one at each other OFFSET.
    const Value k = I(i < limits.size() ? limits[i] : one_of(limits));
    s.limit = Lit{k, needs_param(k) || chance(35)};
    s.offset.reset();
    if (m != 0 || chance(50)) s.offset = Lit{I(m), m < 0 || chance(35)};
    check_select(s);
  }
}

// ---- writes: the same statement on both files (narrowed on the plain one
// where the rule picks the rows), then tables and indexes compared.

void PathDiff::write(const SqlText& chosen_text, const std::optional<SqlText>& plain_text, const std::string& rule) {
  auto busy = maybe_busy();
  Result<CursorState> expected =
      plain_text ? plain(*plain_text) : Result<CursorState>(conn::write_cursor(std::nullopt, 0));
  auto got = chosen(chosen_text);
  const bool busy_held = busy.has_value();
  busy.reset();
  ++writes_;
  tally(rule + (busy_held ? " beside a reader holding writers off" : ""), got, statement(chosen_text));
  if (!same_answer(expected, got)) {
    fail(rule, statement(chosen_text) + (plain_text ? "\n  plain as: " + statement(*plain_text) : ""),
         describe(expected), describe(got));
    return;
  }
  check_tables(statement(chosen_text));
}

void PathDiff::check_tables(const std::string& after) {
  // A statement outside BEGIN leaves no transaction behind, refused or not.
  for (auto* c : {&plain_, &chosen_})
    if ((*c)->in_transaction() != in_txn_)
      return (void)fail("the transaction state after the statement", after,
                        in_txn_ ? "in a transaction" : "no transaction open",
                        std::string(c == &plain_ ? "plain" : "chosen") + " writer's in_transaction() is " +
                            ((*c)->in_transaction() ? "true" : "false"));
  SqlText all{"SELECT rowid", {}};
  for (const std::string& c : column_names()) all.sql += ", " + c;
  all.sql += " FROM t";
  auto a = plain(all);
  auto b = run_on(*chosen_, true, all.sql, {});
  if (!same_answer(a, b)) return (void)fail("tables after the write", after, describe(a), describe(b));
  if (std::string why = index_fault(*chosen_); !why.empty()) fail("indexes after the write", after, "fresh build", why);
  else if (std::string why2 = index_fault(*plain_); !why2.empty())
    fail("plain side's indexes after the write", after, "fresh build", why2);
  if (ok_) readers_after_write();
}

void PathDiff::update() {
  if (!snapshot()) return;
  Update u;
  std::vector<std::string> settable;
  for (const std::string& c : column_names())
    if (c != "seq" && c != "body") settable.push_back(c);
  settable.push_back("nosuch");
  const int n = 1 + roll(2);
  for (int i = 0; i < n; ++i) {
    const std::string c = one_of(settable);
    u.sets.emplace_back(c, lit_for(c));
  }
  if (chance(15))
    u.set_exprs.push_back(one_of(std::vector<std::string>{"n = kind", "kind = COALESCE(tag, 'none')", "x = id",
                                                          "tag = kind", "id = rowid", "n = COALESCE(rowid, 1)"}));
  u.where = maybe_where(92);
  // An id moved from one row to another name, then looked up by both names.
  std::optional<Select> lookups[2];
  if (chance(20)) {
    Cond by_id;
    by_id.col = "id";
    by_id.op = "=";
    by_id.v = lit_for("id");
    u = Update{};
    u.sets.emplace_back("id", lit_for("id"));
    u.where = by_id;
    for (int i = 0; i < 2; ++i) {
      lookups[i].emplace();
      lookups[i]->where = by_id;
      if (i == 1) lookups[i]->where->v = u.sets[0].second;
      if (chance(50)) lookups[i]->limit = Lit{I(1), false};
    }
  }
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
    } else if (auto probes = probes_for(u.where, served_columns())) {
      rows = probed(*probes);
      rule = "UPDATE through the column index: the value's own kind";
    }
  }
  if (!rows) write(text, text, rule);
  else if (rows->empty()) write(text, std::nullopt, rule);
  else write(text, render(u, excluding(u.where, *rows)), rule);
  for (const auto& s : lookups)
    if (s && ok_ && snapshot()) check_select(*s);
}

void PathDiff::remove() {
  Delete d;
  d.where = maybe_where(chance(3) ? 0 : 100);
  // Deletes by narrow ranges keep a table of ranges long.
  if (chance(mix_.ranges) && !indexed_.empty()) d.where = range_cond(true);
  SqlText text = render(d);
  if (chance(3)) {
    if (chance(50) || text.params.empty()) text.params.push_back(I(1));
    else text.params.pop_back();
  }
  write(text, text, "DELETE: every row WHERE holds");
}

std::vector<Value> PathDiff::new_row() {
  std::vector<Value> row;
  for (const ColumnDecl& c : columns_) row.push_back(c.name == "seq" ? I(++next_seq_) : value_for(c.name));
  return row;
}

std::string PathDiff::insert_sql() const {
  std::string cols, marks;
  for (const ColumnDecl& c : columns_) {
    cols += (cols.empty() ? "" : ", ") + c.name;
    marks += marks.empty() ? "?" : ", ?";
  }
  return "INSERT INTO t (" + cols + ") VALUES (" + marks + ")";
}

std::string PathDiff::bulk_insert_sql() const {
  if (mix_.large && id_decl_ != "id TEXT PRIMARY KEY") return insert_sql();
  return "INSERT OR IGNORE" + insert_sql().substr(6);
}

// Plain INSERTs mostly; the conflict forms rewrite and remove rows the
// indexes must follow.
void PathDiff::insert() {
  SqlText s{insert_sql(), new_row()};
  const int k = roll(100);
  if (k < 10) {
    s.sql.replace(0, 6, chance(50) ? "INSERT OR REPLACE" : "INSERT OR IGNORE");
  } else if (k < 19 && has_column("id")) {
    s.sql += chance(30) ? " ON CONFLICT (id) DO NOTHING"
                        : " ON CONFLICT (id) DO UPDATE SET n = excluded.n, kind = excluded.kind, x = excluded.id";
  } else if (k < 25) {
    // A target that is no UNIQUE key: the rows holding its value.
    const std::string col = one_of(std::vector<std::string>{"kind", "n", "x"});
    if (has_column(col))
      s.sql += chance(50) ? " ON CONFLICT (" + col + ") DO NOTHING"
                          : " ON CONFLICT (" + col + ") DO UPDATE SET tag = excluded.tag, r = excluded.r";
  }
  write(s, s, "INSERT");
}

// ------------------------------------------------------------ the cases

Select PathDiff::index_shaped_select() {
  Select s = chance(50) ? focused_select() : make_select();
  if (chance(50) && !rows_.empty()) {
    Cond c;
    c.kind = chance(60) ? Cond::In : Cond::Cmp;
    c.op = "=";
    c.col = chance(50) || indexed_.empty() ? "id" : *std::next(indexed_.begin(), roll(static_cast<int>(indexed_.size())));
    for (int i = 0, n = c.kind == Cond::In ? 1 + roll(4) : 1; i < n; ++i) {
      const Value& held = rows_[static_cast<std::size_t>(roll(static_cast<int>(rows_.size())))].at(c.col);
      Lit l = chance(70) ? Lit{held, needs_param(held) || chance(40)} : lit_for(c.col);
      if (c.kind == Cond::In) c.items.push_back(std::move(l));
      else c.v = std::move(l);
    }
    s.where = std::move(c);
  } else if (chance(30) && !indexed_.empty() && (s.kind == Select::Star || s.kind == Select::Cols)) {
    std::string col = *std::next(indexed_.begin(), roll(static_cast<int>(indexed_.size())));
    if (indexed_.contains("created") && chance(40)) col = "created";  // by date-time, an answer of its own
    s.where.reset();
    if (chance(30)) {
      Cond bound;
      bound.col = col;
      bound.op = chance(50) ? ">" : ">=";
      bound.v = {T(std::string(1, static_cast<char>('a' + roll(26)))), chance(30)};
      s.where = std::move(bound);
    }
    s.order = {{col, true, col == "created" && chance(50)}};
    s.limit = Lit{I(1 + roll(8)), chance(35)};
    s.offset.reset();
  }
  return s;
}

void PathDiff::first_statements(const Select& s) {
  conn::ConnectionParts::tables(*chosen_).drop_read_state();
  check_select(s);
  if (ok_) check_select(s);
  if (!ok_ || in_txn_) return;
  if (readers_.empty() && !open_reader()) return;
  Reader& r = readers_[static_cast<std::size_t>(roll(static_cast<int>(readers_.size())))];
  if (!refresh(r)) return;
  conn::ConnectionParts::tables(*r.conn).drop_read_state();
  on_reader(r, s);
  if (ok_) on_reader(r, s);
}

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

void run_seeds(const Mix& mix, std::uint64_t seeds, int steps) {
  const std::uint64_t start = env_or("VAZ_DIFF_SEED_START", 1);
  seeds = env_or("VAZ_DIFF_SEEDS", seeds);
  steps = static_cast<int>(env_or("VAZ_DIFF_STEPS", static_cast<std::uint64_t>(steps)));
  // Every commit publishes the indexes readers ask for (the interval is
  // read once per process, so set before any connection opens): what a
  // reader adopts then depends on the history alone, not on the clock.
  ::setenv("ZARVI_INDEX_PUBLISH_MIN_INTERVAL_MS", "0", 0);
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
      PathDiff run(seed, seed_dir, mix);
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

namespace {

// Small tables, mostly statements; now and then the history's other steps.
TEST(PathDiff, ChosenPathsAnswerAsThePlainScan) {
  run_seeds(Mix{.select = 56, .update = 11, .remove = 9, .insert = 11, .executemany = 3, .transaction = 3,
                 .reopen = 1, .ddl = 2, .reader = 3, .windows = 1, .busy = 10}, 25, 120);
}

// Thousands of rows at the default leaf size, with gaps and overflow rows:
// windows across the leaves, between writes, DDL and readers.
TEST(PathDiff, WindowsOverManyLeaves) {
  run_seeds(Mix{.select = 20, .update = 5, .remove = 8, .insert = 8, .executemany = 4, .transaction = 2, .reopen = 2,
                 .ddl = 5, .reader = 8, .windows = 30, .large = true, .busy = 10}, 4, 30);
}

// Readers in write-ahead mode that refresh across many commits (leaves
// split, emptied and merged, rows in overflow pages, small and default
// leaves), checkpoints and DDL keep their indexes where only rows changed,
// and those indexes stay what a build at the new snapshot gives.
TEST(PathDiff, ReadersKeepTheirIndexesAcrossCommits) {
  for (bool large : {false, true})
    run_seeds(Mix{.select = 15, .update = 14, .remove = 12, .insert = 14, .executemany = 8, .transaction = 3,
                   .ddl = 2, .reader = 8, .large = large, .write_ahead = true, .small_leaves = 100, .checkpoint = 4},
              large ? 3 : 12, large ? 40 : 100);
}

// Readers in either journal mode, one refresh past each commit or few, of
// tables that mostly start without a CREATE INDEX (their keys found through
// the key index) and get one later: what a refresh keeps, follows or drops
// answers as a build at the new snapshot.
TEST(PathDiff, ReadersOfTablesWithoutDeclaredIndexes) {
  for (bool large : {false, true})
    run_seeds(Mix{.select = 15, .update = 14, .remove = 10, .insert = 14, .executemany = 6, .transaction = 3,
                   .ddl = 3, .reader = 12, .large = large, .small_leaves = 60, .checkpoint = 4, .undeclared = 75},
              large ? 3 : 12, large ? 40 : 100);
}

// Ranges on declared columns of every kind of value (NaN, NULL, texts that
// spell numbers, blobs) in SELECT, COUNT, UPDATE and DELETE, on tables of
// some hundreds of rows, where a narrow range is read from the ordered
// index; windows of ORDER BY a declared column between the writes.
TEST(PathDiff, RangesOnDeclaredColumns) {
  run_seeds(Mix{.select = 45, .update = 15, .remove = 12, .insert = 10, .executemany = 3, .transaction = 4,
                 .reopen = 1, .ddl = 2, .reader = 5, .windows = 3, .busy = 5, .first_reads = 10, .ranges = 85},
            16, 50);
}

// SELECTs that find their indexes dropped, as after a write that dropped
// them or a refresh that found none published, on the writer and on a
// reader: the first answers from a scan, with the index's own answer where it
// keeps one; the second builds the index.
TEST(PathDiff, FirstStatementsAfterTheirIndexesWereDropped) {
  run_seeds(Mix{.select = 50, .update = 14, .remove = 8, .insert = 14, .executemany = 3, .transaction = 4,
                 .reopen = 1, .ddl = 2, .reader = 4, .first_reads = 70}, 20, 80);
}

}  // namespace
}  // namespace vazizuvaruv::path_diff
