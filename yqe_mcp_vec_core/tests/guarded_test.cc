/*
 * Checks which exceptions thrown inside with_index leave a GuardedIndex usable and which shut it
 * for later callers.
 */
#include "guarded_index.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace yqe_mcp_vec_core {
namespace {

TEST(Guarded, PoisonsOnFailureButNotOnOutOfMemory) {
  GuardedIndex guarded(ExactIndex(1, 0));
  EXPECT_THROW(with_index(guarded, [](ExactIndex&) -> int { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_EQ(with_index(guarded, [](ExactIndex& index) { return index.element_count(); }), 0u);
  // Any doubt about a half-made change shuts the index: after this exception the next call throws
  // Poisoned, whereas bad_alloc above left it readable.
  EXPECT_THROW(with_index(guarded, [](ExactIndex&) -> int { throw std::logic_error("broken"); }), std::logic_error);
  EXPECT_THROW(with_index(guarded, [](ExactIndex& index) { return index.element_count(); }), Poisoned);
}

TEST(Guarded, AReaderThatFailsLeavesTheIndexUsable) {
  GuardedIndex guarded(ExactIndex(1, 0));
  const float one = 1.0f;
  const std::int64_t label = 7;
  ASSERT_TRUE(with_index(guarded, [&](ExactIndex& index) { return index.add_batch({&one, 1}, {&label, 1}); }));
  // Taking the index by const reference is what makes this a reader; it cannot have left a change
  // half done, so later calls still work.
  EXPECT_THROW(with_index(guarded, [](const ExactIndex&) -> int { throw std::runtime_error("no thread"); }),
               std::runtime_error);
  EXPECT_EQ(with_index(guarded, [](const ExactIndex& index) { return index.element_count(); }), 1u);
  EXPECT_EQ(with_index(guarded, [&](ExactIndex& index) { return index.top_k({&one, 1}, 1); }).labels,
            std::vector<std::int64_t>{7});
}

}  // namespace
}  // namespace yqe_mcp_vec_core
