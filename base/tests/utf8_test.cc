// Strict UTF-8: which byte strings are well-formed, and what the decoder
// gives and how far it moves on each.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::utf8 {
namespace {

using namespace std::string_view_literals;

// What decode gives at each step over the whole text: a code point, or 0
// with `bad` for a byte that starts no well-formed sequence.
struct Step {
  // Holds 0 for a bad step as well as for a decoded NUL, so the code point alone can't tell the
  // two apart; `bad` does. In "a\0~" the middle step is {0} with `bad` false.
  char32_t cp;
  bool bad = false;
};
constexpr Step kBad{0, true};

// Checks valid and decode separately on the same input, so each row of the table ties the
// yes-or-no answer to the exact steps.
TEST(Utf8, ValidityAndDecodingOfEachForm) {
  struct Case {
    const char* name;
    std::string_view in;
    bool valid;
    std::vector<Step> steps;
  };
  // The sv suffix takes the length from the literal, not from the first NUL, so "a\0~" has three
  // bytes and the NUL reaches the decoder.
  const Case cases[] = {
      {"empty", ""sv, true, {}},
      {"ASCII with NUL", "a\0~"sv, true, {{'a'}, {0}, {'~'}}},
      {"2-byte bounds", "\xC2\x80\xDF\xBF"sv, true, {{0x80}, {0x7FF}}},
      {"3-byte bounds", "\xE0\xA0\x80\xEF\xBF\xBF"sv, true, {{0x800}, {0xFFFF}}},
      {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80"sv, true, {{0xD7FF}, {0xE000}}},
      {"4-byte bounds", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv, true, {{0x10000}, {0x10FFFF}}},
      {"4-byte emoji", "\xF0\x9F\x98\x80"sv, true, {{0x1F600}}},
      {"overlong 2-byte", "\xC0\xAF"sv, false, {kBad, kBad}},
      {"overlong C1 lead", "\xC1\xBF"sv, false, {kBad, kBad}},
      {"overlong 3-byte", "\xE0\x9F\xBF"sv, false, {kBad, kBad, kBad}},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF"sv, false, {kBad, kBad, kBad, kBad}},
      {"high surrogate", "\xED\xA0\x80"sv, false, {kBad, kBad, kBad}},
      {"low surrogate", "\xED\xBF\xBF"sv, false, {kBad, kBad, kBad}},
      {"past U+10FFFF", "\xF4\x90\x80\x80"sv, false, {kBad, kBad, kBad, kBad}},
      {"F5 lead", "\xF5\x80\x80\x80"sv, false, {kBad, kBad, kBad, kBad}},
      {"FF byte", "a\xFF"sv, false, {{'a'}, kBad}},
      {"lone continuation", "\x80z"sv, false, {kBad, {'z'}}},
      {"2-byte cut short", "x\xC3"sv, false, {{'x'}, kBad}},
      {"3-byte cut short", "\xE2\x82"sv, false, {kBad, kBad}},
      {"4-byte cut short", "\xF0\x9F\x98"sv, false, {kBad, kBad, kBad}},
      {"3-byte broken in its third byte", "\xE2\x82(\xE2\x82\xAC"sv, false, {kBad, kBad, {'('}, {0x20AC}}},
      // Runs of eight and more bytes, with the odd byte at word edges.
      {"bad byte after a word of ASCII", "abcdefgh\xFF"sv, false,
       {{'a'}, {'b'}, {'c'}, {'d'}, {'e'}, {'f'}, {'g'}, {'h'}, kBad}},
      {"bad byte last of a word", "abcdefg\x80"sv, false, {{'a'}, {'b'}, {'c'}, {'d'}, {'e'}, {'f'}, {'g'}, kBad}},
      {"2-byte across a word edge", "abcdefg\xC3\xA9xyz"sv, true,
       {{'a'}, {'b'}, {'c'}, {'d'}, {'e'}, {'f'}, {'g'}, {0xE9}, {'x'}, {'y'}, {'z'}}},
      {"cut short after two words", "abcdefghijklmnop\xE2\x82"sv, false,
       {{'a'}, {'b'}, {'c'}, {'d'}, {'e'}, {'f'}, {'g'}, {'h'}, {'i'}, {'j'}, {'k'}, {'l'}, {'m'}, {'n'}, {'o'},
        {'p'}, kBad, kBad}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid(c.in), c.valid);
    std::vector<Step> got;
    std::size_t i = 0;
    // Nothing here advances i; the loop ends only because decode moves it on, past a whole
    // sequence or past one bad byte. For "\xE2\x82(\xE2\x82\xAC" i goes 0, 1, 2, 3, 6, which gives
    // four steps.
    while (i < c.in.size()) {
      const std::size_t before = i;
      auto cp = decode(c.in, i);
      // Tests whether decode gave a result, not whether the code point is nonzero, so a decoded
      // NUL counts as good.
      got.push_back(cp ? Step{*cp} : kBad);
      if (!cp) {
        EXPECT_EQ(i, before + 1);  // a bad byte moves on by one
      }
    }
    // Must stop the test on a mismatch: the loop below indexes c.steps by got's size and would
    // read past its end if got were longer.
    ASSERT_EQ(got.size(), c.steps.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].bad, c.steps[k].bad) << "step " << k;
      EXPECT_EQ(got[k].cp, c.steps[k].cp) << "step " << k;
    }
  }
}

// The cut-short E2 82 gives one U+FFFD for each of its two bytes, and the F0 that interrupts it
// still starts a full sequence, so the emoji comes out whole.
TEST(Utf8, ReplacementStandsForEachBadByte) {
  const std::string_view in = "a\xE2\x82\xF0\x9F\x98\x80"sv;
  std::u32string out;
  // The loop header has no increment because decode_or_replace moves i itself.
  for (std::size_t i = 0; i < in.size();) out += decode_or_replace(in, i);
  EXPECT_EQ(out, U"a\uFFFD\uFFFD\U0001F600");
}

}  // namespace
}  // namespace base::utf8
