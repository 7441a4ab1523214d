// The added-token stage: tokens listed in "added_tokens" (the special tokens
// among them) are found in the text before the normalizer and pre-tokenizer
// can take them apart, and become one id each. Tokens marked normalized are
// matched on the normalized text, with their content normalized once at
// load; the others on the raw text, before normalizing. Immutable once read;
// split() may run on many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "token_model.h"

namespace yqe_mcp_embed_core::tokenizer {

class Normalizer;

struct AddedToken {
  std::string content;  // as matched: normalized content for normalized tokens
  uint32_t id;
  bool single_word, lstrip, rstrip;
};

// A text cut into pieces, each an added token's id or none (text for the
// later stages).
using Pieces = std::vector<std::pair<std::string, std::optional<uint32_t>>>;

// Leftmost-longest matcher over the added tokens of one kind.
class AddedMatcher {
 public:
  void add(AddedToken t) {
    if (t.content.empty()) return;
    by_first_byte_[static_cast<unsigned char>(t.content[0])].push_back(tokens_.size());
    tokens_.push_back(std::move(t));
  }
  bool empty() const { return tokens_.empty(); }

  // Splits text into (piece, token id or none); an empty text is one empty piece.
  void split(std::string_view text, Pieces& out) const;

 private:
  std::vector<AddedToken> tokens_;
  std::unordered_map<unsigned char, std::vector<std::size_t>> by_first_byte_;
};

struct AddedTokens {
  Vocab vocab;  // content as written in the file, for token_to_id
  AddedMatcher raw, normalized;
};

// The "added_tokens" list; normalized contents go through `normalizer` (may be null).
std::expected<AddedTokens, std::string> parse_added_tokens(const nlohmann::json& added, const Normalizer* normalizer);

}  // namespace yqe_mcp_embed_core::tokenizer
