// Patterns and the matched/unmatched span search shared by the Replace
// normalizer and the splitting pre-tokenizers (see patterns.h).
#include "patterns.h"

#include "base/utf8.h"
#include "tokenizer_config.h"
#include "unicode.h"

namespace yqe_mcp_embed_core::tokenizer {

// Reads a pattern from JSON and cuts text along it. A pattern object must hold exactly one key,
// and a regex that does not compile fails here, before any search. find_matches then runs one of
// three searches from left to right, and each hands its matches to add_match, which fills the gaps
// so that the spans stay adjacent and in order.
std::expected<Pattern, std::string> parse_pattern(const json& obj, const std::string& where) {
  auto p = field(obj, "pattern", where);
  if (!p) return std::unexpected(p.error());
  const json& pat = **p;
  if (pat.is_object() && pat.size() == 1) {
    if (auto it = pat.find("String"); it != pat.end() && it->is_string()) return Pattern(it->get<std::string>());
    if (auto it = pat.find("Regex"); it != pat.end() && it->is_string()) {
      auto re = Regex::compile(it->get<std::string>());
      if (!re) return std::unexpected(where + ": " + re.error());
      return Pattern(std::move(*re));
    }
  }
  return std::unexpected(where + ": unsupported pattern " + pat.dump());
}

std::vector<Span> find_matches(const Pattern& pattern, std::string_view text) {
  std::vector<Span> out;
  if (text.empty()) return {{0, 0, false}};
  // End of the last match. For the literal "-" in "a-b" the spans are [0,1) unmatched, [1,2)
  // matched and [2,3) unmatched.
  std::size_t prev = 0;
  auto add_match = [&](std::size_t s, std::size_t e) {
    if (prev != s) out.push_back({prev, s, false});
    out.push_back({s, e, true});
    prev = e;
  };
  if (auto* lit = std::get_if<std::string>(&pattern)) {
    // An empty literal is found at every position and would never move pos on, so it counts as no
    // match.
    if (lit->empty()) return {{0, text.size(), false}};
    for (std::size_t pos = text.find(*lit); pos != std::string_view::npos; pos = text.find(*lit, pos))
      add_match(pos, pos + lit->size()), pos += lit->size();
  } else if (auto* re = std::get_if<Regex>(&pattern)) {
    for (auto [s, e] : re->find_all(text)) add_match(s, e);
  } else {
    auto cls = std::get<CharClass>(pattern);
    for (std::size_t i = 0; i < text.size();) {
      std::size_t start = i;
      char32_t c = base::utf8::decode_or_replace(text, i);
      // Each matching character is a span of its own; joining neighbours is left to the caller.
      if (cls(c)) add_match(start, i);
    }
  }
  if (prev != text.size()) out.push_back({prev, text.size(), false});
  return out;
}

}  // namespace yqe_mcp_embed_core::tokenizer
