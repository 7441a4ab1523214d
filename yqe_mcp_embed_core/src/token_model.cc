// WordPiece: reading the model section and the greedy longest-prefix cut of
// one word (see token_model.h).
#include "token_model.h"

#include "tokenizer_config.h"
#include "unicode.h"

namespace yqe_mcp_embed_core::tokenizer {

// Stops at the first error. The unknown token, prefix and length limit are optional and keep the
// defaults of WordPiece when absent, but a null for either string is an error. Whether the unknown
// token is in the vocabulary is not checked here; encode_word() reports that when it first needs
// it.
std::expected<WordPiece, std::string> parse_model(const json& model) {
  WordPiece m;
  if (!model.is_object()) return std::unexpected(std::string("tokenizer.json has no model"));
  auto model_type = get_string(model, "type", "model");
  if (!model_type) return std::unexpected(model_type.error());
  if (*model_type != "WordPiece") return std::unexpected("unsupported model type \"" + *model_type + "\"");
  auto vocab = field(model, "vocab", "model WordPiece");
  if (!vocab) return std::unexpected(vocab.error());
  if (!(*vocab)->is_object()) return std::unexpected(std::string("model WordPiece: \"vocab\" is not an object"));
  m.vocab.reserve((*vocab)->size());
  for (auto& [token, id] : (*vocab)->items()) {
    auto n = get_id(id, "model WordPiece vocab id of " + token);
    if (!n) return std::unexpected(n.error());
    m.vocab.emplace(token, *n);
  }
  if (auto it = model.find("unk_token"); it != model.end()) {
    if (!it->is_string()) return std::unexpected(std::string("model WordPiece: \"unk_token\" is not a string"));
    m.unk_token = it->get<std::string>();
  }
  if (auto it = model.find("continuing_subword_prefix"); it != model.end()) {
    if (!it->is_string())
      return std::unexpected(std::string("model WordPiece: \"continuing_subword_prefix\" is not a string"));
    m.continuing_prefix = it->get<std::string>();
  }
  if (auto it = model.find("max_input_chars_per_word"); it != model.end()) {
    auto n = get_uint(*it, "model WordPiece max_input_chars_per_word");
    if (!n) return std::unexpected(n.error());
    m.max_input_chars_per_word = static_cast<std::size_t>(*n);
  }
  return m;
}

// Tries the longest remaining part first and shortens it until an entry matches, then goes on from
// there. With entries "em", "##bed" and "##s", "embeds" gives exactly those three. An empty word
// appends nothing.
std::expected<void, std::string> WordPiece::encode_word(std::string_view word, Encoding& enc) const {
  auto unk = [&]() -> std::expected<void, std::string> {
    auto it = vocab.find(unk_token);
    if (it == vocab.end())
      return std::unexpected("WordPiece unknown token " + unk_token + " is not in the vocabulary");
    enc.ids.push_back(it->second);
    enc.tokens.push_back(unk_token);
    return {};
  };
  // The limit counts characters, not bytes, and a word exactly at the limit is still cut.
  if (unicode::count_chars(word) > max_input_chars_per_word) return unk();
  // Remembers where this word begins, so a failure part-way removes its own pieces but not those
  // of earlier words.
  std::size_t first = enc.ids.size();
  std::string probe;
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t end = word.size();
    bool found = false;
    while (start < end) {
      probe.clear();
      if (start > 0) probe = continuing_prefix;
      probe.append(word.substr(start, end - start));
      if (auto it = vocab.find(probe); it != vocab.end()) {
        enc.ids.push_back(it->second);
        enc.tokens.push_back(probe);
        found = true;
        break;
      }
      // Steps back one whole character: in "aé", end goes from 3 to 2, a continuation byte, and
      // then to 1, so no probe ends inside a sequence.
      --end;
      while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
    }
    if (!found) {
      enc.ids.resize(first);
      enc.tokens.resize(first);
      return unk();
    }
    start = end;
  }
  return {};
}

}  // namespace yqe_mcp_embed_core::tokenizer
