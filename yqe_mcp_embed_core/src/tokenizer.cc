#include "yqe_mcp_embed_core/tokenizer.h"

namespace yqe_mcp_embed_core {

struct Tokenizer::Impl {};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::expected<Tokenizer, EmbedError> Tokenizer::from_file(const std::filesystem::path&) {
  return std::unexpected(EmbedError::tokenizer("not implemented yet"));
}
std::expected<Tokenizer, EmbedError> Tokenizer::from_json(std::string_view) {
  return std::unexpected(EmbedError::tokenizer("not implemented yet"));
}
std::expected<void, EmbedError> Tokenizer::set_truncation(const std::optional<Truncation>&) {
  return {};
}
std::expected<Encoding, EmbedError> Tokenizer::encode(std::string_view, bool) const {
  return std::unexpected(EmbedError::tokenizer("not implemented yet"));
}
std::size_t Tokenizer::num_special_tokens() const { return 0; }
std::size_t Tokenizer::vocab_size() const { return 0; }
std::optional<uint32_t> Tokenizer::token_to_id(std::string_view) const { return std::nullopt; }

}  // namespace yqe_mcp_embed_core
