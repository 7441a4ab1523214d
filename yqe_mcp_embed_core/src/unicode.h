// UTF-8 encoding and the character classes the tokenizer needs; decoding and
// validation are base/utf8.h. The classes follow the reference tokenizer
// package code point for code point (tables in unicode_tables.inc), since a
// different class means different token ids.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace yqe_mcp_embed_core::unicode {

void append(std::string& out, char32_t cp);
// Byte length of the UTF-8 form of cp.
std::size_t length(char32_t cp);

std::size_t count_chars(std::string_view s);

bool is_whitespace(char32_t c);       // the White_Space property
bool is_removed_by_clean(char32_t c);  // NUL, U+FFFD and control characters but \t \n \r
bool is_chinese(char32_t c);           // CJK ideographs padded with spaces
bool is_punctuation(char32_t c);       // ASCII punctuation or Unicode P*
bool is_nonspacing_mark(char32_t c);   // what BERT accent stripping removes after NFD
bool is_combining_mark(char32_t c);    // what the StripAccents normalizer removes
bool is_word(char32_t c);              // \w of the reference's regex dialect
bool is_numeric(char32_t c);           // what the Digits pre-tokenizer splits off
bool is_alphanumeric(char32_t c);      // a word character next to a single-word added token
// Bytes of White_Space code points at the start, and at the end, of s.
std::size_t leading_whitespace(std::string_view s);
std::size_t trailing_whitespace(std::string_view s);
// Appends the lowercase form of c (one or two code points).
void append_lower(std::string& out, char32_t c);

enum class Form { NFC, NFD, NFKC, NFKD };
// nullopt when utf8proc refuses the text.
std::optional<std::string> normalize(std::string_view s, Form form);

}  // namespace yqe_mcp_embed_core::unicode
