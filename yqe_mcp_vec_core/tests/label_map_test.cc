#include "yqe_mcp_vec_core/label_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <unordered_map>
#include <vector>

namespace yqe_mcp_vec_core {
namespace {

TEST(LabelMap, FollowsAnUnorderedMapThroughInsertsAndErases) {
  // A few hundred random labels (consecutive ones would spread too evenly to
  // collide) in a table kept at most half full: probe runs that wrap around
  // its end, so that erasing has entries to pull back, across the wrap too.
  std::mt19937_64 rng(5);
  std::vector<std::int64_t> pool = {std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max(), 0, -1};
  while (pool.size() < 600) pool.push_back(static_cast<std::int64_t>(rng()));
  LabelMap map;
  std::unordered_map<std::int64_t, std::uint64_t> model;
  for (int step = 0; step < 200000; ++step) {
    const std::int64_t label = pool[rng() % pool.size()];
    switch (rng() % 4) {
      case 0:
      case 1: {
        const std::uint64_t slot = rng() % 1000;
        auto [at, inserted] = map.try_emplace(label, slot);
        auto [want, want_inserted] = model.try_emplace(label, slot);
        ASSERT_EQ(inserted, want_inserted);
        ASSERT_EQ(at->first, label);
        ASSERT_EQ(at->second, want->second);
        break;
      }
      case 2:
        ASSERT_EQ(map.erase(label), model.erase(label));
        break;
      case 3:
        map[label] = static_cast<std::uint64_t>(step);
        model[label] = static_cast<std::uint64_t>(step);
        break;
    }
    ASSERT_EQ(map.size(), model.size());
    if (step % 97 == 0) {
      for (std::int64_t probe : pool) {
        auto want = model.find(probe);
        auto got = map.find(probe);
        ASSERT_EQ(got == map.end(), want == model.end()) << "label " << probe << " at step " << step;
        if (got != map.end()) {
          ASSERT_EQ(got->second, want->second);
        }
      }
    }
  }
}

}  // namespace
}  // namespace yqe_mcp_vec_core
