// Truncation, the post-processor's template and padding (see
// post_processing.h): reading their sections and applying them to an
// encoding.
#include "post_processing.h"

#include "tokenizer_config.h"

namespace yqe_mcp_embed_core::tokenizer {

// Turns the post-processing sections of the tokenizer's JSON into plain structs and applies them
// to one encoding. The parsers check types and names up front and return an error text, so the
// apply functions work on settings already read. Truncation comes first and cuts ids and tokens
// only, then the template builds a new encoding with type ids, and padding extends all four lists
// last. Throughout, ids, tokens and type ids must keep equal lengths, since an entry is matched to
// the others by its position.
std::expected<std::vector<TemplatePiece>, std::string> parse_post_processor(const json& j) {
  const std::string where = "post_processor";
  auto type = get_type(j, where);
  if (!type) return std::unexpected(type.error());
  const std::string w = where + " " + *type;
  std::vector<TemplatePiece> pieces;
  if (*type == "BertProcessing") {
    // Turns a [token, id] pair into a piece with one id and one token, the same form that
    // TemplateProcessing yields, so apply_template needs no case for BERT.
    auto special = [&](const char* key) -> std::expected<TemplatePiece, std::string> {
      auto f = field(j, key, w);
      if (!f) return std::unexpected(f.error());
      const json& v = **f;
      if (!v.is_array() || v.size() != 2 || !v[0].is_string())
        return std::unexpected(w + ": \"" + key + "\" is not a [token, id] pair");
      auto id = get_id(v[1], w + " " + key + " id");
      if (!id) return std::unexpected(id.error());
      return TemplatePiece{false, {*id}, {v[0].get<std::string>()}, 0};
    };
    auto cls = special("cls");
    if (!cls) return std::unexpected(cls.error());
    auto sep = special("sep");
    if (!sep) return std::unexpected(sep.error());
    // Type id 0 throughout. With special tokens on, a text of 3 tokens comes out as 5: cls, the 3
    // tokens, sep.
    pieces = {*cls, TemplatePiece{true, {}, {}, 0}, *sep};
    return pieces;
  }
  if (*type != "TemplateProcessing") return std::unexpected("unsupported post_processor type \"" + *type + "\"");
  auto single = field(j, "single", w);
  if (!single) return std::unexpected(single.error());
  auto specials = field(j, "special_tokens", w);
  if (!specials) return std::unexpected(specials.error());
  if (!(*single)->is_array() || !(*specials)->is_object())
    return std::unexpected(w + ": malformed \"single\" or \"special_tokens\"");
  for (auto& p : **single) {
    // A piece is an object whose single key is its kind, as in {"SpecialToken": {"id": "[CLS]",
    // "type_id": 0}}.
    if (!p.is_object() || p.size() != 1) return std::unexpected(w + ": malformed template piece " + p.dump());
    const std::string kind = p.begin().key();
    const json& body = p.begin().value();
    if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
      return std::unexpected(w + ": malformed template piece " + p.dump());
    // Stays 0 when the piece names no type id.
    uint32_t type_id = 0;
    if (body.contains("type_id")) {
      auto t = get_id(body["type_id"], w + " type_id");
      if (!t) return std::unexpected(t.error());
      type_id = *t;
    }
    std::string id = body["id"].get<std::string>();
    if (kind == "Sequence") {
      // There is one input sequence here, so a piece that asks for another has nothing to stand
      // for.
      if (id != "A") return std::unexpected(w + ": the single template may only use sequence A");
      pieces.push_back({true, {}, {}, type_id});
    } else if (kind == "SpecialToken") {
      // The piece's id is a name, not a number: it is the key into special_tokens, whose entry may
      // expand to several tokens.
      auto s = (*specials)->find(id);
      if (s == (*specials)->end()) return std::unexpected(w + ": missing special token \"" + id + "\"");
      TemplatePiece piece{false, {}, {}, type_id};
      // The sizes must agree because apply_template counts type ids by the number of ids; a
      // differing token list would put the lists out of step.
      if (!s->is_object() || !s->contains("ids") || !s->contains("tokens") || !(*s)["ids"].is_array() ||
          !(*s)["tokens"].is_array() || (*s)["ids"].size() != (*s)["tokens"].size())
        return std::unexpected(w + ": malformed special token \"" + id + "\"");
      for (auto& v : (*s)["ids"]) {
        auto n = get_id(v, w + " special token id");
        if (!n) return std::unexpected(n.error());
        piece.ids.push_back(*n);
      }
      for (auto& v : (*s)["tokens"]) {
        if (!v.is_string()) return std::unexpected(w + ": malformed special token \"" + id + "\"");
        piece.tokens.push_back(v.get<std::string>());
      }
      pieces.push_back(std::move(piece));
    } else {
      return std::unexpected(w + ": unknown template piece \"" + kind + "\"");
    }
  }
  return pieces;
}

// Null means no truncation. Only max_length is required; the other keys keep the defaults of
// Truncation when absent, while a value that is present but unknown is an error.
std::expected<std::optional<Truncation>, std::string> parse_truncation(const json& j) {
  if (j.is_null()) return std::nullopt;
  const std::string w = "truncation";
  if (!j.is_object()) return std::unexpected(w + " is not an object");
  Truncation t;
  auto ml = field(j, "max_length", w);
  if (!ml) return std::unexpected(ml.error());
  auto m = get_uint(**ml, w + " max_length");
  if (!m) return std::unexpected(m.error());
  t.max_length = static_cast<std::size_t>(*m);
  if (auto it = j.find("stride"); it != j.end()) {
    auto s = get_uint(*it, w + " stride");
    if (!s) return std::unexpected(s.error());
    t.stride = static_cast<std::size_t>(*s);
  }
  if (auto it = j.find("strategy"); it != j.end()) {
    // A JSON value that is not a string compares unequal to every name and so ends in the error
    // below.
    if (*it == "LongestFirst") t.strategy = Truncation::Strategy::LongestFirst;
    else if (*it == "OnlyFirst") t.strategy = Truncation::Strategy::OnlyFirst;
    else if (*it == "OnlySecond") t.strategy = Truncation::Strategy::OnlySecond;
    else return std::unexpected(w + ": unknown strategy " + it->dump());
  }
  if (auto it = j.find("direction"); it != j.end()) {
    if (*it == "Right") t.direction = Truncation::Direction::Right;
    else if (*it == "Left") t.direction = Truncation::Direction::Left;
    else return std::unexpected(w + ": unknown direction " + it->dump());
  }
  return t;
}

// Null means no padding. A key that is absent keeps the default from Padding, so an empty object
// is valid and pads with "[PAD]" and id 0.
std::expected<std::optional<Padding>, std::string> parse_padding(const json& j) {
  if (j.is_null()) return std::nullopt;
  const std::string w = "padding";
  if (!j.is_object()) return std::unexpected(w + " is not an object");
  Padding p;
  auto strategy = j.find("strategy");
  // No length is stored for this case: apply_padding then starts from the encoding's own size, so
  // only pad_to_multiple_of can add anything.
  if (strategy == j.end() || *strategy == "BatchLongest") {
    p.fixed = false;
  } else if (strategy->is_object() && strategy->contains("Fixed")) {
    auto n = get_uint((*strategy)["Fixed"], w + " Fixed");
    if (!n) return std::unexpected(n.error());
    p.fixed = true;
    p.fixed_length = static_cast<std::size_t>(*n);
  } else {
    return std::unexpected(w + ": unknown strategy " + strategy->dump());
  }
  if (auto it = j.find("direction"); it != j.end()) {
    if (*it == "Left") p.left = true;
    else if (*it != "Right") return std::unexpected(w + ": unknown direction " + it->dump());
  }
  // Null counts as absent and leaves multiple at 0, which turns rounding off.
  if (auto it = j.find("pad_to_multiple_of"); it != j.end() && !it->is_null()) {
    auto n = get_uint(*it, w + " pad_to_multiple_of");
    if (!n) return std::unexpected(n.error());
    p.multiple = static_cast<std::size_t>(*n);
  }
  if (auto it = j.find("pad_id"); it != j.end()) {
    auto n = get_id(*it, w + " pad_id");
    if (!n) return std::unexpected(n.error());
    p.pad_id = *n;
  }
  if (auto it = j.find("pad_type_id"); it != j.end()) {
    auto n = get_id(*it, w + " pad_type_id");
    if (!n) return std::unexpected(n.error());
    p.pad_type_id = *n;
  }
  if (auto it = j.find("pad_token"); it != j.end()) {
    if (!it->is_string()) return std::unexpected(w + ": pad_token is not a string");
    p.pad_token = it->get<std::string>();
  }
  return p;
}

std::expected<void, std::string> apply_truncation(const Truncation& t, std::size_t reserved, Encoding& enc) {
  // Fails whatever the length of the text, even when nothing would have to be cut.
  if (t.strategy == Truncation::Strategy::OnlySecond)
    return std::unexpected(std::string("truncation strategy OnlySecond needs a second sequence"));
  // Room left for the text. With max_length 512 and 2 reserved tokens the limit is 510, so 600 ids
  // lose 90.
  std::size_t limit = t.max_length - reserved;
  if (enc.ids.size() > limit) {
    std::size_t cut = enc.ids.size() - limit;
    // Right keeps the first `limit` entries; Left drops the first `cut` and keeps the end of the
    // text. Type ids need no cut, as apply_template creates them afterwards.
    if (t.direction == Truncation::Direction::Right) {
      enc.ids.resize(limit);
      enc.tokens.resize(limit);
    } else {
      enc.ids.erase(enc.ids.begin(), enc.ids.begin() + static_cast<std::ptrdiff_t>(cut));
      enc.tokens.erase(enc.tokens.begin(), enc.tokens.begin() + static_cast<std::ptrdiff_t>(cut));
    }
  }
  return {};
}

Encoding apply_template(const std::vector<TemplatePiece>& single_template, Encoding enc, bool add_special_tokens) {
  Encoding out;
  // With no template the lists can be moved over whole, and add_special_tokens has no effect.
  if (single_template.empty()) {
    out.ids = std::move(enc.ids);
    out.tokens = std::move(enc.tokens);
    out.type_ids.assign(out.ids.size(), 0);
  } else {
    for (auto& p : single_template) {
      if (p.is_sequence) {
        // Copied, not moved: a template may name the sequence more than once, and each use must
        // find enc intact.
        out.ids.insert(out.ids.end(), enc.ids.begin(), enc.ids.end());
        out.tokens.insert(out.tokens.end(), enc.tokens.begin(), enc.tokens.end());
        out.type_ids.insert(out.type_ids.end(), enc.ids.size(), p.type_id);
      } else if (add_special_tokens) {
        out.ids.insert(out.ids.end(), p.ids.begin(), p.ids.end());
        out.tokens.insert(out.tokens.end(), p.tokens.begin(), p.tokens.end());
        out.type_ids.insert(out.type_ids.end(), p.ids.size(), p.type_id);
      }
    }
  }
  return out;
}

// The attention mask must already hold one entry per token when this runs: apply_template leaves
// it empty, and only the zeros for the padding are added here.
void apply_padding(const Padding& p, Encoding& out) {
  std::size_t target = p.fixed ? p.fixed_length : out.ids.size();
  // Rounds up to the next multiple: 13 ids with multiple 8 leave a remainder of 5, so the target
  // becomes 16 and 3 pads are added. A fixed length is rounded too.
  if (p.multiple > 0 && target % p.multiple != 0) target += p.multiple - target % p.multiple;
  // Padding never shortens; an encoding already longer than a fixed length stays as it is.
  if (target > out.ids.size()) {
    std::size_t n = target - out.ids.size();
    // Picks the insertion point separately for each list, so that all four are padded on the same
    // side.
    auto at = [&](auto& v) { return p.left ? v.begin() : v.end(); };
    out.ids.insert(at(out.ids), n, p.pad_id);
    out.type_ids.insert(at(out.type_ids), n, p.pad_type_id);
    out.attention_mask.insert(at(out.attention_mask), n, 0u);
    out.tokens.insert(at(out.tokens), n, p.pad_token);
  }
}

}  // namespace yqe_mcp_embed_core::tokenizer
