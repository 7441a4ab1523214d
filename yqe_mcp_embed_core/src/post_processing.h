// The stages after WordPiece: truncation, the post-processor's template
// (special tokens and type ids) and padding. Truncation counts the special
// tokens before they are added, so a truncated encoding with its special
// tokens is exactly max_length long, as in the reference. All of it is read
// once at load and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tokenizer.h"

namespace yqe_mcp_embed_core::tokenizer {

struct TemplatePiece {
  bool is_sequence;
  std::vector<uint32_t> ids;  // special token ids (empty for the sequence)
  std::vector<std::string> tokens;
  uint32_t type_id;
};

struct Padding {
  bool fixed = false;
  std::size_t fixed_length = 0;
  std::size_t multiple = 0;  // 0: none
  bool left = false;
  uint32_t pad_id = 0, pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

// The "post_processor" section as the template of a single sequence.
std::expected<std::vector<TemplatePiece>, std::string> parse_post_processor(const nlohmann::json& j);
// The "truncation" and "padding" sections; null gives nullopt.
std::expected<std::optional<Truncation>, std::string> parse_truncation(const nlohmann::json& j);
std::expected<std::optional<Padding>, std::string> parse_padding(const nlohmann::json& j);

// Cuts enc's tokens to t.max_length less the `reserved` special tokens.
std::expected<void, std::string> apply_truncation(const Truncation& t, std::size_t reserved, Encoding& enc);
// The sequence in its template; special tokens only when `add_special_tokens`.
// No template: the sequence alone, type id 0. Leaves the attention mask empty.
Encoding apply_template(const std::vector<TemplatePiece>& single_template, Encoding enc, bool add_special_tokens);
void apply_padding(const Padding& p, Encoding& out);

}  // namespace yqe_mcp_embed_core::tokenizer
