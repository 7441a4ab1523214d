// What a loaded tokenizer is: its stages in the order encode() runs them,
// each read once from tokenizer.json (tokenizer_config.cc) and only read
// afterwards, so encode() may run on many threads at once.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "added_tokens.h"
#include "normalizers.h"
#include "post_processing.h"
#include "pre_tokenizers.h"
#include "token_model.h"
#include "yqe_mcp_embed_core/error.h"
#include "tokenizer.h"

namespace yqe_mcp_embed_core {

namespace tokenizer {
// The stages report plain texts; the tokenizer's callers get them as EmbedError::Tokenizer.
inline std::unexpected<EmbedError> fail(std::string message) {
  return std::unexpected(EmbedError::tokenizer(std::move(message)));
}
}  // namespace tokenizer

struct Tokenizer::Impl {
  tokenizer::AddedTokens added;
  tokenizer::NormalizerPtr normalizer;      // may be null
  tokenizer::PreTokenizerPtr pre_tokenizer;  // may be null
  tokenizer::WordPiece model;
  std::optional<Truncation> truncation;
  std::vector<tokenizer::TemplatePiece> single_template;  // empty: no post-processor
  std::optional<tokenizer::Padding> padding;

  std::size_t num_special() const {
    std::size_t n = 0;
    for (auto& p : single_template) n += p.ids.size();
    return n;
  }

  // Refuses a truncation that leaves no room for the special tokens and the stride.
  std::expected<void, EmbedError> check_truncation(const std::optional<Truncation>& t) const;
};

}  // namespace yqe_mcp_embed_core
