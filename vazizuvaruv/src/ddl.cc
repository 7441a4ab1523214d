// DDL interpretation: turns a Stmt::Ddl into a change of the catalog.
//
// The same rules run when a statement is executed and when the stored DDL
// history is replayed at open, so the schema a file has after reopening is
// whatever these rules make of its history. That is why the grammar stays
// loose and keeps its oddities (a VARCHAR(10) size read as two columns,
// PRIMARY swallowing the token after it, tokens after ')' ignored): existing
// histories were written against exactly this reading.
//
// Every check precedes the first change, so a failure leaves the catalog as
// it was.
#include <algorithm>

#include "base/ascii.h"
#include "catalog.h"
#include "lexer.h"

namespace vazizuvaruv::catalog {

using base::ascii_iequals;
using lexer::Token;
using lexer::TokenKind;

namespace {

// A cursor over DDL tokens that knows texts and keywords, not grammar.
// Reading past the end yields the empty text.
class Walker {
 public:
  // Keeps a reference, so the token vector must outlive the walker; `walk` and
  // `parse_create_index` both hold it in their own frame.
  explicit Walker(const std::vector<Token>& tokens) : tokens_(tokens) {}

  std::string peek_raw() const { return raw_at(pos_); }
  std::string peek_upper() const { return lexer::ascii_upper(peek_raw()); }
  // Absolute index, independent of `pos_`, which lets `parse_create_index` address tokens by
  // position without moving the cursor.
  std::string raw_at(std::size_t k) const {
    return k < tokens_.size() ? lexer::token_value(tokens_[k]) : std::string();
  }
  const Token* token() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  bool ended() const { return pos_ >= tokens_.size() || tokens_[pos_].kind == TokenKind::Eof; }
  // May step past the last token. The readers check the bound, so callers can consume a fixed
  // number of tokens without testing for the end first.
  void consume() { ++pos_; }
  std::string take() {
    std::string t = peek_raw();
    ++pos_;
    return t;
  }

  // Decides whether the word after a column name is its type. In `a INTEGER` it is; in `a NOT
  // NULL` the word opens a constraint, so it must stay unconsumed for the loop in
  // `column_definition` and the affinity remains TEXT.
  bool peek_is_type_token() const {
    const Token* t = token();
    if (!t || !t->is_word()) return false;
    static constexpr std::string_view kNot[] = {"NOT",     "CHECK",      "UNIQUE",     "PRIMARY",
                                                "DEFAULT", "REFERENCES", "CONSTRAINT", "AUTOINCREMENT"};
    std::string up = lexer::ascii_upper(t->text);
    return std::none_of(std::begin(kNot), std::end(kNot), [&](std::string_view w) { return up == w; });
  }

  // Compares without regard to case and consumes the token even on a mismatch, so a failed walker
  // cannot be used to try another keyword at the same place.
  Status expect(std::string_view keyword) {
    std::string up = lexer::ascii_upper(take());
    if (up == lexer::ascii_upper(keyword)) return {};
    return operational_error("DDL: expected " + quote_diag(keyword) + ", got " + quote_diag(up));
  }
  Status expect_all(std::initializer_list<std::string_view> keywords) {
    for (std::string_view kw : keywords) {
      if (auto s = expect(kw); !s) return s;
    }
    return {};
  }

 private:
  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
};

// Reads one DEFAULT value and tries the readings from narrowest to widest: blob, quoted text,
// NULL, integer, real. A word that fits none of them becomes text, so no input is an error here.
// The caller applies the column's affinity afterwards.
Value parse_default(Walker& w) {
  auto strip_quotes = [](std::string_view s) {
    while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
    return s;
  };
  auto blob_of = [](std::string_view hex) {
    // Hex of odd length or with a foreign character gives an empty blob, not a failure of the
    // statement.
    return Value::blob(decode_hex(hex).value_or(ravezeveze::Bytes{}));
  };
  if (const Token* t = w.token(); t && t->kind == TokenKind::Blob) {
    // The view stays valid after `consume`, which only moves the cursor and leaves the tokens in
    // place.
    std::string_view text = t->text;
    w.consume();
    if (!text.empty() && (text[0] == 'x' || text[0] == 'X')) text.remove_prefix(1);
    return blob_of(strip_quotes(text));
  }
  std::string t = w.take();
  // Covers a blob literal that arrives as two tokens, a lone x followed by a string. Without this
  // the x would become the text default and the string would be left for the caller's loop.
  if ((t == "x" || t == "X") && w.token() && w.token()->kind == TokenKind::String) {
    std::string s = w.take();
    return blob_of(strip_quotes(s));
  }
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    return Value::text(t.substr(1, t.size() - 2));
  }
  if (ascii_iequals(t, "NULL")) return Value::null();
  // Integer goes before real, so 5 is kept as an integer and only something like 5.5 falls through
  // to the float parser.
  if (auto i = parse_i64_text(t)) return Value::integer(*i);
  if (auto f = parse_float_text(t)) return Value::real(*f);
  return Value::text(std::move(t));
}

Status check_duplicate(const Catalog::Columns& cols, const std::string& name) {
  for (const ColumnMeta& c : cols) {
    if (ascii_iequals(c.name, name)) return operational_error("duplicate column name: " + name);
  }
  return {};
}

// Reads a name, an optional type and then constraints in any order, stopping in front of the comma
// or ')' that ends the column. An unknown word also stops it without an error, and the caller then
// reads that word as the start of a new item. So `a VARCHAR(10)` yields a, then a column named
// "(", then one named "10", and the ')' closes the list.
Result<ColumnMeta> column_definition(Walker& w) {
  ColumnMeta col;
  col.name = w.take();
  col.affinity = "TEXT";
  if (w.peek_is_type_token()) col.affinity = affinity_for(w.take());
  while (true) {
    std::string up = w.peek_upper();
    if (up == "," || up == ")" || up.empty()) break;
    if (up == "NOT") {
      w.consume();
      if (w.peek_upper() == "NULL") {
        w.consume();
        col.nullable = false;
      }
    } else if (up == "UNIQUE") {
      w.consume();
      col.unique = true;
    } else if (up == "PRIMARY") {
      w.consume();
      w.consume();  // normally KEY, whatever it is
      // Sets only the key flag; the table-level form in `table_constraint` clears `nullable` as
      // well.
      col.primary_key = true;
    } else if (up == "DEFAULT") {
      w.consume();
      col.default_value = parse_default(w);
    } else if (up == "REFERENCES") {
      w.consume();
      w.consume();
      // Skips exactly three tokens, the parenthesis, one column name and the closing parenthesis,
      // as in `REFERENCES t(a)`. The reference itself is not recorded.
      if (w.peek_raw() == "(") {
        w.consume();
        w.consume();
        w.consume();
      }
    } else if (up == "AUTOINCREMENT") {
      w.consume();
    } else {
      break;  // starts the next item
    }
  }
  // Done once the loop has ended, so the catalog holds a default already converted to the column's
  // affinity, wherever DEFAULT stood among the constraints.
  if (col.default_value) col.default_value = coerce_affinity(std::move(*col.default_value), col.affinity);
  return col;
}

// Consumes a table-level constraint through its first balanced parenthesis group. Only one that
// opens with PRIMARY changes anything: its names mark columns already in `cols`, so the columns
// have to be declared before it. Names that match no column are ignored.
void table_constraint(Walker& w, Catalog::Columns& cols) {
  const bool primary = w.peek_upper() == "PRIMARY";
  while (!w.ended() && w.peek_raw() != "(") w.consume();
  std::vector<std::string> names;
  if (!w.ended()) {
    w.consume();
    int depth = 1;
    while (!w.ended() && depth > 0) {
      std::string t = w.take();
      if (t == "(") {
        ++depth;
      } else if (t == ")") {
        // Depth keeps a nested group, as in `CHECK (f(a) > 0)`, from ending the constraint at the
        // inner ')'.
        --depth;
      } else if (t != "," && depth == 1 && primary) {
        names.push_back(std::move(t));
      }
    }
  }
  for (ColumnMeta& c : cols) {
    for (const std::string& n : names) {
      if (ascii_iequals(c.name, n)) {
        c.nullable = false;
        c.primary_key = true;
      }
    }
  }
  if (w.peek_upper() == ",") w.consume();
}

// Tokenizes `sql` and runs body(Walker&) over the tokens.
template <class F>
Status walk(std::string_view sql, F&& body) {
  // The tokens live in this frame, so `body` must not let the walker or views into token text
  // escape.
  auto tokens = lexer::tokenize(sql);
  if (!tokens) return std::unexpected(tokens.error());
  Walker w(*tokens);
  return body(w);
}

// ALTER TABLE name <verbs...>: the table name.
Result<std::string> alter_head(Walker& w, std::initializer_list<std::string_view> verbs) {
  if (auto s = w.expect_all({"ALTER", "TABLE"}); !s) return std::unexpected(s.error());
  std::string table = w.take();
  if (auto s = w.expect_all(verbs); !s) return std::unexpected(s.error());
  return table;
}

}  // namespace

// Two digits of either case make one byte: "4A" is 4 * 16 + 10 = 74. Empty input gives an empty
// byte string, which differs from the nullopt returned for odd length or a non-hex character.
std::optional<ravezeveze::Bytes> decode_hex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ravezeveze::Bytes out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Replaces the table name inside stored CREATE TABLE text and leaves every other byte alone.
// Whenever the text does not have the expected shape, or names another table, it comes back
// unchanged. For `CREATE TABLE t (a)` renamed to u, the name spans offsets 13 to 14, and the
// result is the text before 13, then u, then the text from 14.
std::string rewrite_ddl_table_name(std::string_view text, std::string_view old_name,
                                   std::string_view new_name) {
  // ASCII upper-casing keeps the length, so offsets found in `up` are valid in `text` too.
  const std::string up = lexer::ascii_upper(text);
  std::size_t at = up.find("CREATE TABLE");
  if (at == std::string::npos) return std::string(text);
  const std::size_t head_end = at + 12;
  auto skip_white = [&](std::size_t from) {
    std::string_view rest = text.substr(from);
    std::string_view trimmed = lexer::trim_white(rest);
    // trim_white also drops trailing space; only the leading run matters here.
    if (trimmed.empty()) return text.size();
    return from + static_cast<std::size_t>(trimmed.data() - rest.data());
  };
  std::size_t a_end = skip_white(head_end);
  std::size_t b_end = a_end;
  // In `CREATE TABLE IF NOT EXISTS t` the phrase starts at 13 and ends at 26, and skipping the
  // blank puts the name at 27.
  if (up.compare(a_end, 13, "IF NOT EXISTS") == 0) b_end = a_end + 13;
  std::size_t c_end = skip_white(b_end);
  if (c_end >= text.size()) return std::string(text);
  std::size_t name_end;
  std::string_view name;
  char c = text[c_end];
  if (c == '[') {
    std::size_t close = text.find(']', c_end + 1);
    if (close == std::string_view::npos) return std::string(text);
    name = text.substr(c_end + 1, close - c_end - 1);
    // The closing bracket belongs to the replaced span, so the new name goes in without brackets.
    name_end = close + 1;
  } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
    name_end = c_end;
    while (name_end < text.size()) {
      char d = text[name_end];
      if (!((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || (d >= '0' && d <= '9') || d == '_')) break;
      ++name_end;
    }
    name = text.substr(c_end, name_end - c_end);
  } else {
    return std::string(text);
  }
  if (!ascii_iequals(name, old_name)) return std::string(text);
  return std::string(text.substr(0, c_end)) + std::string(new_name) + std::string(text.substr(name_end));
}

// ---------------------------------------------------------------- apply

Status Catalog::apply_ddl(const ast::Stmt& stmt, DdlMode mode) {
  const auto* ddl = stmt.as<ast::DdlStmt>();
  // A statement that is not DDL, or a kind not listed below, succeeds and changes nothing. Only
  // the rename depends on `mode`.
  if (!ddl) return {};
  const std::string& kind = ddl->kind;
  if (kind == "drop_table") return apply_drop_table(ddl->sql);
  if (kind == "create_index") return apply_create_index(ddl->sql);
  if (kind == "create_table") return apply_create_table(ddl->sql);
  if (kind == "alter_add_column") return apply_alter_add(ddl->sql);
  if (kind == "alter_drop_column") return apply_alter_drop(ddl->sql);
  if (kind == "alter_rename_table") return apply_alter_rename(ddl->sql, mode);
  return {};
}

Status Catalog::apply_create_table(std::string_view sql) {
  return walk(sql, [&](Walker& w) -> Status {
    if (auto s = w.expect_all({"CREATE", "TABLE"}); !s) return s;
    if (w.peek_upper() == "IF") {
      w.consume();
      if (auto s = w.expect_all({"NOT", "EXISTS"}); !s) return s;
    }
    std::string name = w.take();
    if (auto s = w.expect("("); !s) return s;
    Columns cols;
    while (true) {
      std::string up = w.peek_upper();
      // Empty text ends the list as well, so an unclosed one is accepted with the columns read so
      // far.
      if (up == ")" || up.empty()) break;
      if (up == "CHECK" || up == "UNIQUE" || up == "PRIMARY" || up == "FOREIGN" || up == "CONSTRAINT") {
        table_constraint(w, cols);
        continue;
      }
      auto col = column_definition(w);
      if (!col) return std::unexpected(col.error());
      // `cols` is still local here, so returning leaves the catalog untouched.
      if (auto s = check_duplicate(cols, col->name); !s) return s;
      cols.push_back(std::move(*col));
      if (w.peek_upper() == ",") w.consume();
    }
    // Must come before `name` is moved into `tables` below. An existing table has its columns
    // replaced in place and keeps its position, indexes and root page.
    table_sql[name] = std::string(lexer::trim_white(sql));
    if (Columns* existing = find(name)) {
      *existing = std::move(cols);
    } else {
      tables.emplace_back(std::move(name), std::move(cols));
    }
    return {};
  });
}

// Reads the statement by token position, with no keyword checks beyond UNIQUE, IF and WHERE. In
// `CREATE UNIQUE INDEX IF NOT EXISTS i ON t (c) WHERE ...`, b is 2 and c is 6, so the name is
// token 6, the table 8, the column 10 and WHERE 12. Missing tokens read as empty strings.
Result<CreateIndexDecl> Catalog::parse_create_index(std::string_view sql) {
  auto tokens = lexer::tokenize(sql);
  if (!tokens) return std::unexpected(tokens.error());
  Walker w(*tokens);
  auto upper_at = [&](std::size_t k) { return lexer::ascii_upper(w.raw_at(k)); };
  CreateIndexDecl d;
  std::size_t b = 1;
  if (upper_at(1) == "UNIQUE") {
    d.unique = true;
    b = 2;
  }
  std::size_t c = b + 1;
  if (upper_at(b + 1) == "IF") {
    d.if_not_exists = true;
    c = b + 4;
  }
  d.name = w.raw_at(c);
  d.table = w.raw_at(c + 2);
  d.column = w.raw_at(c + 4);
  d.partial = upper_at(c + 6) == "WHERE";
  return d;
}

Status Catalog::apply_create_index(std::string_view sql) {
  auto decl = parse_create_index(sql);
  if (!decl) return std::unexpected(decl.error());
  std::vector<IndexEntry>& list = indexes[decl->table];
  for (const IndexEntry& e : list) {
    // An index name already listed for this table, in any letter case, makes the statement a
    // successful no-op.
    if (ascii_iequals(e.name, decl->name)) return {};
  }
  list.push_back({decl->name, decl->column, decl->partial, decl->unique});
  return {};
}

Status Catalog::apply_drop_table(std::string_view sql) {
  return walk(sql, [&](Walker& w) -> Status {
    if (auto s = w.expect_all({"DROP", "TABLE"}); !s) return s;
    bool if_exists = false;
    if (w.peek_upper() == "IF") {
      w.consume();
      if (auto s = w.expect("EXISTS"); !s) return s;
      if_exists = true;
    }
    std::string name = w.peek_raw();
    auto it = std::find_if(tables.begin(), tables.end(), [&](const auto& t) { return t.first == name; });
    if (it == tables.end()) {
      if (if_exists) return {};
      return std::unexpected(unknown_table(name, " in DROP TABLE"));
    }
    // Columns, indexes, SQL text and root page are all keyed by table name, so they go together; a
    // leftover entry would attach itself to a later table of the same name.
    tables.erase(it);
    indexes.erase(name);
    table_sql.erase(name);
    root_pages.erase(name);
    return {};
  });
}

Status Catalog::apply_alter_add(std::string_view sql) {
  return walk(sql, [&](Walker& w) -> Status {
    auto table = alter_head(w, {"ADD"});
    if (!table) return std::unexpected(table.error());
    if (w.peek_upper() == "COLUMN") w.consume();
    ColumnMeta col;
    col.name = w.take();
    // The type is only peeked at because nothing after it is read; the other fields keep their
    // `ColumnMeta` defaults.
    col.affinity = w.peek_is_type_token() ? affinity_for(w.peek_raw()) : "TEXT";
    Columns* cols = find(*table);
    if (!cols) return std::unexpected(unknown_table(*table, " in ALTER TABLE"));
    if (auto s = check_duplicate(*cols, col.name); !s) return s;
    cols->push_back(std::move(col));
    return {};
  });
}

Status Catalog::apply_alter_drop(std::string_view sql) {
  return walk(sql, [&](Walker& w) -> Status {
    auto table = alter_head(w, {"DROP"});
    if (!table) return std::unexpected(table.error());
    if (w.peek_upper() == "COLUMN") w.consume();
    std::string column = w.peek_raw();
    // An unknown table or column is a success without change.
    if (Columns* cols = find(*table)) {
      std::erase_if(*cols, [&](const ColumnMeta& c) { return c.name == column; });
    }
    return {};
  });
}

Status Catalog::apply_alter_rename(std::string_view sql, DdlMode mode) {
  return walk(sql, [&](Walker& w) -> Status {
    auto head = alter_head(w, {"RENAME", "TO"});
    if (!head) return std::unexpected(head.error());
    const std::string old_name = std::move(*head);
    std::string new_name = w.peek_raw();
    auto entry = std::find_if(tables.begin(), tables.end(),
                              [&](const auto& t) { return t.first == old_name; });
    if (entry == tables.end()) {
      return std::unexpected(unknown_table(old_name, " in ALTER TABLE RENAME"));
    }
    // Two tables of one name would shadow one of them and orphan its tree.
    if (mode == DdlMode::Execute && new_name != old_name && find(new_name)) {
      return operational_error("table " + new_name + " already exists");
    }
    // Renaming the entry in place preserves the table order. The three maps below need their keys
    // moved, and `insert_or_assign` overwrites whatever is already under the new name, which can
    // happen in replay, where the clash check above is skipped.
    entry->first = new_name;
    if (auto n = indexes.extract(old_name)) {
      indexes.insert_or_assign(new_name, std::move(n.mapped()));
    }
    if (auto n = root_pages.extract(old_name)) {
      root_pages.insert_or_assign(new_name, n.mapped());
    }
    if (auto n = table_sql.extract(old_name)) {
      table_sql.insert_or_assign(new_name, rewrite_ddl_table_name(n.mapped(), old_name, new_name));
    }
    return {};
  });
}

}  // namespace vazizuvaruv::catalog
