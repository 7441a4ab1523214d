#include "base/ascii.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Ascii, OnlyLettersFold) {
  EXPECT_TRUE(ascii_iequals("vec_Label", "VEC_label"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("id", "ids"));
  EXPECT_FALSE(ascii_iequals("@", "`"));      // 0x40 and 0x60 differ by the case bit, but are no letters
  EXPECT_FALSE(ascii_iequals("[", "{"));
  EXPECT_FALSE(ascii_iequals("\xc3\xa9", "\xc3\x89"));  // é and É: not ASCII
  static_assert(ascii_iequals("NULL", "null"));
}

}  // namespace
}  // namespace base
