// Reader of `tokenizer.json` and the encoding pipeline it describes:
//
//   added tokens on the raw text -> normalizer -> added tokens on the
//   normalized text -> pre-tokenizer -> WordPiece -> truncation ->
//   post-processor (special tokens) -> padding
//
// The ids must equal those of the reference tokenizer package for the same
// file, so each step reproduces its rules, including the odd ones: control
// characters are dropped before white space becomes a space, splits that come
// out empty vanish, a word longer than max_input_chars_per_word is one unknown
// token, and truncation leaves room for the special tokens before they are
// added. Character classes come from unicode_tables.inc for the same reason.
// Two steps rest on system libraries instead: Regex patterns (Oniguruma) and
// the NFC/NFKC/NFD/NFKD normalizers (utf8proc) follow those libraries'
// Unicode version, so characters assigned in a newer version than theirs
// may split or compose differently from the reference (the BERT
// normalizer's accent stripping decomposes through utf8proc as well).
//
// Every component type the file may name is either built here or refused at
// load: skipping a normalizer or pre-tokenizer would silently change ids.
#include "yqe_mcp_embed_core/tokenizer.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>
#include <variant>

#include "regex.h"
#include "unicode.h"

namespace yqe_mcp_embed_core {
namespace {

using nlohmann::json;

std::unexpected<EmbedError> fail(std::string message) {
  return std::unexpected(EmbedError::tokenizer(std::move(message)));
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

// ---- JSON field access with readable errors ----

std::expected<const json*, std::string> field(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(where + ": missing \"" + key + "\"");
  return &*it;
}

std::expected<bool, std::string> get_bool(const json& obj, const char* key, bool fallback,
                                          const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return std::unexpected(where + ": \"" + key + "\" is not a boolean");
  return it->get<bool>();
}

std::expected<std::string, std::string> get_string(const json& obj, const char* key, const std::string& where) {
  auto f = field(obj, key, where);
  if (!f) return std::unexpected(f.error());
  if (!(*f)->is_string()) return std::unexpected(where + ": \"" + key + "\" is not a string");
  return (*f)->get<std::string>();
}

std::expected<uint64_t, std::string> get_uint(const json& v, const std::string& what) {
  if (!v.is_number_unsigned()) return std::unexpected(what + " is not a non-negative integer");
  return v.get<uint64_t>();
}

std::expected<uint32_t, std::string> get_id(const json& v, const std::string& what) {
  auto n = get_uint(v, what);
  if (!n) return std::unexpected(n.error());
  if (*n > UINT32_MAX) return std::unexpected(what + " is out of range");
  return static_cast<uint32_t>(*n);
}

// The components of a Sequence, each parsed by `parse`.
template <typename Ptr>
std::expected<std::vector<Ptr>, std::string> parse_list(const json& obj, const char* key, const std::string& where,
                                                        std::expected<Ptr, std::string> (*parse)(const json&)) {
  auto list = field(obj, key, where);
  if (!list) return std::unexpected(list.error());
  if (!(*list)->is_array()) return std::unexpected(where + ": \"" + key + "\" is not a list");
  std::vector<Ptr> out;
  for (auto& sub : **list) {
    auto s = parse(sub);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// ---- splitting ----

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

std::expected<Behavior, std::string> parse_behavior(const json& obj, Behavior fallback, const std::string& where) {
  auto it = obj.find("behavior");
  if (it == obj.end() || it->is_null()) return fallback;
  static const std::pair<const char*, Behavior> names[] = {
      {"Removed", Behavior::Removed},
      {"Isolated", Behavior::Isolated},
      {"MergedWithPrevious", Behavior::MergedWithPrevious},
      {"MergedWithNext", Behavior::MergedWithNext},
      {"Contiguous", Behavior::Contiguous}};
  if (it->is_string())
    for (auto& [name, b] : names)
      if (*it == name) return b;
  return std::unexpected(where + ": unknown split behavior " + it->dump());
}

struct Span {
  std::size_t start;
  std::size_t end;
  bool is_match;
};

// A pattern is a literal string, a regex or a character class.
using CharClass = bool (*)(char32_t);
using Pattern = std::variant<std::string, Regex, CharClass>;

std::expected<Pattern, std::string> parse_pattern(const json& obj, const std::string& where) {
  auto p = field(obj, "pattern", where);
  if (!p) return std::unexpected(p.error());
  const json& pat = **p;
  if (pat.is_object() && pat.size() == 1) {
    if (auto it = pat.find("String"); it != pat.end() && it->is_string()) return Pattern(it->get<std::string>());
    if (auto it = pat.find("Regex"); it != pat.end() && it->is_string()) {
      auto re = Regex::compile(it->get<std::string>());
      if (!re) return std::unexpected(where + ": " + re.error());
      return Pattern(std::move(*re));
    }
  }
  return std::unexpected(where + ": unsupported pattern " + pat.dump());
}

// Cuts `text` into matched and unmatched spans covering all of it; an empty
// text is one unmatched span.
std::vector<Span> find_matches(const Pattern& pattern, std::string_view text) {
  std::vector<Span> out;
  if (text.empty()) return {{0, 0, false}};
  std::size_t prev = 0;
  auto add_match = [&](std::size_t s, std::size_t e) {
    if (prev != s) out.push_back({prev, s, false});
    out.push_back({s, e, true});
    prev = e;
  };
  if (auto* lit = std::get_if<std::string>(&pattern)) {
    if (lit->empty()) return {{0, text.size(), false}};
    for (std::size_t pos = text.find(*lit); pos != std::string_view::npos; pos = text.find(*lit, pos))
      add_match(pos, pos + lit->size()), pos += lit->size();
  } else if (auto* re = std::get_if<Regex>(&pattern)) {
    for (auto [s, e] : re->find_all(text)) add_match(s, e);
  } else {
    auto cls = std::get<CharClass>(pattern);
    for (std::size_t i = 0; i < text.size();) {
      std::size_t start = i;
      char32_t c = unicode::next(text, i);
      if (cls(c)) add_match(start, i);
    }
  }
  if (prev != text.size()) out.push_back({prev, text.size(), false});
  return out;
}

// Applies a split behavior, then keeps the non-empty pieces.
void split_into(std::string_view text, std::vector<Span> spans, Behavior behavior,
                std::vector<std::string>& out) {
  std::vector<Span> merged;
  bool previous_match = false;
  switch (behavior) {
    case Behavior::Removed:
      for (auto& s : spans)
        if (!s.is_match) merged.push_back(s);
      break;
    case Behavior::Isolated:
      merged = std::move(spans);
      break;
    case Behavior::MergedWithPrevious:
      for (auto& s : spans) {
        if (s.is_match && !previous_match && !merged.empty()) merged.back().end = s.end;
        else merged.push_back(s);
        previous_match = s.is_match;
      }
      break;
    case Behavior::MergedWithNext:
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->is_match && !previous_match && !merged.empty()) merged.back().start = it->start;
        else merged.push_back(*it);
        previous_match = it->is_match;
      }
      std::reverse(merged.begin(), merged.end());
      break;
    case Behavior::Contiguous:
      for (auto& s : spans) {
        if (s.is_match == previous_match && !merged.empty()) merged.back().end = s.end;
        else merged.push_back(s);
        previous_match = s.is_match;
      }
      break;
  }
  for (auto& s : merged)
    if (s.end > s.start) out.emplace_back(text.substr(s.start, s.end - s.start));
}

// ---- normalizers ----

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::expected<std::string, std::string> apply(std::string s) const = 0;
};
using NormalizerPtr = std::unique_ptr<Normalizer>;

template <typename F>
std::string map_chars(std::string_view s, F&& f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) f(out, unicode::next(s, i));
  return out;
}

std::string lowercase(std::string_view s) {
  return map_chars(s, [](std::string& o, char32_t c) { unicode::append_lower(o, c); });
}

std::expected<std::string, std::string> nfd_strip_accents(std::string_view s) {
  auto d = unicode::normalize(s, unicode::Form::NFD);
  if (!d) return std::unexpected(std::string("NFD normalisation failed"));
  return map_chars(*d, [](std::string& o, char32_t c) {
    if (!unicode::is_nonspacing_mark(c)) unicode::append(o, c);
  });
}

class BertNormalizer final : public Normalizer {
 public:
  bool clean_text = true, handle_chinese_chars = true, strip_accents = true, lowercase_ = true;
  std::expected<std::string, std::string> apply(std::string s) const override {
    if (clean_text)
      s = map_chars(s, [](std::string& o, char32_t c) {
        if (unicode::is_removed_by_clean(c)) return;
        unicode::append(o, unicode::is_whitespace(c) ? U' ' : c);
      });
    if (handle_chinese_chars)
      s = map_chars(s, [](std::string& o, char32_t c) {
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
    std::size_t b = 0, e = s.size();
    if (left)
      while (b < e) {
        std::size_t i = b;
        if (!unicode::is_whitespace(unicode::next(s, i))) break;
        b = i;
      }
    if (right)
      while (e > b) {
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t i = start;
        if (!unicode::is_whitespace(unicode::next(s, i))) break;
        e = start;
      }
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
    for (auto& span : find_matches(pattern, s))
      out += span.is_match ? std::string_view(content) : std::string_view(s).substr(span.start, span.end - span.start);
    return out;
  }
};

class PrependNormalizer final : public Normalizer {
 public:
  std::string prepend;
  std::expected<std::string, std::string> apply(std::string s) const override {
    return s.empty() ? s : prepend + s;
  }
};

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

std::expected<NormalizerPtr, std::string> parse_normalizer(const json& j) {
  const std::string where = "normalizer";
  if (!j.is_object()) return std::unexpected(where + " is not an object");
  auto type = get_string(j, "type", where);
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
    auto steps = parse_list<NormalizerPtr>(j, "normalizers", w, &parse_normalizer);
    if (!steps) return std::unexpected(steps.error());
    auto n = std::make_unique<SequenceNormalizer>();
    n->steps = std::move(*steps);
    return n;
  }
  return std::unexpected("unsupported normalizer type \"" + t + "\"");
}

// ---- pre-tokenizers ----

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits every word of `words` further.
  virtual void apply(std::vector<std::string>& words) const = 0;
};
using PreTokenizerPtr = std::unique_ptr<PreTokenizer>;

// One split of every word by a pattern and behavior.
class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(Pattern p, Behavior b, bool inv = false) : pattern(std::move(p)), behavior(b), invert(inv) {}
  Pattern pattern;
  Behavior behavior;
  bool invert;
  void apply(std::vector<std::string>& words) const override {
    std::vector<std::string> out;
    for (auto& w : words) {
      auto spans = find_matches(pattern, w);
      if (invert)
        for (auto& s : spans) s.is_match = !s.is_match;
      split_into(w, std::move(spans), behavior, out);
    }
    words = std::move(out);
  }
};

// \w+|[^\w\s]+ with the reference's \w (not Oniguruma's): runs of word
// characters and runs of other non-space characters.
class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  void apply(std::vector<std::string>& words) const override {
    std::vector<std::string> out;
    for (auto& w : words) {
      int run = 0;  // 0 space, 1 word, 2 other
      for (std::size_t i = 0; i < w.size();) {
        std::size_t start = i;
        char32_t c = unicode::next(w, i);
        int cls = unicode::is_word(c) ? 1 : unicode::is_whitespace(c) ? 0 : 2;
        if (cls != 0 && cls == run) out.back().append(w, start, i - start);
        else if (cls != 0) out.emplace_back(w.substr(start, i - start));
        run = cls;
      }
    }
    words = std::move(out);
  }
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  std::vector<PreTokenizerPtr> steps;
  void apply(std::vector<std::string>& words) const override {
    for (auto& s : steps) s->apply(words);
  }
};

bool is_whitespace_class(char32_t c) { return unicode::is_whitespace(c); }
bool is_punctuation_class(char32_t c) { return unicode::is_punctuation(c); }
bool is_numeric_class(char32_t c) { return unicode::is_numeric(c); }

PreTokenizerPtr bert_pre_tokenizer() {
  auto seq = std::make_unique<SequencePreTokenizer>();
  seq->steps.push_back(std::make_unique<SplitPreTokenizer>(CharClass(&is_whitespace_class), Behavior::Removed));
  seq->steps.push_back(std::make_unique<SplitPreTokenizer>(CharClass(&is_punctuation_class), Behavior::Isolated));
  return seq;
}

std::expected<PreTokenizerPtr, std::string> parse_pre_tokenizer(const json& j) {
  const std::string where = "pre_tokenizer";
  if (!j.is_object()) return std::unexpected(where + " is not an object");
  auto type = get_string(j, "type", where);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  const std::string w = where + " " + t;
  if (t == "BertPreTokenizer") return bert_pre_tokenizer();
  if (t == "WhitespaceSplit")
    return std::make_unique<SplitPreTokenizer>(CharClass(&is_whitespace_class), Behavior::Removed);
  if (t == "Whitespace") return std::make_unique<WhitespacePreTokenizer>();
  if (t == "Punctuation") {
    auto b = parse_behavior(j, Behavior::Isolated, w);
    if (!b) return std::unexpected(b.error());
    return std::make_unique<SplitPreTokenizer>(CharClass(&is_punctuation_class), *b);
  }
  if (t == "Digits") {
    auto individual = get_bool(j, "individual_digits", false, w);
    if (!individual) return std::unexpected(individual.error());
    return std::make_unique<SplitPreTokenizer>(CharClass(&is_numeric_class),
                                               *individual ? Behavior::Isolated : Behavior::Contiguous);
  }
  if (t == "Split") {
    auto p = parse_pattern(j, w);
    if (!p) return std::unexpected(p.error());
    auto b = parse_behavior(j, Behavior::Removed, w);
    if (!b) return std::unexpected(b.error());
    auto inv = get_bool(j, "invert", false, w);
    if (!inv) return std::unexpected(inv.error());
    return std::make_unique<SplitPreTokenizer>(std::move(*p), *b, *inv);
  }
  if (t == "Sequence") {
    auto steps = parse_list<PreTokenizerPtr>(j, "pretokenizers", w, &parse_pre_tokenizer);
    if (!steps) return std::unexpected(steps.error());
    auto seq = std::make_unique<SequencePreTokenizer>();
    seq->steps = std::move(*steps);
    return seq;
  }
  return std::unexpected("unsupported pre_tokenizer type \"" + t + "\"");
}

// ---- added tokens ----

struct AddedToken {
  std::string content;  // as matched: normalized content for normalized tokens
  uint32_t id;
  bool single_word, lstrip, rstrip;
};

// Leftmost-longest matcher over the added tokens of one kind.
class AddedMatcher {
 public:
  void add(AddedToken t) {
    if (t.content.empty()) return;
    by_first_byte_[static_cast<unsigned char>(t.content[0])].push_back(tokens_.size());
    tokens_.push_back(std::move(t));
  }
  bool empty() const { return tokens_.empty(); }

  // Splits text into (piece, token id or none); an empty text is one empty piece.
  void split(std::string_view text, std::vector<std::pair<std::string, std::optional<uint32_t>>>& out) const {
    if (text.empty() || tokens_.empty()) {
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
        if (!start_ok || !stop_ok) continue;
      }
      if (best->lstrip) start = std::max(emitted, start - trailing_space(text.substr(0, start)));
      if (best->rstrip) stop += leading_space(text.substr(stop));
      if (emitted < start) out.emplace_back(std::string(text.substr(emitted, start - emitted)), std::nullopt);
      out.emplace_back(std::string(text.substr(start, stop - start)), best->id);
      emitted = stop;
      pos = std::max(pos, stop);
    }
    if (emitted < text.size()) out.emplace_back(std::string(text.substr(emitted)), std::nullopt);
  }

 private:
  static bool ends_with_word(std::string_view s) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return unicode::is_alphanumeric(unicode::next(s, start));
  }
  static bool starts_with_word(std::string_view s) {
    std::size_t i = 0;
    return unicode::is_alphanumeric(unicode::next(s, i));
  }
  static std::size_t leading_space(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size()) {
      std::size_t i = n;
      if (!unicode::is_whitespace(unicode::next(s, i))) break;
      n = i;
    }
    return n;
  }
  static std::size_t trailing_space(std::string_view s) {
    std::size_t e = s.size();
    while (e > 0) {
      std::size_t start = e - 1;
      while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      std::size_t i = start;
      if (!unicode::is_whitespace(unicode::next(s, i))) break;
      e = start;
    }
    return s.size() - e;
  }

  std::vector<AddedToken> tokens_;
  std::unordered_map<unsigned char, std::vector<std::size_t>> by_first_byte_;
};

// ---- post-processing ----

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

std::expected<std::vector<TemplatePiece>, std::string> parse_post_processor(const json& j) {
  const std::string where = "post_processor";
  if (!j.is_object()) return std::unexpected(where + " is not an object");
  auto type = get_string(j, "type", where);
  if (!type) return std::unexpected(type.error());
  const std::string w = where + " " + *type;
  std::vector<TemplatePiece> pieces;
  if (*type == "BertProcessing") {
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
    if (!p.is_object() || p.size() != 1) return std::unexpected(w + ": malformed template piece " + p.dump());
    const std::string kind = p.begin().key();
    const json& body = p.begin().value();
    if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
      return std::unexpected(w + ": malformed template piece " + p.dump());
    uint32_t type_id = 0;
    if (body.contains("type_id")) {
      auto t = get_id(body["type_id"], w + " type_id");
      if (!t) return std::unexpected(t.error());
      type_id = *t;
    }
    std::string id = body["id"].get<std::string>();
    if (kind == "Sequence") {
      if (id != "A") return std::unexpected(w + ": the single template may only use sequence A");
      pieces.push_back({true, {}, {}, type_id});
    } else if (kind == "SpecialToken") {
      auto s = (*specials)->find(id);
      if (s == (*specials)->end()) return std::unexpected(w + ": missing special token \"" + id + "\"");
      TemplatePiece piece{false, {}, {}, type_id};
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

std::expected<std::optional<Padding>, std::string> parse_padding(const json& j) {
  if (j.is_null()) return std::nullopt;
  const std::string w = "padding";
  if (!j.is_object()) return std::unexpected(w + " is not an object");
  Padding p;
  auto strategy = j.find("strategy");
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

}  // namespace

// ---- the tokenizer ----

struct Tokenizer::Impl {
  NormalizerPtr normalizer;      // may be null
  PreTokenizerPtr pre_tokenizer;  // may be null
  // WordPiece
  Vocab vocab;
  std::string unk_token = "[UNK]";
  std::string continuing_prefix = "##";
  std::size_t max_input_chars_per_word = 100;
  // added tokens
  Vocab added_vocab;
  AddedMatcher raw_added, normalized_added;
  // post-processing
  std::vector<TemplatePiece> single_template;  // empty: no post-processor
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  std::size_t num_special() const {
    std::size_t n = 0;
    for (auto& p : single_template) n += p.ids.size();
    return n;
  }

  std::expected<void, EmbedError> check_truncation(const std::optional<Truncation>& t) const {
    if (!t) return {};
    std::size_t special = num_special();
    if (t->max_length < special || t->max_length - special < t->stride)
      return fail("truncation max length " + std::to_string(t->max_length) + " leaves no room for the " +
                  std::to_string(special) + " special tokens and stride " + std::to_string(t->stride));
    return {};
  }

  // Greedy longest-prefix WordPiece of one word.
  std::expected<void, EmbedError> word_piece(std::string_view word, Encoding& enc) const {
    auto unk = [&]() -> std::expected<void, EmbedError> {
      auto it = vocab.find(unk_token);
      if (it == vocab.end()) return fail("WordPiece unknown token " + unk_token + " is not in the vocabulary");
      enc.ids.push_back(it->second);
      enc.tokens.push_back(unk_token);
      return {};
    };
    if (unicode::count_chars(word) > max_input_chars_per_word) return unk();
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
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::expected<Tokenizer, EmbedError> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path.string());
  return from_json(buf.str());
}

std::expected<Tokenizer, EmbedError> Tokenizer::from_json(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("tokenizer.json is not valid JSON");
  if (!doc.is_object()) return fail("tokenizer.json is not a JSON object");
  auto impl = std::make_unique<Impl>();
  auto section = [&](const char* key) -> const json& {
    static const json null_value;
    auto it = doc.find(key);
    return it == doc.end() ? null_value : *it;
  };

  // Model first: the added tokens and the post-processor refer to its vocabulary.
  const json& model = section("model");
  if (!model.is_object()) return fail("tokenizer.json has no model");
  auto model_type = get_string(model, "type", "model");
  if (!model_type) return fail(model_type.error());
  if (*model_type != "WordPiece") return fail("unsupported model type \"" + *model_type + "\"");
  auto vocab = field(model, "vocab", "model WordPiece");
  if (!vocab) return fail(vocab.error());
  if (!(*vocab)->is_object()) return fail("model WordPiece: \"vocab\" is not an object");
  impl->vocab.reserve((*vocab)->size());
  for (auto& [token, id] : (*vocab)->items()) {
    auto n = get_id(id, "model WordPiece vocab id of " + token);
    if (!n) return fail(n.error());
    impl->vocab.emplace(token, *n);
  }
  if (auto it = model.find("unk_token"); it != model.end()) {
    if (!it->is_string()) return fail("model WordPiece: \"unk_token\" is not a string");
    impl->unk_token = it->get<std::string>();
  }
  if (auto it = model.find("continuing_subword_prefix"); it != model.end()) {
    if (!it->is_string()) return fail("model WordPiece: \"continuing_subword_prefix\" is not a string");
    impl->continuing_prefix = it->get<std::string>();
  }
  if (auto it = model.find("max_input_chars_per_word"); it != model.end()) {
    auto n = get_uint(*it, "model WordPiece max_input_chars_per_word");
    if (!n) return fail(n.error());
    impl->max_input_chars_per_word = static_cast<std::size_t>(*n);
  }

  if (const json& n = section("normalizer"); !n.is_null()) {
    auto parsed = parse_normalizer(n);
    if (!parsed) return fail(parsed.error());
    impl->normalizer = std::move(*parsed);
  }
  if (const json& p = section("pre_tokenizer"); !p.is_null()) {
    auto parsed = parse_pre_tokenizer(p);
    if (!parsed) return fail(parsed.error());
    impl->pre_tokenizer = std::move(*parsed);
  }
  if (const json& p = section("post_processor"); !p.is_null()) {
    auto parsed = parse_post_processor(p);
    if (!parsed) return fail(parsed.error());
    impl->single_template = std::move(*parsed);
  }

  if (const json& added = section("added_tokens"); !added.is_null()) {
    if (!added.is_array()) return fail("\"added_tokens\" is not a list");
    for (auto& t : added) {
      const std::string w = "added token";
      if (!t.is_object()) return fail(w + " is not an object");
      auto content = get_string(t, "content", w);
      if (!content) return fail(content.error());
      auto idf = field(t, "id", w);
      if (!idf) return fail(idf.error());
      auto id = get_id(**idf, w + " id");
      if (!id) return fail(id.error());
      auto special = get_bool(t, "special", false, w);
      auto single_word = get_bool(t, "single_word", false, w);
      auto lstrip = get_bool(t, "lstrip", false, w);
      auto rstrip = get_bool(t, "rstrip", false, w);
      if (!special || !single_word || !lstrip || !rstrip) return fail(w + " " + *content + ": malformed flags");
      auto normalized = get_bool(t, "normalized", !*special, w);
      if (!normalized) return fail(normalized.error());
      impl->added_vocab.emplace(*content, *id);
      AddedToken tok{*content, *id, *single_word, *lstrip, *rstrip};
      if (*normalized) {
        if (impl->normalizer) {
          auto n = impl->normalizer->apply(tok.content);
          if (!n) return fail(n.error());
          tok.content = std::move(*n);
        }
        impl->normalized_added.add(std::move(tok));
      } else {
        impl->raw_added.add(std::move(tok));
      }
    }
  }

  auto truncation = parse_truncation(section("truncation"));
  if (!truncation) return fail(truncation.error());
  if (auto ok = impl->check_truncation(*truncation); !ok) return std::unexpected(ok.error());
  impl->truncation = *truncation;
  auto padding = parse_padding(section("padding"));
  if (!padding) return fail(padding.error());
  impl->padding = *padding;
  return Tokenizer(std::move(impl));
}

std::expected<void, EmbedError> Tokenizer::set_truncation(const std::optional<Truncation>& truncation) {
  if (auto ok = impl_->check_truncation(truncation); !ok) return ok;
  impl_->truncation = truncation;
  return {};
}

std::expected<Encoding, EmbedError> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  const Impl& m = *impl_;
  if (!unicode::valid_utf8(text)) return fail("input is not valid UTF-8");

  // Added tokens: those matched on the raw text, then those matched on the
  // normalized rest.
  using Pieces = std::vector<std::pair<std::string, std::optional<uint32_t>>>;
  Pieces raw, pieces;
  m.raw_added.split(text, raw);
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
    m.normalized_added.split(normalized, pieces);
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
      if (auto ok = m.word_piece(w, enc); !ok) return std::unexpected(ok.error());
  }

  if (m.truncation) {
    const Truncation& t = *m.truncation;
    if (t.strategy == Truncation::Strategy::OnlySecond)
      return fail("truncation strategy OnlySecond needs a second sequence");
    std::size_t limit = t.max_length - (add_special_tokens ? m.num_special() : 0);
    if (enc.ids.size() > limit) {
      std::size_t cut = enc.ids.size() - limit;
      if (t.direction == Truncation::Direction::Right) {
        enc.ids.resize(limit);
        enc.tokens.resize(limit);
      } else {
        enc.ids.erase(enc.ids.begin(), enc.ids.begin() + static_cast<std::ptrdiff_t>(cut));
        enc.tokens.erase(enc.tokens.begin(), enc.tokens.begin() + static_cast<std::ptrdiff_t>(cut));
      }
    }
  }

  Encoding out;
  if (m.single_template.empty()) {
    out.ids = std::move(enc.ids);
    out.tokens = std::move(enc.tokens);
    out.type_ids.assign(out.ids.size(), 0);
  } else {
    for (auto& p : m.single_template) {
      if (p.is_sequence) {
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
  out.attention_mask.assign(out.ids.size(), 1);

  if (m.padding) {
    const Padding& p = *m.padding;
    std::size_t target = p.fixed ? p.fixed_length : out.ids.size();
    if (p.multiple > 0 && target % p.multiple != 0) target += p.multiple - target % p.multiple;
    if (target > out.ids.size()) {
      std::size_t n = target - out.ids.size();
      auto at = [&](auto& v) { return p.left ? v.begin() : v.end(); };
      out.ids.insert(at(out.ids), n, p.pad_id);
      out.type_ids.insert(at(out.type_ids), n, p.pad_type_id);
      out.attention_mask.insert(at(out.attention_mask), n, 0u);
      out.tokens.insert(at(out.tokens), n, p.pad_token);
    }
  }
  return out;
}

std::size_t Tokenizer::num_special_tokens() const { return impl_->num_special(); }

std::size_t Tokenizer::vocab_size() const {
  std::size_t n = impl_->vocab.size();
  for (auto& [token, id] : impl_->added_vocab)
    if (!impl_->vocab.contains(token)) ++n;
  return n;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = impl_->added_vocab.find(token); it != impl_->added_vocab.end()) return it->second;
  if (auto it = impl_->vocab.find(token); it != impl_->vocab.end()) return it->second;
  return std::nullopt;
}

}  // namespace yqe_mcp_embed_core
