/*
 * Loads libraries at run time and checks that resolved functions can be called and that done()
 * reports the first thing that went wrong.
 */
#include "base/dynamic_library.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

TEST(DynamicLibrary, ResolvesOrNamesTheFirstFailure) {
  {
    base::DynamicLibrary dl("libc.so.6", "the C library");
    std::size_t (*length)(const char*) = nullptr;
    dl.resolve(length, "strlen");
    ASSERT_TRUE(dl.done().has_value());
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("four"), 4u);
  }
  {
    base::DynamicLibrary dl("libc.so.6", "the C library");
    void (*fn)() = nullptr;
    // Both lookups fail, so the second must not overwrite the error kept from the first.
    dl.resolve(fn, "yqe_no_such_symbol");
    dl.resolve(fn, "yqe_nor_this_one");
    EXPECT_EQ(dl.done().error(), "the C library libc.so.6 lacks yqe_no_such_symbol");
  }
  {
    base::DynamicLibrary dl("libyqe-absent.so.3", "the test library");
    void (*fn)() = nullptr;
    // Resolving after a failed load leaves the pointer null and keeps the load error.
    dl.resolve(fn, "anything");
    EXPECT_EQ(fn, nullptr);
    const std::string error = dl.done().error();
    EXPECT_TRUE(error.starts_with("cannot load the test library libyqe-absent.so.3: ")) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  }
}

}  // namespace
