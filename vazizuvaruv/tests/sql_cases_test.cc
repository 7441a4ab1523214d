// Runs the data files of SQL cases in tests/data/*.test.
//
// A file is a list of records separated by blank lines. A record is a
// directive line, input lines, a line "----" and the expected output lines:
//
//   tokens       input: SQL text (lines joined with \n); output: the tokens
//   parse        input: SQL text; output: the statement dump or "error: ..."
//   catalog      input: one DDL statement per line, applied in order to one
//                catalog; output: "error <n>: ..." per failing line, then
//                the catalog dump
//   affinity     input: one declared type per line; output: one affinity each
//   coerce AFF   input: one value per line (1, 1.5r, 'text', x'0a', NULL);
//                output: the coerced value per line
//   float        input: one number per line; output: render_float_text each
//   setup        input: a fresh database in a temporary file, built line by
//                line: SQL DDL (CREATE TABLE makes the table's tree), and
//                  row TABLE [ROWID:] v1, v2, ...    one stored row (rowid
//                                                    default: highest + 1)
//                  series TABLE FROM TO v1, v2, ...  one row per i in FROM..TO
//                                                    with {i} replaced by i
//                output: "ok", or "error <n>: ..." per failing line
//   query        input: option lines, then one SELECT, INSERT, UPDATE or
//                DELETE run through the executor against the last setup:
//                  params v1, v2, ...         positional parameters
//                  named a=v1, b=v2           the named mapping (`named` alone: empty)
//                  index TABLE c1 c2 ...      lend the table's column index on these columns
//                  ordered TABLE c            lend the table's ordered index on c
//                  counters                   also print the scan counters
//                  conflict TABLE             lend the table's conflict index
//                  batch v1, v2, ...          (repeated) run the INSERT once per
//                                             batch line, as executemany does
//                  check                      build every lent index before a
//                                             write, compare each with a fresh
//                                             build after it
//                  gen                        after a write, print the table's
//                                             write generation as stored
//                The id index is always lent; a write is also lent every
//                index kept for its table.
//                Lent indexes stay with the setup, built once, like a
//                connection's. Output: the column names joined by " | ", one
//                line per row (values as 1, 1.5r, 'text', x'0aff', NULL), then
//                with `counters` the line "counters: full_scans=N cells=N
//                examined=0|1"; or "error <Kind>: <message>". A write
//                prints "rows N lastrowid L", then "gen N" and "check ok" (or
//                the indexes that differ) as asked.
//   txn          input: begin, commit or rollback on the last setup's store;
//                writes run inside that transaction until it ends (a
//                rollback resets the kept indexes, as a connection does).
//                Output: "ok" or the error.
//
// Connection sessions (statements through the engine connection's
// dispatcher; connections are named, NAME defaults to "main"):
//   db                      a fresh temporary directory; closes every connection
//   open NAME [readonly] [FILE]   opens FILE (default cases.db) in it
//   close NAME              releases the connection (no rollback, no flush)
//   touch FILE              creates an empty file
//   exec [NAME]             input: option lines `params ...`, `named ...`,
//                           `refused` (a raw adapter's write refusal), then
//                           the SQL (lines joined with \n; \t is a tab)
//   many [NAME]             input: `row v1, v2` lines (none: an empty list),
//                           then the SQL of executemany
//   commit [NAME], rollback [NAME]   the connection's own operations
//   state [NAME] [TABLE ...]         flags, then per table its root, indexes,
//                           memos and content generation
// A result prints its column names and rows as `query` does, or
// "rowcount N" (and " lastrowid N") when it has no columns; an error prints
// "error <Kind>: <message>".
//
// The test ThroughConnection runs every setup, query and txn record again
// with the statements fed through a writer connection's dispatcher: DDL
// lines of setups, the queries (`batch` lines through executemany) and
// begin / commit / rollback. An `index` or `ordered` option becomes a
// CREATE INDEX, since the connection lends the declared indexes; the
// `counters`, `check` and `gen` lines are not compared.
//
// Values in these files: integers, reals with a trailing r (1.5r, nanr,
// -infr), 'text' ('' for a quote), x'hex', NULL.
//
// Lines starting with '#' outside a record are comments. Set
// VAZIZUVARUV_REWRITE=1 to print the actual output of failing records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <unistd.h>

#include "vazizuvaruv/catalog.h"
#include "vazizuvaruv/conn.h"
#include "vazizuvaruv/exec.h"
#include "vazizuvaruv/exec_write.h"
#include "vazizuvaruv/meta.h"
#include "vazizuvaruv/lexer.h"
#include "vazizuvaruv/parser.h"
#include "vazizuvaruv/plan.h"

namespace vazizuvaruv {
namespace {

using ravezeveze::Value;

struct Record {
  std::string file;
  int line = 0;
  std::string directive;
  std::vector<std::string> input;
  std::vector<std::string> expected;
};

std::vector<Record> read_records(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<Record> out;
  std::string line;
  int n = 0;
  enum { Between, Input, Expected } state = Between;
  Record cur;
  while (std::getline(in, line)) {
    ++n;
    if (state == Between) {
      if (line.empty() || line[0] == '#') continue;
      cur = Record{path.filename().string(), n, line, {}, {}};
      state = Input;
    } else if (state == Input) {
      if (line == "----") {
        state = Expected;
      } else {
        cur.input.push_back(line);
      }
    } else {
      if (line.empty()) {
        out.push_back(cur);
        state = Between;
      } else {
        cur.expected.push_back(line);
      }
    }
  }
  if (state == Expected) out.push_back(cur);
  return out;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::string render_tokens(const std::vector<lexer::Token>& tokens) {
  std::vector<std::string> parts;
  for (const lexer::Token& t : tokens) {
    std::string p(lexer::kind_display_name(t.kind));
    if (t.kind != lexer::TokenKind::Eof && t.kind != lexer::TokenKind::Placeholder) {
      p += " " + lexer::token_value(t);
    }
    parts.push_back(p);
  }
  return join(parts, " | ");
}

Value parse_value(const std::string& s) {
  if (s == "NULL") return Value::null();
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return Value::text(s.substr(1, s.size() - 2));
  if (s.size() >= 3 && s[0] == 'x' && s[1] == '\'') {
    return Value::blob(*catalog::decode_hex(s.substr(2, s.size() - 3)));
  }
  if (s.back() == 'r') return Value::real(std::strtod(s.substr(0, s.size() - 1).c_str(), nullptr));
  return Value::integer(std::stoll(s));
}

// Splits "a, 'b,c', x'00'" at the commas outside quotes; items trimmed.
std::vector<std::string> split_values(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  auto flush = [&] {
    const auto b = cur.find_first_not_of(' ');
    const auto e = cur.find_last_not_of(' ');
    out.push_back(b == std::string::npos ? std::string() : cur.substr(b, e - b + 1));
    cur.clear();
  };
  for (char c : s) {
    if (c == '\'') quoted = !quoted;
    if (c == ',' && !quoted) {
      flush();
    } else {
      cur += c;
    }
  }
  if (!cur.empty() || !out.empty()) flush();
  return out;
}

// A value item; 'it''s' holds one quote.
Value parse_item(const std::string& item) {
  if (item.size() >= 2 && item.front() == '\'' && item.back() == '\'') {
    std::string t;
    for (std::size_t i = 1; i + 1 < item.size(); ++i) {
      t += item[i];
      if (item[i] == '\'' && item[i + 1] == '\'') ++i;
    }
    return Value::text(t);
  }
  return parse_value(item);
}

std::vector<Value> parse_values(const std::string& s) {
  std::vector<Value> out;
  for (const std::string& item : split_values(s)) out.push_back(parse_item(item));
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

const char* kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::Operational: return "Operational";
    case ErrorKind::OperationalAlt: return "OperationalAlt";
    case ErrorKind::Programming: return "Programming";
    case ErrorKind::Integrity: return "Integrity";
    case ErrorKind::Corruption: return "Corruption";
    case ErrorKind::Io: return "Io";
    case ErrorKind::SnapshotFence: return "SnapshotFence";
  }
  return "?";
}

// The database of the last `setup` record, with the indexes the queries
// lent, kept as a connection keeps them.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<ravezeveze::Store> store;
  std::unique_ptr<conn::Connection> conn;  // through-connection mode
  catalog::Catalog catalog;
  exec::Roots roots;
  std::map<std::string, IdIndex> id_indexes;
  std::map<std::string, ColIndex> col_indexes;
  std::map<std::string, OrderedColIndex> ordered_indexes;
  std::map<std::string, ConflictIndex> conflict_indexes;
  meta::MetaTable meta;
  std::optional<meta::MetaTable> meta_at_begin;  // set while a transaction is open

  ~Fixture() { close(); }
  void close() {
    conn.reset();
    store.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    dir.clear();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Set by the ThroughConnection test.
bool g_through_connection = false;

std::string error_line(const EngineError& e) { return std::string("error ") + kind_name(e.kind()) + ": " + e.text(); }

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Applies one setup line; the error text, or "" when it worked.
std::string setup_line(Fixture& f, const std::string& line) {
  auto store_row = [&](const std::string& table, std::optional<std::int64_t> rowid, const std::string& values)
      -> std::string {
    const exec::Roots& roots = f.conn ? f.conn->roots : f.roots;
    auto root = roots.find(table);
    if (root == roots.end()) return "no table " + table;
    ravezeveze::Tree tree(f.conn ? *f.conn->store : *f.store, root->second);
    if (!rowid) {
      auto max = tree.max_key();
      if (!max) return max.error().message();
      rowid = max->value_or(0) + 1;
    }
    auto st = tree.insert(*rowid, ravezeveze::encode_record(parse_values(values)));
    return st ? "" : st.error().message();
  };
  if (line.starts_with("row ")) {
    std::string rest = line.substr(4);
    const auto sp = rest.find(' ');
    const std::string table = rest.substr(0, sp);
    rest = sp == std::string::npos ? "" : rest.substr(sp + 1);
    std::optional<std::int64_t> rowid;
    const auto colon = rest.find(':');
    if (colon != std::string::npos && rest.find('\'') > colon) {
      rowid = std::stoll(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
    return store_row(table, rowid, rest);
  }
  if (line.starts_with("series ")) {
    std::vector<std::string> w = words(line);
    const std::int64_t from = std::stoll(w.at(2)), to = std::stoll(w.at(3));
    std::string tmpl = line;
    for (int k = 0; k < 4; ++k) tmpl = tmpl.substr(tmpl.find(' ') + 1);
    for (std::int64_t i = from; i <= to; ++i) {
      std::string err = store_row(w[1], i, replace_all(tmpl, "{i}", std::to_string(i)));
      if (!err.empty()) return err;
    }
    return "";
  }
  if (f.conn) {
    auto r = f.conn->execute_inner(line, {}, std::nullopt);
    return r ? "" : r.error().text();
  }
  auto stmt = parser::parse(line);
  if (!stmt) return stmt.error().text();
  if (Status s = f.catalog.apply_ddl(*stmt); !s) return s.error().text();
  const auto* ddl = stmt->as<ast::DdlStmt>();
  if (ddl && ddl->kind == "create_table") {
    const std::string& table = f.catalog.tables.back().first;
    if (!f.roots.contains(table)) {
      auto root = f.store->create_tree();
      if (!root) return root.error().message();
      f.roots[table] = *root;
      f.catalog.set_rootpage(table, *root);
    }
  }
  return "";
}

std::string run_setup(const Record& r) {
  static int serial = 0;
  Fixture& f = fixture();
  f.close();
  f.catalog = catalog::Catalog();
  f.roots.clear();
  f.id_indexes.clear();
  f.col_indexes.clear();
  f.ordered_indexes.clear();
  f.conflict_indexes.clear();
  f.meta_at_begin.reset();
  f.dir = std::filesystem::temp_directory_path() /
          ("vazizuvaruv_cases_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
  std::filesystem::create_directories(f.dir);
  const std::string path = (f.dir / "cases.db").string();
  if (g_through_connection) {
    auto c = conn::Connection::open(path);
    if (!c) return "error: " + c.error().text();
    f.conn = std::move(*c);
  } else {
    auto pager = ravezeveze::Pager::open(path);
    if (!pager) return "error: " + pager.error().message();
    f.store = ravezeveze::Store::from_pager(std::move(*pager));
    auto meta = meta::MetaTable::open(*f.store);
    if (!meta) return "error: " + meta.error().text();
    f.meta = std::move(*meta);
  }
  ravezeveze::Store& store = f.conn ? *f.conn->store : *f.store;
  std::vector<std::string> out;
  // Stored rows are written straight into the trees, in one transaction;
  // DDL through the connection records itself in that transaction too.
  if (auto s = store.begin_write(); !s) return "error: " + s.error().message();
  if (f.conn) f.conn->in_transaction = true;
  for (std::size_t i = 0; i < r.input.size(); ++i) {
    std::string err = setup_line(f, r.input[i]);
    if (!err.empty()) out.push_back("error " + std::to_string(i + 1) + ": " + err);
  }
  if (f.conn) f.conn->in_transaction = false;
  if (auto s = store.commit(); !s) out.push_back("error: " + s.error().message());
  if (out.empty()) out.push_back("ok");
  return join(out, "\n");
}

using exec::LentIndexes;
using exec::Params;

struct WriteOptions {
  ConflictIndex* conflict = nullptr;
  ColIndex* col = nullptr;
  OrderedColIndex* ordered = nullptr;
  std::vector<std::vector<Value>> batch;
  bool check = false;
  bool gen = false;
};


// The lent indexes that differ from a fresh build over the stored rows.
std::vector<std::string> index_differences(Fixture& f, const std::string& table, const LentIndexes& ix,
                                           const std::vector<std::string>& conflict_target) {
  std::vector<std::string> out;
  const std::uint32_t root = f.roots.at(table);
  const std::vector<std::string> columns = *f.catalog.column_names(table);
  const ColumnScan scan = exec::column_scan(*f.store, root, columns);
  if (ix.id && ix.id->built()) {
    IdIndex fresh;
    if (!fresh.ensure_built(scan, columns) || fresh.map() != ix.id->map()) out.push_back("id");
  }
  if (ix.col && ix.col->built()) {
    ColIndex fresh(ix.col->columns());
    auto sorted = [](ColIndex::Map m) {
      for (auto& [k, v] : m) std::sort(v.begin(), v.end());
      return m;
    };
    if (!fresh.ensure_built(scan, columns) || sorted(fresh.map()) != sorted(ix.col->map())) out.push_back("col");
  }
  if (ix.ordered && ix.ordered->built()) {
    OrderedColIndex fresh(ix.ordered->column());
    bool same = fresh.ensure_built(scan, columns) && fresh.map().size() == ix.ordered->map().size();
    for (auto a = fresh.map().begin(), b = ix.ordered->map().begin(); same && a != fresh.map().end(); ++a, ++b)
      same = !total_order_less(a->first, b->first) && !total_order_less(b->first, a->first) && a->second == b->second;
    if (!same) out.push_back("ordered");
  }
  if (ix.conflict) {
    auto sets = *f.catalog.unique_keysets(table);
    if (!conflict_target.empty()) sets.push_back(conflict_target);
    auto rows = exec::scan_rows(*f.store, root, columns);
    for (const auto& set : sets) {
      if (!ix.conflict->built_for(set)) continue;
      ConflictIndex fresh;
      bool same = rows && fresh.ensure_built(scan, set, columns);
      for (std::size_t i = 0; same && i < rows->size(); ++i)
        if (auto key = row_conflict_key(set, (*rows)[i]))
          same = fresh.lookup(set, *key) == ix.conflict->lookup(set, *key);
      if (!same) out.push_back("conflict " + join(set, ","));
    }
  }
  return out;
}

// Builds every lent index (each UNIQUE set and the target for the conflict
// index), so that `check` compares built indexes after the write.
void build_lent(Fixture& f, const std::string& table, const LentIndexes& ix,
                const std::vector<std::string>& conflict_target) {
  auto root = f.roots.find(table);
  auto columns = f.catalog.column_names(table);
  if (root == f.roots.end() || !columns) return;
  const ColumnScan scan = exec::column_scan(*f.store, root->second, *columns);
  if (ix.id) (void)ix.id->ensure_built(scan, *columns);
  if (ix.col) (void)ix.col->ensure_built(scan, *columns);
  if (ix.ordered) (void)ix.ordered->ensure_built(scan, *columns);
  if (ix.conflict) {
    auto sets = *f.catalog.unique_keysets(table);
    if (!conflict_target.empty()) sets.push_back(conflict_target);
    for (const auto& set : sets) (void)ix.conflict->ensure_built(scan, set, *columns);
  }
}

std::string run_write(Fixture& f, const ast::Stmt& stmt, Params params, const WriteOptions& o) {
  const bool in_txn = f.meta_at_begin.has_value();
  std::string table;
  std::vector<std::string> target;
  LentIndexes lent;
  auto lend = [&](const std::string& t) {
    table = t;
    LentIndexes ix{&f.id_indexes[t], o.conflict, o.col, o.ordered};
    // As a connection does, a write is lent every index kept for its table.
    if (auto it = f.conflict_indexes.find(t); !ix.conflict && it != f.conflict_indexes.end()) ix.conflict = &it->second;
    if (auto it = f.col_indexes.find(t); !ix.col && it != f.col_indexes.end()) ix.col = &it->second;
    if (auto it = f.ordered_indexes.find(t); !ix.ordered && it != f.ordered_indexes.end()) ix.ordered = &it->second;
    lent = ix;
    if (o.check) build_lent(f, t, ix, target);
    return ix;
  };
  Result<exec::WriteResult> r = operational_error("not a write");
  if (const auto* ins = stmt.as<ast::InsertStmt>()) {
    target = ins->conflict_target;
    if (!o.batch.empty()) {
      r = exec::execute_insert_many(*ins, *f.store, f.meta, f.catalog, f.roots, o.batch, lend(ins->table));
    } else {
      r = exec::execute_insert(*ins, *f.store, f.meta, f.catalog, f.roots, std::move(params), in_txn,
                               lend(ins->table));
    }
  } else if (const auto* upd = stmt.as<ast::UpdateStmt>()) {
    r = exec::execute_update(*upd, *f.store, f.meta, f.catalog, f.roots, std::move(params), in_txn,
                             lend(upd->table));
  } else if (const auto* del = stmt.as<ast::DeleteStmt>()) {
    r = exec::execute_delete(*del, *f.store, f.meta, f.catalog, f.roots, std::move(params), in_txn,
                             lend(del->table));
  }
  std::vector<std::string> out;
  if (!r) {
    out.push_back(error_line(r.error()));
  } else {
    out.push_back("rows " + std::to_string(r->rows) + " lastrowid " +
                  (r->lastrowid ? std::to_string(*r->lastrowid) : "NULL"));
  }
  if (o.gen && !table.empty()) {
    auto g = meta::MetaTable{}.col_generation(*f.store, table);
    out.push_back(g ? "gen " + std::to_string(*g) : error_line(g.error()));
  }
  if (o.check && !table.empty()) {
    auto diff = index_differences(f, table, lent, target);
    out.push_back(diff.empty() ? "check ok" : "check differs: " + join(diff, "; "));
  }
  return join(out, "\n");
}

// ------------------------------------------------ connection sessions

std::string render_cursor(const conn::CursorState& c) {
  if (c.columns->empty()) {
    std::string out = "rowcount " + std::to_string(c.rowcount);
    if (c.lastrowid) out += " lastrowid " + std::to_string(*c.lastrowid);
    return out;
  }
  std::vector<std::string> out{join(*c.columns, " | ")};
  for (const conn::Row& row : c.rows) {
    std::vector<std::string> cells;
    for (const Value& v : row.values) cells.push_back(ast::debug_value(v));
    out.push_back(join(cells, " | "));
  }
  return join(out, "\n");
}

std::string run_txn_through_connection(Fixture& f, const Record& r);

std::string run_txn(const Record& r) {
  Fixture& f = fixture();
  if (g_through_connection) return run_txn_through_connection(f, r);
  if (!f.store) return "no setup";
  const std::string what = r.input.empty() ? "" : r.input[0];
  if (what == "begin") {
    if (auto s = f.store->begin_write(); !s) return "error: " + s.error().message();
    f.meta_at_begin = f.meta;
    return "ok";
  }
  if (!f.meta_at_begin) return "no transaction";
  auto s = what == "commit" ? f.store->commit() : f.store->rollback();
  if (what != "commit") {
    f.meta = *f.meta_at_begin;
    for (auto& [t, i] : f.id_indexes) i.invalidate();
    for (auto& [t, i] : f.col_indexes) i.invalidate();
    for (auto& [t, i] : f.ordered_indexes) i.reset();
    for (auto& [t, i] : f.conflict_indexes) i.clear();
  }
  f.meta_at_begin.reset();
  return s ? "ok" : "error: " + s.error().message();
}

std::string render(const Result<conn::CursorState>& r) { return r ? render_cursor(*r) : error_line(r.error()); }

// Option lines shared by `query` and `exec`: params, named. The rest is SQL.
struct Call {
  std::vector<Value> params;
  std::optional<plan::NamedParams> named;
  bool refused = false;
  std::vector<std::vector<Value>> batch;
  std::vector<std::string> sql;
  std::vector<std::string> other;  // option lines the caller interprets
};

Call read_call(const Record& r) {
  Call c;
  for (const std::string& line : r.input) {
    std::vector<std::string> w = words(line);
    const std::string head = w.empty() ? "" : w[0];
    if (head == "params") {
      c.params = parse_values(line.substr(6));
    } else if (head == "named") {
      c.named.emplace();
      for (const std::string& item : split_values(line.size() > 5 ? line.substr(6) : "")) {
        const auto eq = item.find('=');
        (*c.named)[item.substr(0, eq)] = parse_item(item.substr(eq + 1));
      }
    } else if (head == "refused" && w.size() == 1) {
      c.refused = true;
    } else if (head == "batch") {
      c.batch.push_back(parse_values(line.substr(6)));
    } else if (head == "index" || head == "ordered" || head == "counters" || head == "conflict" ||
               head == "check" || head == "gen") {
      c.other.push_back(line);
    } else {
      c.sql.push_back(replace_all(line, "\\t", "\t"));
    }
  }
  return c;
}

std::string run_query_through_connection(Fixture& f, const Record& r) {
  if (!f.conn) return "no setup";
  Call c = read_call(r);
  // A lent index becomes a declared one; the connection then lends it.
  for (const std::string& line : c.other) {
    std::vector<std::string> w = words(line);
    if (w[0] != "index" && w[0] != "ordered") continue;
    for (std::size_t i = 2; i < w.size(); ++i) {
      const std::string ddl = "CREATE INDEX IF NOT EXISTS cases_" + w[1] + "_" + w[i] + " ON " + w[1] + " (" + w[i] + ")";
      if (auto st = f.conn->execute_inner(ddl, {}, std::nullopt); !st) return error_line(st.error());
    }
  }
  const std::string sql = join(c.sql, "\n");
  auto result = c.batch.empty() ? f.conn->execute_inner(sql, std::move(c.params), std::move(c.named))
                                : f.conn->executemany(sql, std::move(c.batch));
  if (result && result->columns->empty()) {
    return "rows " + std::to_string(result->rowcount) + " lastrowid " +
           (result->lastrowid ? std::to_string(*result->lastrowid) : "NULL");
  }
  return render(result);
}

// begin / commit / rollback as statements of the connection.
std::string run_txn_through_connection(Fixture& f, const Record& r) {
  if (!f.conn) return "no setup";
  auto result = f.conn->execute_inner(r.input.empty() ? "" : r.input[0], {}, std::nullopt);
  return result ? "ok" : "error: " + result.error().text();
}

struct Sessions {
  std::filesystem::path dir;
  std::map<std::string, std::unique_ptr<conn::Connection>> conns;
  ~Sessions() { reset(); }
  void reset() {
    conns.clear();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    dir.clear();
  }
};

Sessions& sessions() {
  static Sessions s;
  return s;
}

std::string describe_table(const conn::Connection& c, const std::string& t) {
  std::string out = t + ":";
  auto root = c.roots.find(t);
  out += " root=" + (root == c.roots.end() ? std::string("-") : std::to_string(root->second));
  auto id = c.id_indexes.find(t);
  out += " id=" + (id == c.id_indexes.end() ? std::string("-") : id->second.built() ? "built" : "unbuilt");
  auto col = c.col_indexes.find(t);
  out += " col=" + (col == c.col_indexes.end() ? std::string("-")
                                               : join(col->second.columns(), ",") +
                                                     (col->second.built() ? "/built" : "/unbuilt"));
  auto ord = c.ordered_indexes.find(t);
  out += " ordered=" + (ord == c.ordered_indexes.end()
                            ? std::string("-")
                            : ord->second.column() + (ord->second.built() ? "/built" : "/unbuilt"));
  out += std::string(" conflict=") + (c.conflict_indexes.contains(t) ? "1" : "-");
  auto memo = c.count_memo.find(t);
  out += " count_memo=" + (memo == c.count_memo.end() ? std::string("-")
                                                      : std::to_string(memo->second.write_generation) + "/" +
                                                            std::to_string(memo->second.count));
  std::size_t where = 0;
  for (const auto& [key, v] : c.where_count_memo) where += key.table == t;
  out += " where_memos=" + std::to_string(where);
  out += " content=" + std::to_string(c.content_generation(t));
  return out;
}

std::string run_session(const Record& r) {
  Sessions& s = sessions();
  std::vector<std::string> w = words(r.directive);
  const std::string& d = w[0];
  if (d == "db") {
    static int serial = 0;
    s.reset();
    s.dir = std::filesystem::temp_directory_path() /
            ("vazizuvaruv_sessions_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
    std::filesystem::create_directories(s.dir);
    return "ok";
  }
  if (s.dir.empty()) return "no db";
  if (d == "touch") {
    std::ofstream((s.dir / w.at(1)).string());
    return "ok";
  }
  if (d == "open") {
    const bool ro = w.size() > 2 && w[2] == "readonly";
    const std::string file = w.size() > (ro ? 3u : 2u) ? w.back() : "cases.db";
    const std::string path = (s.dir / file).string();
    auto c = ro ? conn::Connection::open_read_only(path) : conn::Connection::open(path);
    if (!c) return error_line(c.error());
    s.conns[w.at(1)] = std::move(*c);
    return "ok";
  }
  const std::string name = w.size() > 1 ? w[1] : "main";
  auto it = s.conns.find(name);
  if (it == s.conns.end()) return "no connection " + name;
  conn::Connection& c = *it->second;
  if (d == "close") {
    s.conns.erase(it);
    return "ok";
  }
  if (d == "exec") {
    Call call = read_call(r);
    return render(c.execute_inner(join(call.sql, "\n"), std::move(call.params), std::move(call.named), call.refused));
  }
  if (d == "many") {
    std::vector<std::vector<Value>> rows;
    std::vector<std::string> sql;
    for (const std::string& line : r.input) {
      if (line.starts_with("row")) {
        rows.push_back(line.size() > 4 ? parse_values(line.substr(4)) : std::vector<Value>{});
      } else {
        sql.push_back(line);
      }
    }
    return render(c.executemany(join(sql, "\n"), std::move(rows)));
  }
  if (d == "commit" || d == "rollback") {
    Status st = d == "commit" ? c.commit() : c.rollback();
    return st ? "ok" : error_line(st.error());
  }
  if (d == "state") {
    std::vector<std::string> out{std::string("txn=") + (c.in_transaction ? "1" : "0") +
                                 " dirty=" + (c.indexes_dirty ? "1" : "0") +
                                 " query_only=" + (c.query_only ? "1" : "0") +
                                 " read_only=" + (c.read_only ? "1" : "0")};
    for (std::size_t i = 2; i < w.size(); ++i) out.push_back(describe_table(c, w[i]));
    return join(out, "\n");
  }
  return "unknown directive " + r.directive;
}

bool is_session_directive(const std::string& directive) {
  const std::string head = words(directive).at(0);
  for (const char* d : {"db", "open", "close", "touch", "exec", "many", "commit", "rollback", "state"}) {
    if (head == d) return true;
  }
  return false;
}

std::string run_query(const Record& r) {
  Fixture& f = fixture();
  if (g_through_connection) return run_query_through_connection(f, r);
  if (!f.store) return "no setup";
  std::vector<Value> params;
  std::optional<plan::NamedParams> named;
  std::optional<std::string> id_table;
  ColIndex* col_index = nullptr;
  OrderedColIndex* ordered_index = nullptr;
  bool counters = false;
  WriteOptions w_opts;
  std::vector<std::string> sql;
  for (const std::string& line : r.input) {
    std::vector<std::string> w = words(line);
    const std::string head = w.empty() ? "" : w[0];
    if (head == "params") {
      params = parse_values(line.substr(6));
    } else if (head == "named") {
      named.emplace();
      for (const std::string& item : split_values(line.size() > 5 ? line.substr(6) : "")) {
        const auto eq = item.find('=');
        (*named)[item.substr(0, eq)] = parse_item(item.substr(eq + 1));
      }
    } else if (head == "index") {
      std::vector<std::string> cols(w.begin() + 2, w.end());
      auto it = f.col_indexes.find(w.at(1));
      if (it == f.col_indexes.end() || it->second.columns() != cols)
        it = f.col_indexes.insert_or_assign(w[1], ColIndex(cols)).first;
      col_index = &it->second;
    } else if (head == "ordered") {
      auto it = f.ordered_indexes.find(w.at(1));
      if (it == f.ordered_indexes.end() || it->second.column() != w.at(2))
        it = f.ordered_indexes.insert_or_assign(w[1], OrderedColIndex(w[2])).first;
      ordered_index = &it->second;
    } else if (head == "counters") {
      counters = true;
    } else if (head == "conflict") {
      w_opts.conflict = &f.conflict_indexes[w.at(1)];
    } else if (head == "batch") {
      w_opts.batch.push_back(parse_values(line.substr(6)));
    } else if (head == "check") {
      w_opts.check = true;
    } else if (head == "gen") {
      w_opts.gen = true;
    } else {
      sql.push_back(line);
    }
  }
  auto stmt = parser::parse(join(sql, "\n"));
  if (!stmt) return std::string("error ") + kind_name(stmt.error().kind()) + ": " + stmt.error().text();
  const auto* select = stmt->as<ast::SelectStmt>();
  if (!select) {
    w_opts.col = col_index;
    w_opts.ordered = ordered_index;
    return run_write(f, *stmt, Params{std::move(params), std::move(named)}, w_opts);
  }
  auto plan = plan::plan_select(*select, f.catalog, std::move(params), std::move(named));
  if (!plan) return std::string("error ") + kind_name(plan.error().kind()) + ": " + plan.error().text();
  f.store->reset_full_scan_count();
  f.store->reset_cells_visited_count();
  IdIndex& id_index = f.id_indexes[plan->table];
  auto result = exec::execute_select_instrumented(*plan, *f.store, f.catalog, f.roots, id_index, col_index,
                                                  ordered_index);
  if (!result) return std::string("error ") + kind_name(result.error().kind()) + ": " + result.error().text();
  std::vector<std::string> out{join(result->names, " | ")};
  for (const exec::ResultRow& row : result->rows) {
    std::vector<std::string> cells;
    for (const auto& [name, value] : row) cells.push_back(ast::debug_value(value));
    out.push_back(join(cells, " | "));
  }
  if (counters) {
    out.push_back("counters: full_scans=" + std::to_string(f.store->full_scan_count()) +
                  " cells=" + std::to_string(f.store->cells_visited_count()) +
                  " examined=" + (result->examined_rows ? "1" : "0"));
  }
  return join(out, "\n");
}

std::string dump_catalog(const catalog::Catalog& c) {
  std::vector<std::string> lines;
  for (const auto& [name, cols] : c.tables) {
    auto sql = c.table_sql.find(name);
    lines.push_back("table " + name + (sql != c.table_sql.end() ? " sql=" + sql->second : ""));
    for (const catalog::ColumnMeta& col : cols) {
      std::string l = "  " + col.name + " " + col.affinity;
      if (!col.nullable) l += " notnull";
      if (col.primary_key) l += " pk";
      if (col.unique) l += " unique";
      if (col.default_value) l += " default=" + ast::debug_value(*col.default_value);
      lines.push_back(l);
    }
  }
  for (const auto& [table, entries] : c.indexes) {
    for (const catalog::IndexEntry& e : entries) {
      lines.push_back("index " + table + "." + e.name + " on " + e.column +
                      (e.unique ? " unique" : "") + (e.partial ? " partial" : ""));
    }
  }
  for (const auto& [table, page] : c.root_pages) {
    lines.push_back("root " + table + " " + std::to_string(page));
  }
  if (lines.empty()) lines.push_back("(empty)");
  return join(lines, "\n");
}

std::string run(const Record& r) {
  const std::string text = join(r.input, "\n");
  if (r.directive == "tokens") {
    auto t = lexer::tokenize(text);
    return t ? render_tokens(*t) : "error: " + t.error().text();
  }
  if (is_session_directive(r.directive)) return run_session(r);
  if (r.directive == "setup") return run_setup(r);
  if (r.directive == "query") return run_query(r);
  if (r.directive == "txn") return run_txn(r);
  if (r.directive == "parse") {
    auto s = parser::parse(text);
    return s ? ast::debug_string(*s) : "error: " + s.error().text();
  }
  std::vector<std::string> out;
  if (r.directive == "catalog") {
    catalog::Catalog c;
    for (std::size_t i = 0; i < r.input.size(); ++i) {
      auto s = parser::parse(r.input[i]);
      Status st = s ? c.apply_ddl(*s) : Status(std::unexpected(s.error()));
      if (!st) out.push_back("error " + std::to_string(i + 1) + ": " + st.error().message());
    }
    out.push_back(dump_catalog(c));
  } else if (r.directive == "affinity") {
    for (const std::string& l : r.input) out.push_back(catalog::affinity_for(l));
  } else if (r.directive.starts_with("coerce ")) {
    std::string aff = r.directive.substr(7);
    for (const std::string& l : r.input) {
      out.push_back(ast::debug_value(catalog::coerce_affinity(parse_value(l), aff)));
    }
  } else if (r.directive == "float") {
    for (const std::string& l : r.input) {
      out.push_back(catalog::render_float_text(std::strtod(l.c_str(), nullptr)));
    }
  } else {
    return "unknown directive " + r.directive;
  }
  return join(out, "\n");
}

std::vector<std::filesystem::path> case_files() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(VAZIZUVARUV_TEST_DATA)) {
    if (e.path().extension() == ".test") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Output lines without the scan counters, which depend on the indexes lent,
// and the index checks and stored generations only the direct runner prints.
std::string without_counters(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("counters: ") && !line.starts_with("check ") && !line.starts_with("gen ")) {
      kept.push_back(line);
    }
  }
  return join(kept, "\n");
}

// Records that show the executor without an index the connection always
// lends (an INSERT always gets the table's conflict index), by file and input.
bool direct_only(const Record& r) {
  static const std::set<std::pair<std::string, std::string>> kDirectOnly = {
      {"conflict.test", "INSERT OR IGNORE INTO q (k, v) VALUES (7, 2)"},
  };
  return kDirectOnly.contains({r.file, join(r.input, "\n")});
}

TEST(SqlCases, ThroughConnection) {
  g_through_connection = true;
  std::size_t count = 0;
  for (const auto& f : case_files()) {
    for (const Record& r : read_records(f)) {
      if (r.directive != "setup" && r.directive != "query" && r.directive != "txn") continue;
      if (direct_only(r)) continue;
      ++count;
      const std::string actual = without_counters(run(r));
      EXPECT_EQ(actual, without_counters(join(r.expected, "\n")))
          << r.file << ":" << r.line << " [" << r.directive << "] " << join(r.input, "\\n");
    }
  }
  fixture().close();
  g_through_connection = false;
  EXPECT_GT(count, 0u);
}

TEST(SqlCases, DataFiles) {
  const bool rewrite = std::getenv("VAZIZUVARUV_REWRITE") != nullptr;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(VAZIZUVARUV_TEST_DATA)) {
    if (e.path().extension() == ".test") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  std::size_t count = 0;
  for (const auto& f : files) {
    for (const Record& r : read_records(f)) {
      ++count;
      const std::string actual = run(r);
      const std::string expected = join(r.expected, "\n");
      EXPECT_EQ(actual, expected) << r.file << ":" << r.line << " [" << r.directive << "] "
                                  << join(r.input, "\\n");
      if (rewrite && actual != expected) {
        std::cout << "=== " << r.file << ":" << r.line << "\n" << r.directive << "\n"
                  << join(r.input, "\n") << "\n----\n" << actual << "\n\n";
      }
    }
  }
  EXPECT_GT(count, 0u);
}

}  // namespace
}  // namespace vazizuvaruv
