#include "yqe_mcp_vec_core/guarded.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace yqe_mcp_vec_core {
namespace {

TEST(Guarded, PoisonsOnFailureButNotOnOutOfMemory) {
  Guarded guarded(ExactIndex(1, 0));
  EXPECT_THROW(guarded.with([](ExactIndex&) -> int { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_EQ(guarded.with([](ExactIndex& index) { return index.element_count(); }), 0u);
  EXPECT_THROW(guarded.with([](ExactIndex&) -> int { throw std::logic_error("broken"); }), std::logic_error);
  EXPECT_THROW(guarded.with([](ExactIndex& index) { return index.element_count(); }), Guarded::Poisoned);
}

}  // namespace
}  // namespace yqe_mcp_vec_core
