// The language records: tokens, parse, catalog, affinity, coerce and float,
// each answered from its input alone.
#include <cstdlib>

#include "sql_case_harness.h"
#include "catalog.h"
#include "lexer.h"
#include "parser.h"

namespace vazizuvaruv::sql_cases {
namespace {

// Prints the tokens on one line as kind and value; end-of-input and placeholder tokens show their
// kind alone.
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

// Writes tables with their columns, then indexes, then root pages. Column flags appear only when
// they apply, so a plain nullable column is just its name and affinity, indented by two spaces.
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
  // Reached with no lines only when there are no tables, index entries or root pages; the marker
  // keeps the output from being blank.
  if (lines.empty()) lines.push_back("(empty)");
  return join(lines, "\n");
}

class LanguageRunner final : public CaseRunner {
 public:
  bool runs(const Record& r) const override {
    const std::string& d = r.directive;
    // "coerce " is matched with its space because an affinity name follows; the other directives
    // must match whole. run relies on this check, since its last branch treats whatever is left as
    // float.
    return d == "tokens" || d == "parse" || d == "catalog" || d == "affinity" || d.starts_with("coerce ") ||
           d == "float";
  }

  std::string run(const Record& r) override {
    // Joined for tokens and parse, where one statement may span several lines; the remaining
    // directives go through r.input line by line.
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
      // Lives for this record only, so each catalog record starts empty, while its own lines build
      // on one another.
      catalog::Catalog c;
      for (std::size_t i = 0; i < r.input.size(); ++i) {
        auto s = parser::parse(r.input[i]);
        // Folds a parse failure and a DDL failure into one Status, so both are reported by line
        // number and the loop carries on with the next line.
        Status st = s ? c.apply_ddl(*s) : Status(std::unexpected(s.error()));
        if (!st) out.push_back("error " + std::to_string(i + 1) + ": " + st.error().message());
      }
      out.push_back(dump_catalog(c));
    } else if (r.directive == "affinity") {
      for (const std::string& l : r.input) out.push_back(catalog::affinity_for(l));
    } else if (r.directive.starts_with("coerce ")) {
      // Skips the seven characters of "coerce ", so "coerce REAL" leaves REAL.
      std::string aff = r.directive.substr(7);
      for (const std::string& l : r.input) {
        // Uses parse_value, not parse_item, so a doubled quote inside a text stays doubled:
        // 'it''s' keeps both.
        out.push_back(ast::debug_value(catalog::coerce_affinity(parse_value(l), aff)));
      }
    } else {
      for (const std::string& l : r.input) {
        // The numbers are plain here, without the trailing r that parse_value looks for; strtod
        // also reads inf and nan.
        out.push_back(catalog::render_float_text(std::strtod(l.c_str(), nullptr)));
      }
    }
    return join(out, "\n");
  }
};

}  // namespace

std::unique_ptr<CaseRunner> language_runner() { return std::make_unique<LanguageRunner>(); }

}  // namespace vazizuvaruv::sql_cases
