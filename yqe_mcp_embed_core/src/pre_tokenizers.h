// The pre-tokenizer stage: splits a normalized text into the words WordPiece
// then cuts into tokens (BERT, Whitespace, WhitespaceSplit, Punctuation,
// Digits, Split, Sequence). A pre-tokenizer is immutable once read, so apply()
// may run on many threads at once.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace yqe_mcp_embed_core::tokenizer {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits every word of `words` further.
  virtual void apply(std::vector<std::string>& words) const = 0;
};
using PreTokenizerPtr = std::unique_ptr<PreTokenizer>;

// The "pre_tokenizer" section; an unknown type is an error, never skipped.
std::expected<PreTokenizerPtr, std::string> parse_pre_tokenizer(const nlohmann::json& j);

}  // namespace yqe_mcp_embed_core::tokenizer
