// Schema lookups, type affinity and value coercion. The DDL interpretation
// that changes the catalog is in ddl.cc.
#include "catalog.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "base/ascii.h"
#include "lexer.h"

namespace vazizuvaruv::catalog {

// Answers schema questions from the catalog's in-memory containers and converts values toward a
// column's affinity. Table lookups scan `tables` front to back by exact name, and the listings
// built on them pass the unknown-table error up unchanged; index queries treat an unknown table as
// one without indexes. Coercion rests on the number routines: a text is tried as a 64-bit integer
// first, then as a float, and float-to-integer results are clamped. Apart from setting a root
// page, nothing here changes the catalog.
EngineError unknown_table(std::string_view table, std::string_view suffix) {
  return EngineError::operational("catalog: unknown table " + quote_diag(table) +
                                  std::string(suffix));
}

// ------------------------------------------------------------- numbers

std::int64_t saturate_to_i64(double x) {
  // NaN compares false with both bounds below, so without this test it would reach the cast, which
  // is undefined for it.
  if (std::isnan(x)) return 0;
  // 2^63 is exact as a double; anything at or above it is out of range.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Strictly less: -2^63 itself is a valid result and goes through the cast.
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(x));
}

std::optional<std::int64_t> parse_i64_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The magnitude is gathered unsigned and the sign applied last, because the smallest value's
  // magnitude, 9223372036854775808, does not fit a signed 64-bit integer.
  std::uint64_t mag = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `mag` never wraps. With mag 1844674407370955161 a next digit 5
    // still fits 64 unsigned bits, and 6 is refused.
    if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  constexpr std::uint64_t kMaxPos = 9223372036854775807ULL;
  if (!neg) {
    if (mag > kMaxPos) return std::nullopt;
    return static_cast<std::int64_t>(mag);
  }
  if (mag > kMaxPos + 1) return std::nullopt;
  // 2^63 cannot be negated as a signed value, so "-9223372036854775808" gets its result directly.
  return mag == kMaxPos + 1 ? std::numeric_limits<std::int64_t>::min()
                            : -static_cast<std::int64_t>(mag);
}

// The syntax is checked by hand before strtod_l runs, because strtod alone would also take leading
// space, hex floats and a valid prefix such as the "12" of "12abc".
std::optional<double> parse_float_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view word = s.substr(i);
  bool special = base::ascii_iequals(word, "INF") || base::ascii_iequals(word, "INFINITY") ||
                 base::ascii_iequals(word, "NAN");
  if (!special) {
    auto digits = [&] {
      std::size_t n = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
      return n;
    };
    std::size_t n = digits();
    if (i < s.size() && s[i] == '.') {
      ++i;
      n += digits();
    }
    // `n` counts digits on both sides of the point, so "5." and ".5" pass while "." and a bare
    // sign fail.
    if (n == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      // An exponent mark needs digits after it: "1e" and "1e+" are refused rather than read as 1.
      if (digits() == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
  }
  // strtod rounds to nearest and gives an infinity beyond the float range;
  // the C locale keeps '.' the decimal point whatever the process set.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod wants a terminated text; most number texts fit on the stack.
  char small[64];
  // Strictly less leaves room for the terminator: 63 characters fit, 64 take the heap copy.
  if (s.size() < sizeof small) {
    std::memcpy(small, s.data(), s.size());
    small[s.size()] = '\0';
    return strtod_l(small, nullptr, c_locale);
  }
  std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

std::string render_float_text(double x) {
  if (std::isnan(x)) return "0.0";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  std::string t = lexer::real_token_text(x);
  // Keeps an integral REAL recognisable as a real: "3" becomes "3.0". Infinities have returned by
  // now, so they never gain the suffix.
  if (t.find('.') == std::string::npos) t += ".0";
  return t;
}

// ------------------------------------------------------------ affinity

std::string affinity_for(std::string_view declared_type) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"INTEGER", "INTEGER"}, {"INT", "INTEGER"},      {"REAL", "REAL"},
      {"FLOAT", "REAL"},      {"DOUBLE", "REAL"},      {"BLOB", "BLOB"},
      {"NONE", "BLOB"},       {"NUMERIC", "NUMERIC"},  {"DECIMAL", "NUMERIC"},
      {"BOOLEAN", "NUMERIC"}, {"DATE", "NUMERIC"},     {"DATETIME", "NUMERIC"},
      {"TEXT", "TEXT"},       {"CHAR", "TEXT"},        {"CLOB", "TEXT"},
      {"VARCHAR", "TEXT"}};
  std::string up = lexer::ascii_upper(declared_type);
  for (const auto& [key, aff] : kTable) {
    if (up == key) return std::string(aff);
  }
  // The first key in table order that occurs anywhere in the type wins, so the order of `kTable`
  // matters. "VARCHAR(20)" reaches CHAR and gives TEXT, but "POINT" contains INT and gives
  // INTEGER.
  for (const auto& [key, aff] : kTable) {
    if (up.find(key) != std::string::npos) return std::string(aff);
  }
  return "TEXT";
}

Value coerce_affinity(Value v, std::string_view a) {
  using Tag = Value::Tag;
  if (v.tag() == Tag::Null || v.tag() == Tag::Blob || a == "BLOB") return v;
  if (a == "INTEGER" || a == "NUMERIC") {
    auto integral = [](double x) { return std::isfinite(x) && x - std::trunc(x) == 0.0; };
    if (v.tag() == Tag::Real) {
      double x = v.as_real();
      return integral(x) ? Value::integer(saturate_to_i64(x)) : v;
    }
    if (v.tag() == Tag::Text) {
      // Integer syntax goes first to stay exact: "9007199254740993" would lose its last digit as a
      // double.
      if (auto i = parse_i64_text(v.as_text())) return Value::integer(*i);
      if (auto f = parse_float_text(v.as_text())) {
        // Only INTEGER turns float-syntax text into an integer: "1e3" is stored as 1000 there but
        // as the real 1000.0 under NUMERIC. Text that is no number stays text.
        if (a == "INTEGER" && integral(*f)) return Value::integer(saturate_to_i64(*f));
        return Value::real(*f);
      }
    }
    return v;
  }
  if (a == "REAL") {
    if (v.tag() == Tag::Integer) return Value::real(static_cast<double>(v.as_integer()));
    if (v.tag() == Tag::Text) {
      if (auto f = parse_float_text(v.as_text())) return Value::real(*f);
    }
    return v;
  }
  if (a == "TEXT") {
    if (v.tag() == Tag::Integer) return Value::text(std::to_string(v.as_integer()));
    if (v.tag() == Tag::Real) return Value::text(render_float_text(v.as_real()));
    return v;
  }
  return v;
}

// -------------------------------------------------------------- lookups

Catalog::Columns* Catalog::find(std::string_view table) {
  for (auto& [name, cols] : tables) {
    if (name == table) return &cols;
  }
  return nullptr;
}

// The pointer refers into `tables`, so it must not be kept across a change to the catalog.
Result<const Catalog::Columns*> Catalog::get(std::string_view table) const {
  for (const auto& [name, cols] : tables) {
    if (name == table) return &cols;
  }
  return std::unexpected(unknown_table(table));
}

Result<std::vector<std::string>> Catalog::column_names(std::string_view table) const {
  auto cols = get(table);
  if (!cols) return std::unexpected(cols.error());
  std::vector<std::string> names;
  names.reserve((*cols)->size());
  for (const ColumnMeta& c : **cols) names.push_back(c.name);
  return names;
}

Result<std::vector<std::vector<std::string>>> Catalog::unique_keysets(std::string_view table) const {
  auto cols = get(table);
  if (!cols) return std::unexpected(cols.error());
  std::vector<std::vector<std::string>> sets;
  std::vector<std::string> pk;
  for (const ColumnMeta& c : **cols) {
    if (c.primary_key) pk.push_back(c.name);
  }
  // A table without a primary key adds no empty set.
  if (!pk.empty()) sets.push_back(std::move(pk));
  for (const ColumnMeta& c : **cols) {
    if (!c.unique) continue;
    bool listed = false;
    // A UNIQUE column that is also the whole primary key is not listed twice. With PRIMARY KEY (a,
    // b) and a UNIQUE, the result is {a, b}, {a}. Unique entries in `indexes` are not consulted.
    for (const auto& s : sets) listed |= s.size() == 1 && s[0] == c.name;
    if (!listed) sets.push_back({c.name});
  }
  return sets;
}

Result<std::vector<TableInfoRow>> Catalog::table_info(std::string_view table) const {
  auto cols = get(table);
  if (!cols) return std::unexpected(cols.error());
  std::vector<TableInfoRow> rows;
  std::int64_t cid = 0;
  for (const ColumnMeta& c : **cols) {
    // `pk` is a plain 0/1 flag, not the column's position within a composite key.
    rows.push_back({cid++, c.name, c.affinity, c.nullable ? 0 : 1,
                    c.default_value.value_or(Value::null()), c.primary_key ? 1 : 0});
  }
  return rows;
}

void Catalog::set_rootpage(std::string_view table, std::uint64_t page) {
  root_pages[std::string(table)] = page;
}

std::vector<SchemaRow> Catalog::sqlite_master_rows() const {
  std::vector<SchemaRow> rows;
  for (const auto& [name, cols] : tables) {
    if (name.starts_with("sqlite_")) continue;
    auto root = root_pages.find(name);
    auto sql = table_sql.find(name);
    rows.push_back({sql == table_sql.end() ? Value::null() : Value::text(sql->second), "table",
                    name, name,
                    root == root_pages.end() ? 0 : static_cast<std::int64_t>(root->second)});
  }
  for (const auto& [table, entries] : indexes) {
    for (const IndexEntry& e : entries) {
      // The text is rebuilt from the entry's fields, not kept from the original statement. Index
      // rows carry root page 0, as an IndexEntry holds no page.
      std::string sql = std::string("CREATE ") + (e.unique ? "UNIQUE " : "") + "INDEX " + e.name +
                        " ON " + table + " (" + e.column + ")";
      rows.push_back({Value::text(std::move(sql)), "index", e.name, table, 0});
    }
  }
  return rows;
}

std::vector<std::pair<std::string, bool>> Catalog::indexed_columns(std::string_view table) const {
  auto it = indexes.find(std::string(table));
  if (it == indexes.end()) return {};
  std::map<std::string, bool> partial_only;
  for (const IndexEntry& e : it->second) {
    auto [pos, inserted] = partial_only.emplace(e.column, e.partial);
    // One full index is enough to clear the flag, whatever the order: partial then full, or full
    // then partial, both give false.
    if (!inserted && !e.partial) pos->second = false;
  }
  return {partial_only.begin(), partial_only.end()};
}

bool is_label_column(std::string_view name) { return base::ascii_iequals(name, "vec_label"); }

// The table name must match exactly; only the index name ignores case. An index of that name on
// another table does not count.
bool Catalog::has_index(std::string_view table, std::string_view index) const {
  auto it = indexes.find(std::string(table));
  if (it == indexes.end()) return false;
  for (const IndexEntry& e : it->second) {
    if (base::ascii_iequals(e.name, index)) return true;
  }
  return false;
}

std::vector<IndexListRow> Catalog::index_list(std::string_view table) const {
  auto it = indexes.find(std::string(table));
  if (it == indexes.end()) return {};
  std::vector<IndexListRow> rows;
  std::int64_t seq = 0;
  // Entries are walked backwards, so `seq` 0 goes to the last one in the list.
  for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) {
    rows.push_back({seq++, e->name, e->unique ? 1 : 0, "c", e->partial ? 1 : 0});
  }
  return rows;
}

}  // namespace vazizuvaruv::catalog
