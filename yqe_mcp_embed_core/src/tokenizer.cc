// The encoding pipeline of a loaded tokenizer, one stage after another:
//
//   added tokens on the raw text -> normalizer -> added tokens on the
//   normalized text -> pre-tokenizer -> WordPiece -> truncation ->
//   post-processor (special tokens) -> padding
//
// The ids must equal those of the reference tokenizer package for the same
// file, so each stage reproduces its rules, the odd ones included; each
// stage's file says which (added_tokens, normalizers, pre_tokenizers,
// token_model, post_processing). Character classes come from
// unicode_tables.inc for the same reason. Reading tokenizer.json is
// tokenizer_config.cc.
#include "tokenizer.h"

#include "base/utf8.h"
#include "tokenizer_pipeline.h"
#include "unicode.h"

namespace yqe_mcp_embed_core {

using tokenizer::fail;

std::expected<void, EmbedError> Tokenizer::Impl::check_truncation(const std::optional<Truncation>& t) const {
  if (!t) return {};
  std::size_t special = num_special();
  if (t->max_length < special || t->max_length - special < t->stride)
    return fail("truncation max length " + std::to_string(t->max_length) + " leaves no room for the " +
                std::to_string(special) + " special tokens and stride " + std::to_string(t->stride));
  return {};
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::expected<void, EmbedError> Tokenizer::set_truncation(const std::optional<Truncation>& truncation) {
  if (auto ok = impl_->check_truncation(truncation); !ok) return ok;
  impl_->truncation = truncation;
  return {};
}

std::expected<Encoding, EmbedError> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  const Impl& m = *impl_;
  if (!base::utf8::valid(text)) return fail("input is not valid UTF-8");

  // Added tokens: those matched on the raw text, then those matched on the
  // normalized rest.
  tokenizer::Pieces raw, pieces;
  m.added.raw.split(text, raw);
  for (auto& [piece, id] : raw) {
    if (id) {
      pieces.emplace_back(std::move(piece), id);
      continue;
    }
    std::string normalized = std::move(piece);
    if (m.normalizer) {
      auto n = m.normalizer->apply(std::move(normalized));
      if (!n) return fail(n.error());
      normalized = std::move(*n);
    }
    m.added.normalized.split(normalized, pieces);
  }

  Encoding enc;
  for (auto& [piece, id] : pieces) {
    if (id) {
      enc.ids.push_back(*id);
      enc.tokens.push_back(piece);
      continue;
    }
    std::vector<std::string> words;
    if (!piece.empty()) words.push_back(std::move(piece));
    if (m.pre_tokenizer) m.pre_tokenizer->apply(words);
    for (auto& w : words)
      if (auto ok = m.model.encode_word(w, enc); !ok) return fail(ok.error());
  }

  if (m.truncation)
    if (auto ok = tokenizer::apply_truncation(*m.truncation, add_special_tokens ? m.num_special() : 0, enc); !ok)
      return fail(ok.error());
  Encoding out = tokenizer::apply_template(m.single_template, std::move(enc), add_special_tokens);
  out.attention_mask.assign(out.ids.size(), 1);
  if (m.padding) tokenizer::apply_padding(*m.padding, out);
  return out;
}

std::size_t Tokenizer::num_special_tokens() const { return impl_->num_special(); }

std::size_t Tokenizer::vocab_size() const {
  std::size_t n = impl_->model.vocab.size();
  for (auto& [token, id] : impl_->added.vocab)
    if (!impl_->model.vocab.contains(token)) ++n;
  return n;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = impl_->added.vocab.find(token); it != impl_->added.vocab.end()) return it->second;
  if (auto it = impl_->model.vocab.find(token); it != impl_->model.vocab.end()) return it->second;
  return std::nullopt;
}

}  // namespace yqe_mcp_embed_core
