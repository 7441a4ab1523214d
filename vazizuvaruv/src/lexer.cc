// The lexer works on code points, not bytes: positions in error contexts and
// the 20-code-point window of "unexpected token near: " count code points.
// Token texts are sliced from the original bytes so nothing is re-encoded.
#include "lexer.h"

#include <utf8proc.h>

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace vazizuvaruv::lexer {

namespace {

// Entries must be in upper case, as is_keyword raises the word to upper case before it compares.
// Their order carries no meaning, because the lookup is a plain scan.
constexpr std::array<std::string_view, 55> kKeywords = {
    "SELECT", "INSERT",  "UPDATE",   "DELETE",        "FROM",     "WHERE",   "AND",    "OR",
    "NOT",    "IS",      "NULL",     "IN",            "LIKE",     "LIMIT",   "INTO",   "VALUES",
    "SET",    "ON",      "CONFLICT", "DO",            "NOTHING",  "EXCLUDED", "CREATE", "TABLE",
    "IF",     "EXISTS",  "INDEX",    "ALTER",         "ADD",      "COLUMN",  "PRAGMA", "BEGIN",
    "COMMIT", "ROLLBACK", "INTEGER", "TEXT",          "REAL",     "BLOB",    "PRIMARY", "KEY",
    "AUTOINCREMENT", "UNIQUE", "DEFAULT", "ORDER",    "BY",       "ASC",     "DESC",   "COUNT",
    "SUM",    "MIN",     "MAX",      "IGNORE",        "REPLACE",  "TRUE",    "FALSE"};

}  // namespace

// Covers white space beyond ASCII, such as the no-break space U+00A0, so SQL pasted with such
// characters still splits into tokens. The zero-width space U+200B is not in the set and reaches
// tokenize as an unexpected character.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

// The classes from here to is_hex are ASCII only, so an accented letter cannot start or continue a
// bare word; it can stand inside quotes, brackets or a "--" comment.
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_start(char32_t c) { return is_alpha(c) || c == '_'; }
bool is_word_char(char32_t c) { return is_word_start(c) || is_digit(c); }
bool is_hex(char32_t c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// cps and offsets run in parallel, with one extra offset for the end. Code point k therefore
// covers the bytes from offsets[k] up to offsets[k + 1], and a range that ends at the last code
// point needs no special case.
struct Decoded {
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;  // byte offset of each code point, plus the end
  // An index into cps, not a byte offset; SIZE_MAX means that every byte decoded. It is needed
  // because U+FFFD in cps can also be a genuine character of the input.
  std::size_t invalid_at = SIZE_MAX;  // first code point that is not UTF-8
};

Decoded decode(std::string_view s) {
  Decoded d;
  d.cps.reserve(s.size());
  d.offsets.reserve(s.size() + 1);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    d.offsets.push_back(i);
    if (n <= 0) {
      // Only the first bad position is kept. The bytes 'a', 0xFF, 'b' give the code points a,
      // U+FFFD, b, the offsets 0, 1, 2, 3 and invalid_at 1.
      if (d.invalid_at == SIZE_MAX) d.invalid_at = d.cps.size();
      d.cps.push_back(0xFFFD);
      // Stepping over a single byte lets decoding pick up again at the next valid sequence and
      // guarantees that the loop ends.
      ++i;
    } else {
      d.cps.push_back(static_cast<char32_t>(cp));
      i += static_cast<std::size_t>(n);
    }
  }
  d.offsets.push_back(s.size());
  return d;
}

// Serves error texts only: the code points from `from` up to but not including `to` are encoded
// anew, so a byte that did not decode shows up as U+FFFD. Both bounds must lie within cps.
std::string encode_utf8(const std::vector<char32_t>& cps, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to; ++k) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cps[k]), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

namespace {

// Calls f(code point, byte offset, byte length) for each code point; bytes
// that are not UTF-8 count as one non-space code point each.
template <class F>
void each_code_point(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    if (p[i] < 0x80) {  // ASCII is its own code point; most SQL is nothing else
      f(static_cast<char32_t>(p[i]), i, 1);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    std::size_t len = n <= 0 ? 1 : static_cast<std::size_t>(n);
    f(n <= 0 ? char32_t(0xFFFD) : static_cast<char32_t>(cp), i, len);
    i += len;
  }
}

}  // namespace

// The result is a view into `s`, so the caller must keep those bytes alive. Empty or all-white
// input gives an empty view.
std::string_view trim_white(std::string_view s) {
  // Every statement passes here, mostly ASCII at both ends: an ASCII byte is
  // always a code point of its own, so ends that are ASCII need no decoding.
  auto ascii_white = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  std::size_t b = 0, e = s.size();
  while (b < e && ascii_white(s[b])) ++b;
  // Past this check s[b] is known not to be ASCII white space, which is what stops the backward
  // loop below before it runs off the front.
  if (b == e) return std::string_view();
  while (ascii_white(s[e - 1])) --e;
  if (static_cast<unsigned char>(s[b]) < 0x80 && static_cast<unsigned char>(s[e - 1]) < 0x80)
    return s.substr(b, e - b);
  // A non-ASCII end may itself be white space, as in U+00A0 before SELECT, so the text is decoded
  // from its start. `first` keeps the offset of the first non-white code point, and `last` moves
  // to the end of each later one.
  std::size_t first = s.size(), last = 0;
  each_code_point(s, [&](char32_t c, std::size_t off, std::size_t len) {
    if (is_white_space(c)) return;
    if (first == s.size()) first = off;
    last = off + len;
  });
  return first == s.size() ? std::string_view() : s.substr(first, last - first);
}

// Returns views into `s`. `start` is SIZE_MAX between words, so a run of white space yields no
// empty pieces, and white space at either end adds none.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = SIZE_MAX;
  each_code_point(s, [&](char32_t c, std::size_t off, std::size_t) {
    if (is_white_space(c)) {
      if (start != SIZE_MAX) out.push_back(s.substr(start, off - start));
      start = SIZE_MAX;
    } else if (start == SIZE_MAX) {
      start = off;
    }
  });
  if (start != SIZE_MAX) out.push_back(s.substr(start));
  return out;
}

std::string_view kind_display_name(TokenKind kind) {
  // Indexed by the numeric value of the kind, so the names must stay in the order of the TokenKind
  // enumerators; a new kind needs its name at the same place.
  static constexpr std::array<std::string_view, 11> kNames = {
      "KEYWORD", "IDENT", "INTEGER", "REAL", "STRING", "BLOB",
      "PLACEHOLDER", "NAMED_PARAM", "OP", "PUNCT", "EOF"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_keyword(std::string_view word) {
  std::string up = ascii_upper(word);
  for (std::string_view k : kKeywords) {
    if (k == up) return true;
  }
  return false;
}

// `count` is the number of code points in cps. A `start` at or past it gives an empty string, so
// an error at the end of the input is harmless here.
std::string remainder(const std::vector<char32_t>& cps, std::size_t count, std::size_t start) {
  std::size_t end = std::min(count, start + 20);
  if (start >= end) return {};
  return encode_utf8(cps, start, end);
}

std::string real_token_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The shortest round-trip digits, then written out positionally: 1e23 is
  // "100000000000000000000000", not the exact binary expansion.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view e = sci.substr(e_at + 1);
  // from_chars accepts a leading minus but not a plus, and to_chars writes the exponent of large
  // values as "e+23".
  if (e.front() == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);
  // For 12.5 the scientific form is 1.25e+01: the digits are "125" and point is 2, giving "12.5".
  // For 0.05 it is 5e-02: point is -1, so one zero goes between "0." and "5". For 1e23 point is 24
  // with one digit, so 23 zeros follow, and a whole value is written without a decimal point.
  const long point = 1L + exp;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Numbers are printed from their parsed value, since tokenize leaves their text empty: 007 comes
// back as "7". The colon that tokenize drops from a named parameter is put back, while strings and
// blobs still carry their quotes.
std::string token_value(const Token& t) {
  switch (t.kind) {
    case TokenKind::Integer: return std::to_string(t.integer);
    case TokenKind::Real: return real_token_text(t.real);
    case TokenKind::Placeholder: return "?";
    case TokenKind::NamedParam: return ":" + t.text;
    case TokenKind::Eof: return {};
    default: return t.text;
  }
}

// Each pass of the loop looks at the code point at i, and a branch either appends a token and
// moves i past it, skips white space or a comment, or returns an error. The first error ends the
// scan and no tokens are returned. On success the list ends with an Eof token, even for empty
// input.
Result<std::vector<Token>> tokenize(std::string_view sql) {
  const Decoded d = decode(sql);
  const std::vector<char32_t>& cps = d.cps;
  const std::size_t n = cps.size();
  auto slice = [&](std::size_t from, std::size_t to) {
    return std::string(sql.substr(d.offsets[from], d.offsets[to] - d.offsets[from]));
  };
  auto fail_at = [&](std::size_t pos) {
    return operational_error("unexpected token near: " + quote_diag(remainder(cps, n, pos)));
  };
  // Lookahead past the end yields a value that no character test here matches, so the branches can
  // peek without a bounds check.
  auto at = [&](std::size_t k) -> char32_t { return k < n ? cps[k] : char32_t(0xFFFFFFFF); };

  std::vector<Token> out;
  std::size_t i = 0;
  while (i < n) {
    if (i == d.invalid_at) return fail_at(i);
    const char32_t c = cps[i];
    if (is_white_space(c)) {
      ++i;
      continue;
    }
    if (c == '-') {
      // There is no minus token: a lone '-' is an error, also in front of a number. The comment
      // loop stops on the newline, which the next pass skips as white space.
      if (at(i + 1) != '-') return fail_at(i);
      while (i < n && cps[i] != '\n') ++i;
      continue;
    }
    if (c == '(' || c == ')' || c == '*' || c == ',' || c == '.' || c == ';') {
      out.push_back({TokenKind::Punct, std::string(1, static_cast<char>(c))});
      ++i;
      continue;
    }
    if (c == '?') {
      out.push_back({TokenKind::Placeholder, {}});
      ++i;
      continue;
    }
    if (c == ':') {
      // The name must begin with a letter or underscore, so ":1" is rejected. The token text
      // leaves out the colon.
      if (!is_word_start(at(i + 1))) return fail_at(i);
      std::size_t j = i + 1;
      while (j < n && is_word_char(cps[j])) ++j;
      out.push_back({TokenKind::NamedParam, slice(i + 1, j)});
      i = j;
      continue;
    }
    if (c == '!' || c == '<' || c == '=' || c == '>') {
      const char32_t nx = at(i + 1);
      std::string op;
      if ((c == '!' && nx == '=') || (c == '<' && (nx == '=' || nx == '>')) ||
          (c == '>' && nx == '=')) {
        op = slice(i, i + 2);
        i += 2;
      } else if (c == '=' && nx == '=') {
        // "==" is stored as "=", so later stages meet one spelling of equality; "<>" and "!=" stay
        // distinct.
        op = "=";
        i += 2;
      } else if (c == '!') {
        return fail_at(i);
      } else {
        op = std::string(1, static_cast<char>(c));
        ++i;
      }
      out.push_back({TokenKind::Op, std::move(op)});
      continue;
    }
    if (c == '\'') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (j == d.invalid_at) return fail_at(j);
        if (cps[j] == '\\') {
          // A backslash takes the next code point with it, so an escaped quote does not close the
          // string. If the backslash is last, j passes n and the string counts as unclosed.
          j += 2;
        } else if (cps[j] == '\'') {
          closed = true;
          break;
        } else {
          ++j;
        }
      }
      if (!closed) return fail_at(i);
      // The text keeps both quotes and the backslashes exactly as written; nothing is unescaped
      // here.
      out.push_back({TokenKind::String, slice(i, j + 1)});
      i = j + 1;
      continue;
    }
    if (is_digit(c)) {
      std::size_t j = i;
      while (j < n && is_digit(cps[j])) ++j;
      // A dot belongs to the number only when a digit follows. "12." gives the integer 12 and a
      // dot, and ".5" gives a dot and the integer 5.
      if (at(j) == '.' && is_digit(at(j + 1))) {
        std::size_t k = j + 1;
        while (k < n && is_digit(cps[k])) ++k;
        std::string text = slice(i, k);
        Token t{TokenKind::Real, {}};
        // from_chars leaves the value untouched on overflow; digits only
        // overflow upward, and the nearest double then is infinity.
        auto r = std::from_chars(text.data(), text.data() + text.size(), t.real);
        if (r.ec == std::errc::result_out_of_range) t.real = HUGE_VAL;
        out.push_back(std::move(t));
        i = k;
        continue;
      }
      std::string digits = slice(i, j);
      Token t{TokenKind::Integer, {}};
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), t.integer);
      // The text holds digits only, so the one possible failure is a value too large for the
      // integer field. It is reported with the whole literal and not turned into a real.
      if (r.ec != std::errc()) {
        return operational_error("invalid integer literal: " + quote_diag(digits));
      }
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    // Must come before the word branch, which would otherwise take the X as an identifier. When a
    // character other than a hex digit precedes the closing quote, as in x'zz', control falls
    // through and yields the word x and then the string 'zz'.
    if ((c == 'X' || c == 'x') && at(i + 1) == '\'' && i + 2 < n) {
      std::size_t j = i + 2;
      while (j < n && is_hex(cps[j])) ++j;
      if (j < n && cps[j] == '\'') {
        out.push_back({TokenKind::Blob, slice(i, j + 1)});
        i = j + 1;
        continue;
      }
      // not a blob: X is the start of a word
    }
    if (c == '[') {
      std::size_t j = i + 1;
      while (j < n && cps[j] != ']') {
        if (j == d.invalid_at) return fail_at(j);
        ++j;
      }
      // An empty "[]" and a missing closing bracket are both errors, reported from the opening
      // bracket.
      if (j >= n || j == i + 1) return fail_at(i);
      // Brackets are dropped and no keyword check is made, so [select] is an identifier. The name
      // may hold spaces, but it ends at the first ']'.
      out.push_back({TokenKind::Ident, slice(i + 1, j)});
      i = j + 1;
      continue;
    }
    if (is_word_start(c)) {
      std::size_t j = i;
      while (j < n && is_word_char(cps[j])) ++j;
      std::string word = slice(i, j);
      // Only the kind depends on the keyword table; the text keeps the letter case of the source,
      // so "select" is a keyword token whose text is still in lower case.
      TokenKind kind = is_keyword(word) ? TokenKind::Keyword : TokenKind::Ident;
      out.push_back({kind, std::move(word)});
      i = j;
      continue;
    }
    return fail_at(i);
  }
  out.push_back({TokenKind::Eof, {}});
  return out;
}

}  // namespace vazizuvaruv::lexer
