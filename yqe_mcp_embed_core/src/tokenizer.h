// Tokenizer: reads a `tokenizer.json` (the published JSON format) and turns a
// text into token ids, token type ids and an attention mask.
//
// Supported components: normalizers BertNormalizer, Lowercase, NFC/NFD/NFKC/
// NFKD, StripAccents, Strip, Replace, Prepend, Sequence; pre-tokenizers
// BertPreTokenizer, Whitespace, WhitespaceSplit, Punctuation, Digits, Split,
// Sequence; model WordPiece; post-processors TemplateProcessing,
// BertProcessing; truncation and padding. Any other component type is an
// error at load, never skipped. Patterns ("Regex") go through Oniguruma.
//
// A loaded Tokenizer is immutable apart from set_truncation; encode() is
// const and may run on many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yqe_mcp_embed_core/error.h"

namespace yqe_mcp_embed_core {

struct Encoding {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> type_ids;
  std::vector<uint32_t> attention_mask;  // 1 for real tokens, 0 for padding
  std::vector<std::string> tokens;       // token strings, for diagnostics
};

struct Truncation {
  enum class Strategy { LongestFirst, OnlyFirst, OnlySecond };
  enum class Direction { Right, Left };
  std::size_t max_length = 512;
  std::size_t stride = 0;
  Strategy strategy = Strategy::LongestFirst;
  Direction direction = Direction::Right;
};

class Tokenizer {
 public:
  // Errors are EmbedError::Tokenizer.
  static std::expected<Tokenizer, EmbedError> from_file(const std::filesystem::path& path);
  static std::expected<Tokenizer, EmbedError> from_json(std::string_view json);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Replaces the truncation tokenizer.json configured (nullopt: none). Fails
  // when max_length cannot hold the special tokens the post-processor adds
  // plus the stride.
  std::expected<void, EmbedError> set_truncation(const std::optional<Truncation>& truncation);

  // One sequence; `add_special_tokens` applies the post-processor's template.
  // Truncation and padding as configured.
  std::expected<Encoding, EmbedError> encode(std::string_view text, bool add_special_tokens) const;

  // Number of special tokens the post-processor adds to a single sequence.
  std::size_t num_special_tokens() const;
  std::size_t vocab_size() const;
  std::optional<uint32_t> token_to_id(std::string_view token) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace yqe_mcp_embed_core
