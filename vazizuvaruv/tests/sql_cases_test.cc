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
//   query        input: option lines, then one SELECT run through the
//                executor against the last setup:
//                  params v1, v2, ...         positional parameters
//                  named a=v1, b=v2           the named mapping (`named` alone: empty)
//                  index TABLE c1 c2 ...      lend the table's column index on these columns
//                  ordered TABLE c            lend the table's ordered index on c
//                  counters                   also print the scan counters
//                Lent indexes stay with the setup, built once, like a
//                connection's. Output: the column names joined by " | ", one
//                line per row (values as 1, 1.5r, 'text', x'0aff', NULL), then
//                with `counters` the line "counters: full_scans=N cells=N
//                examined=0|1"; or "error <Kind>: <message>".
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
#include <sstream>

#include <unistd.h>

#include "vazizuvaruv/catalog.h"
#include "vazizuvaruv/exec.h"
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
  catalog::Catalog catalog;
  exec::Roots roots;
  std::map<std::string, IdIndex> id_indexes;
  std::map<std::string, ColIndex> col_indexes;
  std::map<std::string, OrderedColIndex> ordered_indexes;

  ~Fixture() { close(); }
  void close() {
    store.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    dir.clear();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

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
    auto root = f.roots.find(table);
    if (root == f.roots.end()) return "no table " + table;
    ravezeveze::Tree tree(*f.store, root->second);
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
  f.dir = std::filesystem::temp_directory_path() /
          ("vazizuvaruv_cases_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
  std::filesystem::create_directories(f.dir);
  auto pager = ravezeveze::Pager::open((f.dir / "cases.db").string());
  if (!pager) return "error: " + pager.error().message();
  f.store = ravezeveze::Store::from_pager(std::move(*pager));
  std::vector<std::string> out;
  if (auto s = f.store->begin_write(); !s) return "error: " + s.error().message();
  for (std::size_t i = 0; i < r.input.size(); ++i) {
    std::string err = setup_line(f, r.input[i]);
    if (!err.empty()) out.push_back("error " + std::to_string(i + 1) + ": " + err);
  }
  if (auto s = f.store->commit(); !s) out.push_back("error: " + s.error().message());
  if (out.empty()) out.push_back("ok");
  return join(out, "\n");
}

std::string run_query(const Record& r) {
  Fixture& f = fixture();
  if (!f.store) return "no setup";
  std::vector<Value> params;
  std::optional<plan::NamedParams> named;
  std::optional<std::string> id_table;
  ColIndex* col_index = nullptr;
  OrderedColIndex* ordered_index = nullptr;
  bool counters = false;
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
    } else {
      sql.push_back(line);
    }
  }
  auto stmt = parser::parse(join(sql, "\n"));
  if (!stmt) return std::string("error ") + kind_name(stmt.error().kind()) + ": " + stmt.error().text();
  const auto* select = stmt->as<ast::SelectStmt>();
  if (!select) return "not a SELECT";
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
  if (r.directive == "setup") return run_setup(r);
  if (r.directive == "query") return run_query(r);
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
