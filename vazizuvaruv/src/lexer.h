// The SQL lexer: one text in, a flat token list out, always ending in a
// single EOF token. Stateless; fails on the first character it cannot place.
// The parser, the DDL interpretation and the meta table all tokenize with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vazizuvaruv/error.h"

namespace vazizuvaruv::lexer {

// The order matters: KEYWORD and IDENT are the only "word" kinds.
enum class TokenKind : std::uint8_t {
  Keyword = 0,
  Ident = 1,
  Integer = 2,
  Real = 3,
  String = 4,       // full literal text with both quotes, escapes as written
  Blob = 5,         // full literal text with the X and both quotes
  Placeholder = 6,  // ?
  NamedParam = 7,   // the name, without the colon
  Op = 8,           // < = > <= <> >= !=  ("==" arrives as "=")
  Punct = 9,        // ( ) * , . ;
  Eof = 10,
};

struct Token {
  TokenKind kind = TokenKind::Eof;
  std::string text;          // every kind but Integer, Real, Placeholder, Eof
  std::int64_t integer = 0;  // Integer
  double real = 0.0;         // Real

  bool is_word() const { return kind == TokenKind::Keyword || kind == TokenKind::Ident; }
};

// "KEYWORD", "IDENT", ... as parser messages print a kind.
std::string_view kind_display_name(TokenKind kind);

// True when the ASCII-uppercased word is one of the 55 keywords.
bool is_keyword(std::string_view word);

Result<std::vector<Token>> tokenize(std::string_view sql);

// At most 20 code points of `cps` from `start` (bounded by `count`), as UTF-8:
// the context of "unexpected token near: ".
std::string remainder(const std::vector<char32_t>& cps, std::size_t count, std::size_t start);

// The shortest decimal text that reads back as `x`, positional, no exponent,
// no fraction when integral (2.0 -> "2"). How a REAL token is written back.
std::string real_token_text(double x);

// The token's text as parser messages and DDL texts write it: words, strings,
// blobs and operators as stored; integers in decimal; reals by
// real_token_text; "?"; ":" + name; the punctuation; "" for EOF.
std::string token_value(const Token& t);

std::string ascii_upper(std::string_view s);

// The Unicode White_Space set the lexer skips.
bool is_white_space(char32_t c);
// `s` without leading and trailing White_Space.
std::string_view trim_white(std::string_view s);
// The pieces of `s` between runs of White_Space (no empty pieces).
std::vector<std::string_view> split_white(std::string_view s);

}  // namespace vazizuvaruv::lexer
