// The normalizer stage: rewrites a text before it is split into words (BERT
// cleaning and lowercasing, Unicode forms, accent stripping, Strip, Replace,
// Prepend, Sequence). It runs on every piece of the input that no raw added
// token matched, and once at load on the content of each normalized added
// token. A normalizer is immutable once read, so apply() may run on many
// threads at once.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace yqe_mcp_embed_core::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::expected<std::string, std::string> apply(std::string s) const = 0;
};
using NormalizerPtr = std::unique_ptr<Normalizer>;

// The "normalizer" section; an unknown type is an error, never skipped.
std::expected<NormalizerPtr, std::string> parse_normalizer(const nlohmann::json& j);

}  // namespace yqe_mcp_embed_core::tokenizer
