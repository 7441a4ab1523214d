// The quoting styles of the components' messages, byte for byte.
#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The styles the components use (see their error sources).
constexpr QuoteStyle kStoreDebug{.utf8 = false, .nul_as_zero = false};
constexpr QuoteStyle kBytes{};
constexpr QuoteStyle kBytesC1{.c1_controls = true};
constexpr QuoteStyle kUtf8{.utf8 = true};
constexpr QuoteStyle kUtf8Hex{.utf8 = true, .invalid_as_hex = true};

TEST(Quote, EachStyleEscapesWhatItsFormatNeeds) {
  struct Case {
    std::string_view in;
    const char* store;
    const char* bytes;
    const char* bytes_c1;
    const char* utf8;
    const char* utf8_hex;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"a\"b\\c\n\r\t", R"("a\"b\\c\n\r\t")", R"("a\"b\\c\n\r\t")", R"("a\"b\\c\n\r\t")", R"("a\"b\\c\n\r\t")",
       R"("a\"b\\c\n\r\t")"},
      {"\0\x01\x1f\x7f"sv, R"("\u{0}\u{1}\u{1f}\u{7f}")", R"("\0\u{1}\u{1f}\u{7f}")", R"("\0\u{1}\u{1f}\u{7f}")",
       R"("\0\u{1}\u{1f}\u{7f}")", R"("\0\u{1}\u{1f}\u{7f}")"},
      // C1 control U+0085, then a lone C2 at the end.
      {"x\xc2\x85y\xc2", "\"x\xc2\x85y\xc2\"", "\"x\xc2\x85y\xc2\"", "\"x\\u{85}y\xc2\"", R"("x\u{85}y\u{fffd}")",
       R"("x\u{85}y\xc2")"},
      // Not UTF-8; a no-break space, a zero-width space, é and a plain space.
      {"\xff\xc2\xa0\xe2\x80\x8b\xc3\xa9 ", "\"\xff\xc2\xa0\xe2\x80\x8b\xc3\xa9 \"",
       "\"\xff\xc2\xa0\xe2\x80\x8b\xc3\xa9 \"", "\"\xff\xc2\xa0\xe2\x80\x8b\xc3\xa9 \"",
       "\"\\u{fffd}\\u{a0}\\u{200b}\xc3\xa9 \"", "\"\\xff\\u{a0}\\u{200b}\xc3\xa9 \""},
      {"", R"("")", R"("")", R"("")", R"("")", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(quote(c.in, kStoreDebug), c.store);
    EXPECT_EQ(quote(c.in, kBytes), c.bytes);
    EXPECT_EQ(quote(c.in, kBytesC1), c.bytes_c1);
    EXPECT_EQ(quote(c.in, kUtf8), c.utf8);
    EXPECT_EQ(quote(c.in, kUtf8Hex), c.utf8_hex);
  }
}

}  // namespace
}  // namespace base
