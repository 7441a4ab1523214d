// The normalizers (see normalizers.h). The ids must equal the reference's, so
// each one keeps its odd rules: the BERT normalizer drops control characters
// before white space becomes a space, pads CJK ideographs with spaces, and by
// default strips accents when it lowercases. The NFC/NFKC/NFD/NFKD forms, and
// the BERT accent stripping that decomposes first, go through utf8proc and so
// follow its Unicode version: characters assigned in a newer version than
// its may compose differently from the reference.
#include "normalizers.h"

#include "base/utf8.h"
#include "patterns.h"
#include "tokenizer_config.h"
#include "unicode.h"

namespace yqe_mcp_embed_core::tokenizer {
namespace {

// Rebuilds a text one code point at a time. The loop has no increment of its own:
// decode_or_replace moves i forward through its reference. The callback gets the output string
// rather than returning a character, so it can append nothing, one character or several.
template <typename F>
std::string map_chars(std::string_view s, F&& f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) f(out, base::utf8::decode_or_replace(s, i));
  return out;
}

std::string lowercase(std::string_view s) {
  return map_chars(s, [](std::string& o, char32_t c) { unicode::append_lower(o, c); });
}

// Decomposing first is what exposes the accents: U+00E9 becomes "e" plus U+0301, and the mark is
// then dropped. The result is not composed again, so whatever else NFD split stays split.
std::expected<std::string, std::string> nfd_strip_accents(std::string_view s) {
  auto d = unicode::normalize(s, unicode::Form::NFD);
  if (!d) return std::unexpected(std::string("NFD normalisation failed"));
  return map_chars(*d, [](std::string& o, char32_t c) {
    if (!unicode::is_nonspacing_mark(c)) unicode::append(o, c);
  });
}

// The steps run in a fixed order, each on the output of the one before: clean, pad, strip accents,
// lowercase. The flags are set by parse_normalizer before use, and apply only reads them.
class BertNormalizer final : public Normalizer {
 public:
  bool clean_text = true, handle_chinese_chars = true, strip_accents = true, lowercase_ = true;
  std::expected<std::string, std::string> apply(std::string s) const override {
    if (clean_text)
      s = map_chars(s, [](std::string& o, char32_t c) {
        // Removal is tested first, so a character that both tests accept disappears instead of
        // becoming a space.
        if (unicode::is_removed_by_clean(c)) return;
        unicode::append(o, unicode::is_whitespace(c) ? U' ' : c);
      });
    if (handle_chinese_chars)
      s = map_chars(s, [](std::string& o, char32_t c) {
        // Each ideograph gets its own pair of spaces, so two neighbours end up with two spaces
        // between them; nothing here merges them.
        bool pad = unicode::is_chinese(c);
        if (pad) o += ' ';
        unicode::append(o, c);
        if (pad) o += ' ';
      });
    if (strip_accents) {
      auto r = nfd_strip_accents(s);
      if (!r) return r;
      s = std::move(*r);
    }
    if (lowercase_) s = lowercase(s);
    return s;
  }
};

class LowercaseNormalizer final : public Normalizer {
 public:
  std::expected<std::string, std::string> apply(std::string s) const override { return lowercase(s); }
};

// One class serves all four Unicode forms; the form is fixed at construction, and a failed
// normalisation is returned as an error instead of passing the text through.
class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(unicode::Form f) : form(f) {}
  unicode::Form form;
  std::expected<std::string, std::string> apply(std::string s) const override {
    auto r = unicode::normalize(s, form);
    if (!r) return std::unexpected(std::string("Unicode normalisation failed"));
    return std::move(*r);
  }
};

// Unlike the BERT accent stripping, this does not decompose first: a precomposed U+00E9 stays as
// it is, and only marks that are separate code points are removed. To strip such letters too, an
// NFD or NFKD step has to come earlier in a sequence.
class StripAccentsNormalizer final : public Normalizer {
 public:
  std::expected<std::string, std::string> apply(std::string s) const override {
    return map_chars(s, [](std::string& o, char32_t c) {
      if (!unicode::is_combining_mark(c)) unicode::append(o, c);
    });
  }
};

class StripNormalizer final : public Normalizer {
 public:
  bool left = true, right = true;
  std::expected<std::string, std::string> apply(std::string s) const override {
    const std::size_t b = left ? unicode::leading_whitespace(s) : 0;
    // The trailing count looks only at what is left after b. For a text of three spaces b is 3,
    // the rest is empty and e is 3, so the result is empty; counting over the whole text would
    // take the same spaces twice and put e below b.
    const std::size_t e = s.size() - (right ? unicode::trailing_whitespace(std::string_view(s).substr(b)) : 0);
    return s.substr(b, e - b);
  }
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(Pattern p, std::string c) : pattern(std::move(p)), content(std::move(c)) {}
  Pattern pattern;
  std::string content;
  std::expected<std::string, std::string> apply(std::string s) const override {
    std::string out;
    // The spans include the stretches between matches, which are copied unchanged, while each
    // match is replaced by the content taken literally. Both branches are views into strings that
    // outlive the loop, so no temporary is built per span.
    for (auto& span : find_matches(pattern, s))
      out += span.is_match ? std::string_view(content) : std::string_view(s).substr(span.start, span.end - span.start);
    return out;
  }
};

class PrependNormalizer final : public Normalizer {
 public:
  std::string prepend;
  std::expected<std::string, std::string> apply(std::string s) const override {
    // An empty text stays empty, so the prefix never appears on its own.
    return s.empty() ? s : prepend + s;
  }
};

// Feeds each step the previous step's output, so the order of steps matters. The first failure
// ends the run and is returned as it is; with no steps the text comes back unchanged.
class SequenceNormalizer final : public Normalizer {
 public:
  std::vector<NormalizerPtr> steps;
  std::expected<std::string, std::string> apply(std::string s) const override {
    for (auto& n : steps) {
      auto r = n->apply(std::move(s));
      if (!r) return r;
      s = std::move(*r);
    }
    return s;
  }
};

}  // namespace

// Builds the normalizer named by the type of the JSON object and checks every option before it is
// used, so a bad value gives an error text and no half-configured object. The type name is added
// to the location passed to the option readers.
std::expected<NormalizerPtr, std::string> parse_normalizer(const json& j) {
  const std::string where = "normalizer";
  auto type = get_type(j, where);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  const std::string w = where + " " + t;
  if (t == "BertNormalizer") {
    auto n = std::make_unique<BertNormalizer>();
    auto clean = get_bool(j, "clean_text", true, w);
    auto chinese = get_bool(j, "handle_chinese_chars", true, w);
    auto lower = get_bool(j, "lowercase", true, w);
    if (!clean) return std::unexpected(clean.error());
    if (!chinese) return std::unexpected(chinese.error());
    if (!lower) return std::unexpected(lower.error());
    // Read after lowercase has been checked, because its value is the default here: with lowercase
    // false and no strip_accents, accents are kept, while an explicit strip_accents wins either
    // way.
    auto strip = get_bool(j, "strip_accents", *lower, w);  // null follows lowercase
    if (!strip) return std::unexpected(strip.error());
    n->clean_text = *clean, n->handle_chinese_chars = *chinese, n->lowercase_ = *lower, n->strip_accents = *strip;
    return n;
  }
  if (t == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (t == "NFC") return std::make_unique<FormNormalizer>(unicode::Form::NFC);
  if (t == "NFD") return std::make_unique<FormNormalizer>(unicode::Form::NFD);
  if (t == "NFKC") return std::make_unique<FormNormalizer>(unicode::Form::NFKC);
  if (t == "NFKD") return std::make_unique<FormNormalizer>(unicode::Form::NFKD);
  if (t == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (t == "Strip") {
    auto n = std::make_unique<StripNormalizer>();
    auto l = get_bool(j, "strip_left", true, w);
    auto r = get_bool(j, "strip_right", true, w);
    if (!l) return std::unexpected(l.error());
    if (!r) return std::unexpected(r.error());
    n->left = *l, n->right = *r;
    return n;
  }
  if (t == "Replace") {
    // The pattern and content are both parsed before construction, as the constructor takes them
    // ready-made.
    auto p = parse_pattern(j, w);
    if (!p) return std::unexpected(p.error());
    auto c = get_string(j, "content", w);
    if (!c) return std::unexpected(c.error());
    return std::make_unique<ReplaceNormalizer>(std::move(*p), std::move(*c));
  }
  if (t == "Prepend") {
    auto n = std::make_unique<PrependNormalizer>();
    auto p = get_string(j, "prepend", w);
    if (!p) return std::unexpected(p.error());
    n->prepend = std::move(*p);
    return n;
  }
  if (t == "Sequence") {
    // Calls this function again for each entry, so sequences can nest, and one bad entry fails the
    // whole sequence.
    auto steps = parse_list<NormalizerPtr>(j, "normalizers", w, &parse_normalizer);
    if (!steps) return std::unexpected(steps.error());
    auto n = std::make_unique<SequenceNormalizer>();
    n->steps = std::move(*steps);
    return n;
  }
  // An unknown type is an error, since skipping the step would silently change the resulting ids.
  return std::unexpected("unsupported normalizer type \"" + t + "\"");
}

}  // namespace yqe_mcp_embed_core::tokenizer
