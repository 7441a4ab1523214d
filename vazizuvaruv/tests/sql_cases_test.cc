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
//
// Lines starting with '#' outside a record are comments. Set
// VAZIZUVARUV_REWRITE=1 to print the actual output of failing records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vazizuvaruv/catalog.h"
#include "vazizuvaruv/lexer.h"
#include "vazizuvaruv/parser.h"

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
      if (!st) out.push_back("error " + std::to_string(i + 1) + ": " + st.error().text());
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
