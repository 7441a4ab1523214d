// The pre-tokenizers (see pre_tokenizers.h). Most are one split of every word
// by a pattern and a behavior that says where the matched part goes; as in
// the reference, pieces that come out empty vanish, and the BERT and
// Whitespace splits use the reference's character classes, not Oniguruma's.
#include "pre_tokenizers.h"

#include <algorithm>

#include "base/utf8.h"
#include "patterns.h"
#include "tokenizer_config.h"
#include "unicode.h"

namespace yqe_mcp_embed_core::tokenizer {
namespace {

// Splits a list of words into smaller ones, in the steps that the JSON section names.
// parse_pre_tokenizer maps each type to an object whose apply() replaces the list with the
// resulting pieces in text order. Most types share one path: find_matches marks the spans of a
// word, and split_into uses the behavior to decide whether matched spans are dropped, kept apart
// or joined to a neighbour. Whitespace scans characters itself, and a sequence hands the same list
// from step to step.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// The fallback differs by type: Punctuation passes Isolated, Split passes Removed. It serves for a
// missing or null key; any other unknown value is an error.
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

// Applies a split behavior, then keeps the non-empty pieces.
void split_into(std::string_view text, std::vector<Span> spans, Behavior behavior,
                std::vector<std::string>& out) {
  std::vector<Span> merged;
  // Whether the span visited just before was a match. The merging cases also test merged.empty(),
  // since the first span has no neighbour to join.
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
        // Only the first of several matches in a row joins the text before it: "a--b" split on "-"
        // gives "a-", "-", "b". Moving the end is enough because the spans are adjacent.
        if (s.is_match && !previous_match && !merged.empty()) merged.back().end = s.end;
        else merged.push_back(s);
        previous_match = s.is_match;
      }
      break;
    case Behavior::MergedWithNext:
      // The mirror image, walked from the back so that a match can join the span after it: "a--b"
      // gives "a", "-", "-b". The pieces are collected in reverse and turned round afterwards.
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->is_match && !previous_match && !merged.empty()) merged.back().start = it->start;
        else merged.push_back(*it);
        previous_match = it->is_match;
      }
      std::reverse(merged.begin(), merged.end());
      break;
    case Behavior::Contiguous:
      for (auto& s : spans) {
        // Joins neighbours of the same kind, so "a--b" gives "a", "--", "b".
        if (s.is_match == previous_match && !merged.empty()) merged.back().end = s.end;
        else merged.push_back(s);
        previous_match = s.is_match;
      }
      break;
  }
  // Drops the empty span that an empty word yields, so such a word disappears from the list.
  for (auto& s : merged)
    if (s.end > s.start) out.emplace_back(text.substr(s.start, s.end - s.start));
}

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
      // Swaps the roles before the behavior is applied: with Removed, the matches are then kept
      // and the text between them is dropped.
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
      // Starts anew for each word, so a run never continues into the next one and out.back() below
      // is a piece of the current word. "ab, c!" gives "ab", ",", "c", "!".
      int run = 0;  // 0 space, 1 word, 2 other
      for (std::size_t i = 0; i < w.size();) {
        std::size_t start = i;
        char32_t c = base::utf8::decode_or_replace(w, i);
        // The word test comes first, so a character is checked for whitespace only when it is not
        // a word character.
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
    // Each step works on the pieces left by the one before, so the order of the steps can change
    // the result.
    for (auto& s : steps) s->apply(words);
  }
};

// These wrappers have exactly the signature of CharClass, so their addresses can be stored in a
// Pattern.
bool is_whitespace_class(char32_t c) { return unicode::is_whitespace(c); }
bool is_punctuation_class(char32_t c) { return unicode::is_punctuation(c); }
bool is_numeric_class(char32_t c) { return unicode::is_numeric(c); }

// "Hi, you" becomes "Hi,", "you" after the first step and "Hi", ",", "you" after the second. In a
// run of spaces each one is a match of its own and is removed.
PreTokenizerPtr bert_pre_tokenizer() {
  auto seq = std::make_unique<SequencePreTokenizer>();
  seq->steps.push_back(std::make_unique<SplitPreTokenizer>(CharClass(&is_whitespace_class), Behavior::Removed));
  seq->steps.push_back(std::make_unique<SplitPreTokenizer>(CharClass(&is_punctuation_class), Behavior::Isolated));
  return seq;
}

}  // namespace

std::expected<PreTokenizerPtr, std::string> parse_pre_tokenizer(const json& j) {
  const std::string where = "pre_tokenizer";
  auto type = get_type(j, where);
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
    // "a12" gives "a", "1", "2" with individual digits and "a", "12" without.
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
    // Passing this function as the element parser lets a sequence contain further sequences; an
    // error in one step fails the whole section.
    auto steps = parse_list<PreTokenizerPtr>(j, "pretokenizers", w, &parse_pre_tokenizer);
    if (!steps) return std::unexpected(steps.error());
    auto seq = std::make_unique<SequencePreTokenizer>();
    seq->steps = std::move(*steps);
    return seq;
  }
  return std::unexpected("unsupported pre_tokenizer type \"" + t + "\"");
}

}  // namespace yqe_mcp_embed_core::tokenizer
