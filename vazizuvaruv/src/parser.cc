// Recursive descent over the token list. The only recursion is through
// parentheses and DATETIME calls, capped at 50 levels; AND/OR chains and IN
// lists are read in loops, so the parser's own stack stays shallow however
// long the statement is.
#include "parser.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "lexer.h"

namespace vazizuvaruv::parser {

using ast::Expr;
using ast::Stmt;
using ravezeveze::Value;
using lexer::Token;
using lexer::TokenKind;

namespace {

// The error text in enter_depth spells this number out, so change both together.
constexpr int kMaxDepth = 50;
// parse_in_items compares after adding an item, so 1000 items pass and the 1001st fails. Its
// message repeats the number as text.
constexpr std::size_t kMaxInItems = 1000;

template <class T>
using R = Result<T>;

// One entry of a SELECT list, held until parse_select has seen the whole list and can pick the
// statement form it belongs to. kind tells which of expr and column holds data; for CountStar both
// stay empty, and alias may be set with each kind.
struct SelectItem {
  enum Kind { ExprItem, ColumnItem, CountStar } kind;
  Expr expr;           // ExprItem
  std::string column;  // ColumnItem
  std::optional<std::string> alias;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Walks one token list from left to right, with pos_ as the cursor. A parse_ method starts on the
// first token it is to read and, on success, leaves pos_ on the first token it did not use; an
// error is passed straight up and ends the parse. The list must be non-empty and end with an Eof
// token, because cur() indexes without a check and several loops stop only on Eof.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  R<Stmt> parse();

 private:
  // ------------------------------------------------------ token operations
  const Token& cur() const { return tokens_[pos_]; }
  // k is an absolute index into tokens_, not a distance from pos_, so callers pass pos_ + n. An
  // index past the end gives the last token, which lets lookahead run beyond a short statement.
  const Token& peek_at(std::size_t k) const {
    return tokens_[std::min(k, tokens_.size() - 1)];
  }
  // Returns a copy of the current token. The cursor stays on the last token instead of moving past
  // it, so cur() remains valid however often this is called.
  Token advance() {
    Token t = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }
  std::string peek_value() const { return lexer::token_value(cur()); }
  std::string peek_value_upper() const { return lexer::ascii_upper(peek_value()); }
  bool word_is(const Token& t, std::string_view w) const {
    return t.is_word() && lexer::ascii_upper(t.text) == w;
  }
  // The words must be given in upper case, since the token's text is upper-cased before the
  // comparison. A token that is not a word matches nothing.
  bool at_keyword(std::initializer_list<std::string_view> words) const {
    if (!cur().is_word()) return false;
    std::string up = lexer::ascii_upper(cur().text);
    for (std::string_view w : words) {
      if (up == w) return true;
    }
    return false;
  }
  bool at(std::string_view word) const { return at_keyword({word}); }
  bool at_punct(char c) const {
    return cur().kind == TokenKind::Punct && cur().text.size() == 1 && cur().text[0] == c;
  }
  bool punct_at(std::size_t k, char c) const {
    const Token& t = peek_at(k);
    return t.kind == TokenKind::Punct && t.text.size() == 1 && t.text[0] == c;
  }

  // The std::unexpected returned here converts to R<T> for whatever T the caller returns, so the
  // same helper serves all the parse methods.
  std::unexpected<EngineError> fail(std::string msg) const {
    return std::unexpected(EngineError::operational(std::move(msg)));
  }
  std::string kind_and_value() const {
    return std::string(lexer::kind_display_name(cur().kind)) + " ('" + peek_value() + "')";
  }

  // Compares upper-cased text and ignores the token kind, so one method serves keywords,
  // punctuation and operators such as "=". word must be in upper case. On a mismatch the cursor
  // does not move, and the position reported is a token index, not a character offset.
  R<Token> expect(std::string_view word) {
    if (peek_value_upper() != word) {
      return fail("expected '" + std::string(word) + "', got '" + peek_value() +
                  "' at position " + std::to_string(pos_));
    }
    return advance();
  }
  // Hands back the name in the spelling the token has, without changing its case.
  R<std::string> expect_name() {
    if (!cur().is_word()) return fail("expected identifier or name, got " + kind_and_value());
    return advance().text;
  }
  R<std::int64_t> expect_integer() {
    if (cur().kind != TokenKind::Integer) {
      return fail("expected token type INTEGER, got " + kind_and_value());
    }
    return advance().integer;
  }

  // ----------------------------------------------------------- statements
  R<Stmt> parse_ddl();
  // Reads the select list, FROM, WHERE, GROUP BY with HAVING, ORDER BY, and LIMIT with OFFSET, in
  // that fixed order. The clauses after the table are optional; one that comes too late, such as
  // ORDER BY after LIMIT, stays unread and is rejected by end_of_statement.
  R<Stmt> parse_select();
  R<Stmt> parse_insert();
  R<Stmt> parse_update();
  R<Stmt> parse_delete();
  R<Stmt> end_of_statement(Stmt s);
  R<SelectItem> parse_select_item();
  R<std::optional<std::string>> parse_optional_alias();
  R<ast::OrderKey> parse_order_by_key();
  R<std::vector<std::pair<std::string, Expr>>> parse_set_clauses(bool allow_excluded);
  R<Expr> parse_set_rhs(bool allow_excluded);
  R<std::optional<Expr>> parse_where();
  // Reads one or more names. A name must follow each comma, so both an empty list and a trailing
  // comma are errors.
  R<std::vector<std::string>> parse_name_list();

  // ---------------------------------------------------------- expressions
  R<Expr> parse_or();
  R<Expr> parse_and();
  R<Expr> parse_not();
  R<Expr> parse_comparison();
  R<Expr> parse_primary();
  R<std::vector<ast::ExprBox>> parse_in_items();
  R<std::vector<ast::ExprBox>> parse_call_args();
  R<Expr> parse_in_tail(Expr left);
  // Looks one token ahead for '(' without consuming anything, so a column that happens to be named
  // datetime is still read as a column.
  bool matches_call(std::string_view name) const {
    return at(name) && punct_at(pos_ + 1, '(');
  }
  // An empty result means there is room for one more level: 50 open levels pass and the 51st
  // fails. Callers lower depth_ after the closing parenthesis, so the count measures nesting and
  // not the total: (a) OR (b) peaks at 1, ((a)) at 2. Error paths skip the decrement, since an
  // error ends the parse.
  std::optional<std::unexpected<EngineError>> enter_depth() {
    if (++depth_ > kMaxDepth) {
      return fail("expression nesting depth exceeds maximum of 50; simplify the predicate");
    }
    return std::nullopt;
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// -------------------------------------------------------------- dispatch

R<Stmt> Parser::parse() {
  if (cur().kind == TokenKind::Eof) return fail("empty SQL statement");
  const std::string first = peek_value_upper();
  if (first == "EXPLAIN") {
    advance();
    if (at("QUERY")) {
      advance();
      if (at("PLAN")) advance();
    }
    std::string sql;
    while (cur().kind != TokenKind::Eof) {
      if (!sql.empty()) sql += ' ';
      sql += lexer::token_value(advance());
    }
    return Stmt{ast::DdlStmt{"pragma", std::move(sql)}};
  }
  if (first == "WITH") return fail("CTEs (WITH ... AS) are not supported in this SQL subset");
  // The first keyword is still unread here. The methods called below consume it themselves,
  // through expect() or, in parse_ddl, as part of the collected text.
  R<Stmt> s = [&]() -> R<Stmt> {
    if (first == "DROP" || first == "CREATE" || first == "ALTER" || first == "PRAGMA") {
      return parse_ddl();
    }
    if (first == "SELECT") return parse_select();
    if (first == "INSERT") return parse_insert();
    if (first == "UPDATE") return parse_update();
    if (first == "DELETE") return parse_delete();
    return fail("unsupported statement type: '" + peek_value() + "'");
  }();
  if (!s) return s;
  return end_of_statement(std::move(*s));
}

// Turns leftover tokens into an error. The clause parsers stop at a token they do not know instead
// of complaining, so SELECT a FROM t x arrives here with x unread. Set operators are tested first
// to get a message of their own.
R<Stmt> Parser::end_of_statement(Stmt s) {
  if (at_keyword({"UNION", "INTERSECT", "EXCEPT"})) {
    return fail(lexer::ascii_upper(cur().text) +
                " is not supported; set operations are outside the supported grammar");
  }
  if (cur().kind != TokenKind::Eof) {
    return fail("unexpected trailing tokens after statement: '" + peek_value() +
                "' at position " + std::to_string(pos_));
  }
  return s;
}

R<Stmt> Parser::parse_ddl() {
  // The grammar is not checked here: the statement is kept as text, and kind is derived from a few
  // of its words. Joining the tokens with exactly one space normalises the spacing, which the
  // searches and the word splitting below depend on.
  std::string sql;
  std::vector<std::string> words;
  while (cur().kind != TokenKind::Eof) {
    if (!sql.empty()) sql += ' ';
    sql += lexer::token_value(advance());
  }
  // Read by index because the loop above has already moved the cursor to Eof.
  std::string up_first = lexer::ascii_upper(lexer::token_value(tokens_[0]));
  std::string kind;
  if (up_first == "DROP") {
    kind = "drop_table";
  } else if (up_first == "ALTER") {
    std::string up = lexer::ascii_upper(sql);
    // The spaces on both sides make the search match a whole token, so ALTER TABLE t ADD dropped
    // INTEGER does not count as DROP. RENAME is tested before DROP, and text with neither is taken
    // as adding a column.
    if (up.find(" RENAME ") != std::string::npos) {
      kind = "alter_rename_table";
    } else if (up.find(" DROP ") != std::string::npos) {
      kind = "alter_drop_column";
    } else {
      kind = "alter_add_column";
    }
  } else if (up_first == "CREATE") {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Cuts off at most three words. CREATE UNIQUE INDEX i gives CREATE, UNIQUE and INDEX, hence
    // create_index; CREATE TABLE t has TABLE second, hence create_table. A shorter text ends the
    // loop early, and the absent words are treated as empty below.
    while (pieces.size() < 3) {
      std::size_t sp = sql.find(' ', start);
      pieces.push_back(sql.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
      if (sp == std::string::npos) break;
      start = sp + 1;
    }
    std::string second = pieces.size() > 1 ? lexer::ascii_upper(pieces[1]) : "";
    std::string third = pieces.size() > 2 ? lexer::ascii_upper(pieces[2]) : "";
    kind = (second == "INDEX" || (second == "UNIQUE" && third == "INDEX")) ? "create_index"
                                                                           : "create_table";
  } else {
    kind = "pragma";
  }
  return Stmt{ast::DdlStmt{std::move(kind), std::move(sql)}};
}

// ---------------------------------------------------------------- SELECT

R<Stmt> Parser::parse_select() {
  if (auto t = expect("SELECT"); !t) return std::unexpected(t.error());
  if (at("DISTINCT")) return fail("DISTINCT is not supported in this SQL subset");
  ast::SelectStmt s;

  // Tells a COUNT(*) that is the whole select list from one that begins a longer list, without
  // moving the cursor. It steps over COUNT ( * ) and an alias, then looks for a comma. In SELECT
  // COUNT(*) AS n FROM t, COUNT is token 1, so after goes from 5 to 7, which is FROM, and the
  // count is alone. SELECT COUNT(*), a has a comma at 5 and takes the item list path.
  auto lone_count = [&]() {
    if (!at("COUNT") || !punct_at(pos_ + 1, '(') || !punct_at(pos_ + 2, '*') ||
        !punct_at(pos_ + 3, ')')) {
      return false;
    }
    std::size_t after = pos_ + 4;
    const Token& a = peek_at(after);
    if (word_is(a, "AS")) {
      // Steps over AS and the name behind it; the branch below steps over an alias written without
      // AS. FROM has to be excluded there, or it would pass for such an alias.
      after += 2;
    } else if (a.is_word() && lexer::ascii_upper(a.text) != "FROM") {
      after += 1;
    }
    return !punct_at(after, ',');
  };

  if (at_punct('*')) {
    advance();
    s.columns = {"*"};
  } else if (lone_count()) {
    // Consumes the four tokens COUNT ( * ) that lone_count has already checked.
    for (int k = 0; k < 4; ++k) advance();
    s.aggregate = "count";
    auto alias = parse_optional_alias();
    if (!alias) return std::unexpected(alias.error());
    s.aggregate_alias = std::move(*alias);
  } else if (at_keyword({"SUM", "MIN", "MAX"})) {
    std::string fn = lexer::ascii_upper(advance().text);
    // Lower-cases by plain arithmetic, which works because at_keyword matched SUM, MIN or MAX and
    // fn therefore holds just the letters A to Z.
    for (char& c : fn) c = static_cast<char>(c - 'A' + 'a');
    if (auto t = expect("("); !t) return std::unexpected(t.error());
    auto col = expect_name();
    if (!col) return std::unexpected(col.error());
    if (auto t = expect(")"); !t) return std::unexpected(t.error());
    s.aggregate = std::move(fn);
    s.aggregate_column = std::move(*col);
  } else {
    std::vector<SelectItem> items;
    while (true) {
      auto item = parse_select_item();
      if (!item) return std::unexpected(item.error());
      items.push_back(std::move(*item));
      if (!at_punct(',')) break;
      advance();
    }
    // The whole list must be read before its form is known. A COUNT(*) anywhere makes it a grouped
    // list in group_items, a list of unaliased columns goes to columns, and the rest goes to
    // exprs. So a, b fills columns, while a AS x, b fills exprs with the names x and b.
    bool any_count = false, all_plain = true;
    for (const SelectItem& it : items) {
      any_count |= it.kind == SelectItem::CountStar;
      all_plain &= it.kind == SelectItem::ColumnItem && !it.alias;
    }
    if (any_count) {
      for (SelectItem& it : items) {
        if (it.kind == SelectItem::ExprItem) {
          return fail("a grouped COUNT(*) select list supports only plain columns beside the aggregate");
        }
        // Each group item holds its kind, its output name and its source column; the column is
        // empty for the count. An alias replaces the default output name, which is "COUNT(*)" or
        // the column's own name.
        if (it.kind == SelectItem::CountStar) {
          s.group_items.push_back({"count", it.alias.value_or("COUNT(*)"), ""});
        } else {
          s.group_items.push_back({"col", it.alias.value_or(it.column), it.column});
        }
      }
    } else if (all_plain) {
      for (SelectItem& it : items) s.columns.push_back(std::move(it.column));
    } else {
      for (SelectItem& it : items) {
        if (it.kind == SelectItem::ColumnItem) {
          s.exprs.push_back({it.alias.value_or(it.column), Expr(Expr::Column{it.column})});
        } else if (it.alias) {
          s.exprs.push_back({*it.alias, std::move(it.expr)});
        } else if (const auto* lit = it.expr.as<Expr::Literal>()) {
          // An unaliased literal is named after its value, so SELECT 1, 'ab' has the output names
          // 1 and ab. The name must be built before it.expr is moved away below, because lit
          // points into it.
          std::string name;
          switch (lit->value.tag()) {
            case Value::Tag::Integer: name = std::to_string(lit->value.as_integer()); break;
            case Value::Tag::Real: name = lexer::real_token_text(lit->value.as_real()); break;
            case Value::Tag::Text: name = lit->value.as_text(); break;
            default: name = "NULL";
          }
          s.exprs.push_back({std::move(name), std::move(it.expr)});
        } else {
          // Reached by an unnamed expression that is not a literal, so a bare ? in the list needs
          // an alias as well.
          return fail("a COALESCE projection requires an output name (use AS <name>)");
        }
      }
    }
  }

  if (auto t = expect("FROM"); !t) return std::unexpected(t.error());
  if (!cur().is_word()) return fail("expected table name, got '" + peek_value() + "'");
  s.table = advance().text;
  // Tested before the other clauses so that a join gets its own message and not the general one
  // about trailing tokens.
  if (at_keyword({"JOIN", "LEFT", "RIGHT", "INNER", "OUTER", "CROSS", "FULL", "NATURAL"})) {
    return fail("JOIN (" + peek_value() + ") is not supported; only single-table queries are allowed");
  }
  auto where = parse_where();
  if (!where) return std::unexpected(where.error());
  s.where_clause = std::move(*where);

  if (at("GROUP")) {
    advance();
    if (auto t = expect("BY"); !t) return std::unexpected(t.error());
    auto col = expect_name();
    if (!col) return std::unexpected(col.error());
    // One grouping column is read. A comma after it is left for end_of_statement to reject.
    s.group_by = std::move(*col);
    if (at("HAVING")) {
      advance();
      // The left side of HAVING must be exactly COUNT(*), and the right side an integer literal; a
      // placeholder is refused by expect_integer.
      for (std::string_view w : {"COUNT", "(", "*", ")"}) {
        if (auto t = expect(w); !t) return std::unexpected(t.error());
      }
      static constexpr std::array<std::string_view, 7> kOps = {"=", "!=", "<>", "<", "<=", ">", ">="};
      bool ok = cur().kind == TokenKind::Op &&
                std::find(kOps.begin(), kOps.end(), cur().text) != kOps.end();
      if (!ok) return fail("HAVING COUNT(*) expects a comparison operator, got '" + peek_value() + "'");
      std::string op = advance().text;
      // Both spellings of "not equal" are stored as "!=", so later stages see a single form.
      s.having_op = op == "<>" ? "!=" : op;
      auto n = expect_integer();
      if (!n) return std::unexpected(n.error());
      s.having_count = *n;
    }
  } else if (at("HAVING")) {
    return fail("HAVING without GROUP BY is not supported");
  }

  if (at("ORDER")) {
    advance();
    if (auto t = expect("BY"); !t) return std::unexpected(t.error());
    // Reads at most two sort keys, into order_by and order_by_2. In ORDER BY a, b, c the second
    // pass breaks with the comma before c unread, and end_of_statement reports it.
    for (int k = 0; k < 2; ++k) {
      auto key = parse_order_by_key();
      if (!key) return std::unexpected(key.error());
      if (at("DESC")) {
        advance();
        key->descending = true;
      } else if (at("ASC")) {
        advance();
      }
      (k == 0 ? s.order_by : s.order_by_2) = std::move(*key);
      if (k == 0 && at_punct(',')) {
        advance();
      } else {
        break;
      }
    }
  }

  if (at("LIMIT")) {
    advance();
    // Shared by LIMIT and OFFSET. A placeholder sets the flag and leaves the number empty, while a
    // literal does the opposite. Named parameters are not taken here and fail in expect_integer.
    auto read = [&](std::optional<std::int64_t>& v, bool& is_param) -> Status {
      if (cur().kind == TokenKind::Placeholder) {
        advance();
        is_param = true;
        return {};
      }
      auto n = expect_integer();
      if (!n) return std::unexpected(n.error());
      v = *n;
      return {};
    };
    if (auto r = read(s.limit, s.limit_is_param); !r) return std::unexpected(r.error());
    if (at("OFFSET")) {
      advance();
      if (auto r = read(s.offset, s.offset_is_param); !r) return std::unexpected(r.error());
    }
  }
  return Stmt{std::move(s)};
}

// Classifies one list entry by its first tokens. COUNT and COALESCE are special only when '('
// follows; without it they go on to be read as plain names.
R<SelectItem> Parser::parse_select_item() {
  if (at("COUNT") && punct_at(pos_ + 1, '(')) {
    advance();
    for (std::string_view w : {"(", "*", ")"}) {
      if (auto t = expect(w); !t) return std::unexpected(t.error());
    }
    auto alias = parse_optional_alias();
    if (!alias) return std::unexpected(alias.error());
    return SelectItem{SelectItem::CountStar, Expr(), "", std::move(*alias)};
  }
  if (at("COALESCE") && punct_at(pos_ + 1, '(')) {
    advance();
    // The second advance skips the '(' because parse_call_args starts behind it.
    advance();
    auto args = parse_call_args();
    if (!args) return std::unexpected(args.error());
    if (args->size() != 2) {
      return fail("COALESCE expects exactly 2 arguments, got " + std::to_string(args->size()));
    }
    auto alias = parse_optional_alias();
    if (!alias) return std::unexpected(alias.error());
    return SelectItem{SelectItem::ExprItem, Expr(Expr::Coalesce{std::move(*args)}), "",
                      std::move(*alias)};
  }
  // Tokens that can only start a value go through parse_primary. TRUE, FALSE and NULL must be
  // caught here, or expect_name below could take them for column names.
  const TokenKind k = cur().kind;
  if (k == TokenKind::Integer || k == TokenKind::Real || k == TokenKind::String ||
      k == TokenKind::Blob || k == TokenKind::Placeholder || k == TokenKind::NamedParam ||
      (k == TokenKind::Keyword && at_keyword({"TRUE", "FALSE", "NULL"}))) {
    auto e = parse_primary();
    if (!e) return std::unexpected(e.error());
    auto alias = parse_optional_alias();
    if (!alias) return std::unexpected(alias.error());
    return SelectItem{SelectItem::ExprItem, std::move(*e), "", std::move(*alias)};
  }
  auto name = expect_name();
  if (!name) return std::unexpected(name.error());
  if (!at_punct('(')) {
    auto alias = parse_optional_alias();
    if (!alias) return std::unexpected(alias.error());
    return SelectItem{SelectItem::ColumnItem, Expr(), std::move(*name), std::move(*alias)};
  }
  // A function call: skip to the matching ')' to see whether OVER follows.
  advance();
  // open counts unclosed parentheses, starting at 1 for the one just consumed. For f(g(1), 2) it
  // goes 1, 2, 1, 0, and the loop ends on the token behind the last ')'. If Eof comes first, the
  // general message below is used.
  int open = 1;
  while (cur().kind != TokenKind::Eof && open > 0) {
    if (at_punct('(')) ++open;
    if (at_punct(')')) --open;
    advance();
  }
  if (at("OVER")) return fail("window functions (OVER) are not supported in this SQL subset");
  return fail(
      "function calls are not supported in the SELECT list; use COUNT(*) or SUM(col) for "
      "aggregates, or COALESCE(col, lit)");
}

// Separates three outcomes: an error, an empty optional when there is no alias, and the alias
// itself.
R<std::optional<std::string>> Parser::parse_optional_alias() {
  if (at("AS")) {
    advance();
    auto n = expect_name();
    if (!n) return std::unexpected(n.error());
    return std::optional<std::string>(std::move(*n));
  }
  // An alias may stand without AS. FROM is excluded because it ends the select list: in SELECT a
  // FROM t it must stay unread for parse_select.
  if (cur().is_word() && !at("FROM")) return std::optional<std::string>(advance().text);
  return std::optional<std::string>();
}

// A key is a plain column or DATETIME(column), the latter marked by as_datetime. The direction is
// not read here; parse_select handles ASC and DESC.
R<ast::OrderKey> Parser::parse_order_by_key() {
  ast::OrderKey key;
  if (at("DATETIME") && punct_at(pos_ + 1, '(')) {
    advance();
    advance();
    auto col = expect_name();
    if (!col) return std::unexpected(col.error());
    if (auto t = expect(")"); !t) return std::unexpected(t.error());
    key.column = std::move(*col);
    key.as_datetime = true;
    return key;
  }
  auto col = expect_name();
  if (!col) return std::unexpected(col.error());
  key.column = std::move(*col);
  return key;
}

// A statement without WHERE gives an empty optional, which is a success and distinct from the
// error case. The cursor then stays where it was.
R<std::optional<Expr>> Parser::parse_where() {
  if (!at("WHERE")) return std::optional<Expr>();
  advance();
  auto e = parse_or();
  if (!e) return std::unexpected(e.error());
  return std::optional<Expr>(std::move(*e));
}

// ----------------------------------------------------- INSERT UPDATE DELETE

R<std::vector<std::string>> Parser::parse_name_list() {
  std::vector<std::string> names;
  while (true) {
    auto n = expect_name();
    if (!n) return std::unexpected(n.error());
    names.push_back(std::move(*n));
    if (!at_punct(',')) return names;
    advance();
  }
}

// The column list is mandatory and a single row of values is read. A second row, as in VALUES (1),
// (2), leaves its comma unread and is rejected by end_of_statement.
R<Stmt> Parser::parse_insert() {
  if (auto t = expect("INSERT"); !t) return std::unexpected(t.error());
  ast::InsertStmt s;
  if (at("OR")) {
    advance();
    if (at("IGNORE")) {
      advance();
      s.or_ignore = true;
    } else if (at("REPLACE")) {
      advance();
      s.or_replace = true;
    } else {
      return fail("expected IGNORE or REPLACE after OR, got '" + peek_value() + "' at position " +
                  std::to_string(pos_));
    }
  }
  if (auto t = expect("INTO"); !t) return std::unexpected(t.error());
  auto table = expect_name();
  if (!table) return std::unexpected(table.error());
  s.table = std::move(*table);
  if (auto t = expect("("); !t) return std::unexpected(t.error());
  auto cols = parse_name_list();
  if (!cols) return std::unexpected(cols.error());
  s.columns = std::move(*cols);
  if (auto t = expect(")"); !t) return std::unexpected(t.error());
  if (auto t = expect("VALUES"); !t) return std::unexpected(t.error());
  if (auto t = expect("("); !t) return std::unexpected(t.error());
  while (true) {
    // Values are primaries, so an operator expression has to be put in parentheses to be accepted.
    auto v = parse_primary();
    if (!v) return std::unexpected(v.error());
    s.values.push_back(std::move(*v));
    if (!at_punct(',')) break;
    advance();
  }
  if (auto t = expect(")"); !t) return std::unexpected(t.error());
  if (at("ON")) {
    advance();
    if (auto t = expect("CONFLICT"); !t) return std::unexpected(t.error());
    if (auto t = expect("("); !t) return std::unexpected(t.error());
    // The conflict target is required, for DO NOTHING as well as for DO UPDATE.
    auto target = parse_name_list();
    if (!target) return std::unexpected(target.error());
    s.conflict_target = std::move(*target);
    if (auto t = expect(")"); !t) return std::unexpected(t.error());
    if (auto t = expect("DO"); !t) return std::unexpected(t.error());
    if (at("NOTHING")) {
      advance();
      s.conflict_action = "nothing";
    } else if (at("UPDATE")) {
      advance();
      s.conflict_action = "update";
      if (auto t = expect("SET"); !t) return std::unexpected(t.error());
      // true lets the right-hand sides refer to EXCLUDED columns. A WHERE after these assignments
      // is not read and ends as a trailing token error.
      auto a = parse_set_clauses(true);
      if (!a) return std::unexpected(a.error());
      s.assignments = std::move(*a);
    } else {
      return fail("expected NOTHING or UPDATE after DO, got '" + peek_value() + "'");
    }
  }
  return Stmt{std::move(s)};
}

R<Stmt> Parser::parse_update() {
  if (auto t = expect("UPDATE"); !t) return std::unexpected(t.error());
  ast::UpdateStmt s;
  auto table = expect_name();
  if (!table) return std::unexpected(table.error());
  s.table = std::move(*table);
  if (auto t = expect("SET"); !t) return std::unexpected(t.error());
  // With false, EXCLUDED is passed on to parse_primary, which reports it as an error.
  auto a = parse_set_clauses(false);
  if (!a) return std::unexpected(a.error());
  s.assignments = std::move(*a);
  auto where = parse_where();
  if (!where) return std::unexpected(where.error());
  s.where_clause = std::move(*where);
  return Stmt{std::move(s)};
}

R<Stmt> Parser::parse_delete() {
  if (auto t = expect("DELETE"); !t) return std::unexpected(t.error());
  if (auto t = expect("FROM"); !t) return std::unexpected(t.error());
  ast::DeleteStmt s;
  auto table = expect_name();
  if (!table) return std::unexpected(table.error());
  s.table = std::move(*table);
  auto where = parse_where();
  if (!where) return std::unexpected(where.error());
  s.where_clause = std::move(*where);
  return Stmt{std::move(s)};
}

// Reads one or more col = value pairs and keeps them in source order, repeated columns included.
R<std::vector<std::pair<std::string, Expr>>> Parser::parse_set_clauses(bool allow_excluded) {
  std::vector<std::pair<std::string, Expr>> out;
  while (true) {
    auto col = expect_name();
    if (!col) return std::unexpected(col.error());
    if (auto t = expect("="); !t) return std::unexpected(t.error());
    auto v = parse_set_rhs(allow_excluded);
    if (!v) return std::unexpected(v.error());
    out.emplace_back(std::move(*col), std::move(*v));
    if (!at_punct(',')) return out;
    advance();
  }
}

// The right side is a primary, not a full expression: SET a = (b OR c) parses, but without the
// parentheses OR stays unread and the statement fails.
R<Expr> Parser::parse_set_rhs(bool allow_excluded) {
  if (allow_excluded && cur().kind == TokenKind::Keyword && at("EXCLUDED")) {
    advance();
    if (auto t = expect("."); !t) return std::unexpected(t.error());
    auto col = expect_name();
    if (!col) return std::unexpected(col.error());
    return Expr(Expr::Excluded{std::move(*col)});
  }
  return parse_primary();
}

// ----------------------------------------------------------- expressions

R<Expr> Parser::parse_or() {
  auto left = parse_and();
  if (!left) return left;
  // Grows the tree to the left in a loop: a OR b OR c becomes (a OR b) OR c. Operands come from
  // parse_and, so AND binds tighter and a OR b AND c becomes a OR (b AND c).
  while (at("OR")) {
    advance();
    auto right = parse_and();
    if (!right) return right;
    *left = Expr(Expr::Binary{"OR", ast::ExprBox(std::move(*left)), ast::ExprBox(std::move(*right))});
  }
  return left;
}

R<Expr> Parser::parse_and() {
  auto left = parse_not();
  if (!left) return left;
  // Works like the loop in parse_or, one precedence level below it, with parse_not supplying the
  // operands.
  while (at("AND")) {
    advance();
    auto right = parse_not();
    if (!right) return right;
    *left = Expr(Expr::Binary{"AND", ast::ExprBox(std::move(*left)), ast::ExprBox(std::move(*right))});
  }
  return left;
}

// NOT covers the whole comparison behind it, so NOT a = 1 means NOT (a = 1), and NOT a = 1 AND b
// negates the first part alone.
R<Expr> Parser::parse_not() {
  if (!at("NOT")) return parse_comparison();
  advance();
  auto e = parse_comparison();
  if (!e) return e;
  return Expr(Expr::Unary{"NOT", ast::ExprBox(std::move(*e))});
}

// Reads the parenthesised list once IN has been consumed. left is taken over and becomes the
// tested operand of the InList node.
R<Expr> Parser::parse_in_tail(Expr left) {
  if (auto t = expect("("); !t) return std::unexpected(t.error());
  if (at("SELECT")) {
    return fail("subquery in IN (...) is not supported; use parameterized IN (?, ...) instead");
  }
  auto items = parse_in_items();
  if (!items) return std::unexpected(items.error());
  if (auto t = expect(")"); !t) return std::unexpected(t.error());
  return Expr(Expr::InList{ast::ExprBox(std::move(left)), std::move(*items), nullptr});
}

// Reads one primary and at most one test or operator behind it. Comparisons do not chain: in a = b
// = c the second "=" stays unread and ends in an error. When nothing fitting follows, the primary
// is returned as it is.
R<Expr> Parser::parse_comparison() {
  auto left = parse_primary();
  if (!left) return left;
  // Looks at the token behind the current one, so NOT is consumed only once IN or LIKE is known to
  // follow it.
  auto next_text_is = [&](std::string_view w) {
    return lexer::ascii_upper(lexer::token_value(peek_at(pos_ + 1))) == w;
  };
  if (at("OVER")) return fail("window functions (OVER) are not supported in this SQL subset");
  if (at("IS")) {
    advance();
    bool negated = false;
    if (at("NOT")) {
      advance();
      negated = true;
    }
    if (auto t = expect("NULL"); !t) return std::unexpected(t.error());
    // IS NOT NULL is kept as a flag on the node, unlike NOT IN below, which wraps the list test in
    // a Unary NOT.
    return Expr(Expr::IsNull{ast::ExprBox(std::move(*left)), negated});
  }
  if (at("IN")) {
    advance();
    return parse_in_tail(std::move(*left));
  }
  if (at("NOT") && next_text_is("IN")) {
    advance();
    advance();
    auto in = parse_in_tail(std::move(*left));
    if (!in) return in;
    return Expr(Expr::Unary{"NOT", ast::ExprBox(std::move(*in))});
  }
  if (at("LIKE") || (at("NOT") && next_text_is("LIKE"))) {
    // op must be settled before the cursor moves, since at() looks at the current token. NOT LIKE
    // takes two tokens and becomes an operator of its own rather than a wrapped LIKE.
    std::string op = at("LIKE") ? "LIKE" : "NOT LIKE";
    advance();
    if (op == "NOT LIKE") advance();
    auto right = parse_primary();
    if (!right) return right;
    return Expr(Expr::Binary{op, ast::ExprBox(std::move(*left)), ast::ExprBox(std::move(*right))});
  }
  if (cur().kind == TokenKind::Op) {
    // Any operator token is accepted here and its text is stored unchanged, so "<>" is not
    // rewritten to "!=" as it is in HAVING.
    std::string op = advance().text;
    auto right = parse_primary();
    if (!right) return right;
    return Expr(Expr::Binary{std::move(op), ast::ExprBox(std::move(*left)),
                             ast::ExprBox(std::move(*right))});
  }
  return left;
}

// At least one item is needed: for IN () the first parse_primary meets ')' and fails.
R<std::vector<ast::ExprBox>> Parser::parse_in_items() {
  std::vector<ast::ExprBox> items;
  auto first = parse_primary();
  if (!first) return std::unexpected(first.error());
  items.emplace_back(std::move(*first));
  while (at_punct(',')) {
    advance();
    if (at("SELECT")) {
      return fail("subquery in IN (...) is not supported; use parameterized IN (?, ...) instead");
    }
    auto e = parse_primary();
    if (!e) return std::unexpected(e.error());
    items.emplace_back(std::move(*e));
    // Checked while reading, so an oversized list fails at the first item too many instead of
    // being collected to its end.
    if (items.size() > kMaxInItems) {
      return fail(
          "IN list exceeds maximum allowed size of 1000; reduce the number of items or use a "
          "temporary table");
    }
  }
  return items;
}

// After the '(' of COALESCE or DATETIME: primaries separated by commas, ')'.
R<std::vector<ast::ExprBox>> Parser::parse_call_args() {
  std::vector<ast::ExprBox> args;
  while (true) {
    auto e = parse_primary();
    if (!e) return std::unexpected(e.error());
    args.emplace_back(std::move(*e));
    if (!at_punct(',')) break;
    advance();
  }
  if (auto t = expect(")"); !t) return std::unexpected(t.error());
  return args;
}

// Reads the smallest unit of an expression: a literal, a parameter, a parenthesised expression, a
// call or a column. The switch returns for the kinds it can settle alone; other words leave it and
// are sorted out below, calls first and plain columns last.
R<Expr> Parser::parse_primary() {
  // The reference stays valid while the cursor advances, because advance() changes pos_ and not
  // the token vector.
  const Token& t = cur();
  switch (t.kind) {
    case TokenKind::Keyword: {
      std::string up = lexer::ascii_upper(t.text);
      if (up == "TRUE" || up == "FALSE" || up == "NULL") {
        advance();
        if (up == "NULL") return Expr(Expr::Literal{Value::null()});
        // There is no boolean value: TRUE and FALSE become the integers 1 and 0.
        return Expr(Expr::Literal{Value::integer(up == "TRUE" ? 1 : 0)});
      }
      break;
    }
    case TokenKind::Integer:
      return Expr(Expr::Literal{Value::integer(advance().integer)});
    case TokenKind::Real:
      return Expr(Expr::Literal{Value::real(advance().real)});
    case TokenKind::String: {
      // The token text still has its quotes, so one character is cut from each end: the five
      // characters 'abc' become abc through substr(1, 3).
      std::string text = advance().text;
      return Expr(Expr::Literal{Value::text(text.substr(1, text.size() - 2))});
    }
    case TokenKind::Blob: {
      std::string text = advance().text;
      // Drops the two-character opening and the closing quote: x'0AFF' has 7 characters, so
      // substr(2, 4) gives 0AFF. The view points into text, which has to outlive it.
      std::string_view hex = std::string_view(text).substr(2, text.size() - 3);
      if (hex.size() % 2 != 0) {
        return fail("non-hexadecimal number found in fromhex() arg at position " +
                    std::to_string(hex.size()));
      }
      ravezeveze::Bytes bytes;
      bytes.reserve(hex.size() / 2);
      // Each pair of digits makes one byte, high digit first: 0A gives 0 * 16 + 10 = 10 and FF
      // gives 15 * 16 + 15 = 255. The even length checked above keeps k + 1 inside the view.
      for (std::size_t k = 0; k < hex.size(); k += 2) {
        bytes.push_back(static_cast<std::uint8_t>(hex_digit(hex[k]) * 16 + hex_digit(hex[k + 1])));
      }
      return Expr(Expr::Literal{Value::blob(std::move(bytes))});
    }
    case TokenKind::Placeholder:
      advance();
      return Expr(Expr::Param{});
    case TokenKind::NamedParam:
      return Expr(Expr::NamedParam{advance().text});
    case TokenKind::Punct:
      if (at_punct('(')) {
        advance();
        if (auto err = enter_depth()) return *err;
        if (at("SELECT")) return fail("subquery is not supported in this SQL subset");
        // Starts again at the lowest precedence, which is how parentheses let OR stand under AND.
        // The inner expression is returned without a node of its own, since the tree shape already
        // carries the grouping.
        auto e = parse_or();
        if (!e) return e;
        if (auto tk = expect(")"); !tk) return std::unexpected(tk.error());
        --depth_;
        return e;
      }
      break;
    default:
      break;
  }
  if (matches_call("COALESCE")) {
    advance();
    if (auto tk = expect("("); !tk) return std::unexpected(tk.error());
    auto args = parse_call_args();
    if (!args) return std::unexpected(args.error());
    if (args->size() != 2) {
      return fail("COALESCE expects exactly 2 arguments, got " + std::to_string(args->size()));
    }
    return Expr(Expr::Coalesce{std::move(*args)});
  }
  // Counts as a nesting level like a parenthesis, because its arguments may contain further
  // DATETIME calls. The number of arguments is not limited here.
  if (matches_call("DATETIME")) {
    advance();
    if (auto err = enter_depth()) return *err;
    if (auto tk = expect("("); !tk) return std::unexpected(tk.error());
    auto args = parse_call_args();
    if (!args) return std::unexpected(args.error());
    --depth_;
    return Expr(Expr::Function{"datetime", std::move(*args)});
  }
  // Must come before the column case below, which would otherwise accept EXCLUDED as a column
  // name. The permitted use is handled in parse_set_rhs before this method is reached.
  if (cur().kind == TokenKind::Keyword && at("EXCLUDED")) {
    return fail("unexpected keyword EXCLUDED in expression context");
  }
  if (!cur().is_word()) return fail("unexpected token '" + peek_value() + "' in expression");
  std::string name = advance().text;
  // A qualified name is stored as one string with the dot in it, so t.a becomes the column "t.a".
  if (at_punct('.')) {
    advance();
    auto col = expect_name();
    if (!col) return std::unexpected(col.error());
    return Expr(Expr::Column{name + "." + *col});
  }
  if (at("OVER")) return fail("window functions (OVER) are not supported in this SQL subset");
  return Expr(Expr::Column{std::move(name)});
}

// ------------------------------------------------------------------ entry

Result<Stmt> parse(std::string_view sql) {
  // A tokenizer error is returned before a Parser exists. Each call builds a fresh Parser that
  // owns its tokens, so pos_ and depth_ start at zero for each statement.
  auto tokens = lexer::tokenize(sql);
  if (!tokens) return std::unexpected(tokens.error());
  return Parser(std::move(*tokens)).parse();
}

}  // namespace vazizuvaruv::parser
