// Added tokens (see added_tokens.h): reading the list and the leftmost-longest
// match with the reference's single_word, lstrip and rstrip rules.
#include "added_tokens.h"

#include <algorithm>

#include "base/utf8.h"
#include "normalizers.h"
#include "tokenizer_config.h"
#include "unicode.h"

namespace yqe_mcp_embed_core::tokenizer {
namespace {

// Word and space boundaries next to a match, decided by whole code points.
bool ends_with_word(std::string_view s) {
  // `s` must not be empty, or `size() - 1` wraps; split() tests `start == 0` before calling. The
  // loop steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last code
  // point.
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return unicode::is_alphanumeric(base::utf8::decode_or_replace(s, start));
}
bool starts_with_word(std::string_view s) {
  std::size_t i = 0;
  return unicode::is_alphanumeric(base::utf8::decode_or_replace(s, i));
}

}  // namespace

// Appends pieces to `out` in text order: plain stretches carry no id, matches carry their token's
// id. Bytes between `emitted` and `pos` are scanned but not yet output, so a later match or the
// tail flushes them.
void AddedMatcher::split(std::string_view text, Pieces& out) const {
  if (text.empty() || tokens_.empty()) {
    // Even an empty text gives one piece here, while the loop below never emits an empty plain
    // piece.
    out.emplace_back(std::string(text), std::nullopt);
    return;
  }
  std::size_t emitted = 0;  // end of what is already emitted
  std::size_t pos = 0;
  while (pos < text.size()) {
    const AddedToken* best = nullptr;
    auto it = by_first_byte_.find(static_cast<unsigned char>(text[pos]));
    if (it != by_first_byte_.end())
      for (std::size_t k : it->second) {
        const auto& t = tokens_[k];
        // The strict `>` keeps the earlier candidate when two have equal length.
        if (text.substr(pos).starts_with(t.content) && (best == nullptr || t.content.size() > best->content.size()))
          best = &t;
      }
    if (best == nullptr) {
      ++pos;
      continue;
    }
    std::size_t start = pos, stop = pos + best->content.size();
    pos = stop;
    if (best->single_word) {
      bool start_ok = start == 0 || !ends_with_word(text.substr(0, start));
      bool stop_ok = stop == text.size() || !starts_with_word(text.substr(stop));
      // `pos` is already past the rejected match, so no shorter token is tried at this place; its
      // bytes stay pending as plain text.
      if (!start_ok || !stop_ok) continue;
    }
    // Clamped to `emitted`, since a previous rstrip may already have taken these spaces. With "a
    // <m>" and nothing emitted, start drops from 3 to 1 and the plain piece is "a".
    if (best->lstrip) start = std::max(emitted, start - unicode::trailing_whitespace(text.substr(0, start)));
    if (best->rstrip) stop += unicode::leading_whitespace(text.substr(stop));
    if (emitted < start) out.emplace_back(std::string(text.substr(emitted, start - emitted)), std::nullopt);
    out.emplace_back(std::string(text.substr(start, stop - start)), best->id);
    emitted = stop;
    // rstrip can move `stop` beyond the content's end, and the scan must not re-enter emitted
    // bytes.
    pos = std::max(pos, stop);
  }
  if (emitted < text.size()) out.emplace_back(std::string(text.substr(emitted)), std::nullopt);
}

std::expected<AddedTokens, std::string> parse_added_tokens(const json& added, const Normalizer* normalizer) {
  AddedTokens out;
  if (!added.is_array()) return std::unexpected(std::string("\"added_tokens\" is not a list"));
  for (auto& t : added) {
    const std::string w = "added token";
    if (!t.is_object()) return std::unexpected(w + " is not an object");
    auto content = get_string(t, "content", w);
    if (!content) return std::unexpected(content.error());
    auto idf = field(t, "id", w);
    if (!idf) return std::unexpected(idf.error());
    auto id = get_id(**idf, w + " id");
    if (!id) return std::unexpected(id.error());
    auto special = get_bool(t, "special", false, w);
    auto single_word = get_bool(t, "single_word", false, w);
    auto lstrip = get_bool(t, "lstrip", false, w);
    auto rstrip = get_bool(t, "rstrip", false, w);
    if (!special || !single_word || !lstrip || !rstrip)
      return std::unexpected(w + " " + *content + ": malformed flags");
    // Without the key, special tokens default to raw matching and others to normalised matching.
    auto normalized = get_bool(t, "normalized", !*special, w);
    if (!normalized) return std::unexpected(normalized.error());
    // Recorded before normalisation, so `vocab` keeps the spelling of the list even when the
    // matcher gets a changed content.
    out.vocab.emplace(*content, *id);
    AddedToken tok{*content, *id, *single_word, *lstrip, *rstrip};
    if (*normalized) {
      if (normalizer) {
        auto n = normalizer->apply(tok.content);
        if (!n) return std::unexpected(n.error());
        tok.content = std::move(*n);
      }
      out.normalized.add(std::move(tok));
    } else {
      out.raw.add(std::move(tok));
    }
  }
  return out;
}

}  // namespace yqe_mcp_embed_core::tokenizer
