// The model stage: WordPiece cuts each pre-tokenized word into the longest
// vocabulary entries from the left, later pieces carrying the continuing
// prefix ("##"). It is the only model this tokenizer builds; the reader
// refuses any other. Immutable once read; encode_word() may run on many
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tokenizer.h"

namespace yqe_mcp_embed_core::tokenizer {

// Token to id, looked up by string_view without a copy.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

struct WordPiece {
  Vocab vocab;
  std::string unk_token = "[UNK]";
  std::string continuing_prefix = "##";
  std::size_t max_input_chars_per_word = 100;

  // Appends the tokens of one word to `enc`. A word longer than
  // max_input_chars_per_word, or one with a part no entry covers, is one
  // unknown token, as in the reference.
  std::expected<void, std::string> encode_word(std::string_view word, Encoding& enc) const;
};

// The "model" section.
std::expected<WordPiece, std::string> parse_model(const nlohmann::json& model);

}  // namespace yqe_mcp_embed_core::tokenizer
