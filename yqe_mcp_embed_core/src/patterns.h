// Patterns of tokenizer.json and the one search over them that the Replace
// normalizer and the splitting pre-tokenizers share. A pattern is a literal
// string, a regex or a character class (the built-in pre-tokenizers split on
// classes from unicode.h). Regex patterns go through Oniguruma, so they follow
// that library's Unicode version rather than the reference's.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "regex.h"

namespace yqe_mcp_embed_core::tokenizer {

struct Span {
  std::size_t start;
  std::size_t end;
  bool is_match;
};

using CharClass = bool (*)(char32_t);
using Pattern = std::variant<std::string, Regex, CharClass>;

// The "pattern" key of `obj`: {"String": ...} or {"Regex": ...}.
std::expected<Pattern, std::string> parse_pattern(const nlohmann::json& obj, const std::string& where);

// Cuts `text` into matched and unmatched spans covering all of it; an empty
// text is one unmatched span.
std::vector<Span> find_matches(const Pattern& pattern, std::string_view text);

}  // namespace yqe_mcp_embed_core::tokenizer
