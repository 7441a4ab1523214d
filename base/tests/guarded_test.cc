// base::Guarded: what poisons a value, and what each policy answers after.
#include "base/guarded.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace base {
namespace {

using Map = std::map<int, std::string>;

struct Unusable : std::runtime_error {
  Unusable() : std::runtime_error("the map is unusable") {}
};

// A section that changes the map half-way and then throws.
void half_change(Map& m) {
  m[1] = "half";
  throw std::runtime_error("cut short");
}

TEST(Guarded, EachPolicyAfterAFailureThatPoisons) {
  // Answer none: the failing call and every later one answer nullopt.
  Guarded<Map> none(Map{{0, "kept"}});
  EXPECT_EQ(none.with_or_none([](Map& m) { return m.size(); }), 1u);
  EXPECT_EQ(none.with_or_none([](Map& m) -> int { half_change(m); return 0; }), std::nullopt);
  EXPECT_EQ(none.with_or_none([](Map& m) { return m.size(); }), std::nullopt);

  // Refuse: the failure passes on, then every use gets the user's refusal,
  // thrown or as the call's answer.
  Guarded<Map> refuse;
  const auto throw_unusable = [] { throw Unusable(); };
  // A reader's failure passes on but never poisons.
  EXPECT_THROW(refuse.read_or_refuse(throw_unusable, [](const Map&) -> int { throw std::runtime_error("no thread"); }),
               std::runtime_error);
  EXPECT_EQ(refuse.read_or_refuse(throw_unusable, [](const Map& m) { return m.size(); }), 0u);
  EXPECT_THROW(refuse.with_or_refuse(throw_unusable, [](Map& m) { half_change(m); }), std::runtime_error);
  EXPECT_THROW(refuse.read_or_refuse(throw_unusable, [](const Map&) { ADD_FAILURE() << "read a poisoned value"; }),
               Unusable);
  try {
    refuse.with_or_refuse(throw_unusable, [](Map&) { ADD_FAILURE() << "ran on a poisoned value"; });
    ADD_FAILURE() << "no refusal";
  } catch (const Unusable& e) {
    EXPECT_STREQ(e.what(), "the map is unusable");
  }
  EXPECT_EQ(refuse.with_or_refuse([] { return std::string("unusable"); }, [](Map&) { return std::string("ran"); }),
            "unusable");

  // Clear: the failure passes on; each later use starts from an empty map,
  // and what it adds is forgotten by the next.
  Guarded<Map> cache(Map{{0, "kept"}});
  EXPECT_THROW(cache.with_cleared([](Map& m) { half_change(m); }), std::runtime_error);
  EXPECT_EQ(cache.with_cleared([](Map& m) {
    m[2] = "new";
    return m.size();
  }),
            1u);
  EXPECT_EQ(cache.with_cleared([](Map& m) { return m.size(); }), 0u);
}

TEST(Guarded, ASectionPoisonsOnlyWhereItMayBeHalfChanged) {
  struct Case {
    const char* name;
    // Runs inside the section; returns false for an early error return.
    bool (*body)(Map&, GuardSection&);
    bool poisons;
  };
  const Case cases[] = {
      {"error before any change",
       [](Map&, GuardSection&) -> bool { throw std::invalid_argument("bad input"); }, false},
      {"error return inside a change",
       [](Map& m, GuardSection& s) {
         s.begin_change();
         m[1] = "half";
         return false;
       },
       true},
      {"exception inside a change",
       [](Map& m, GuardSection& s) -> bool {
         s.begin_change();
         half_change(m);
         return true;
       },
       true},
      {"committed change, then an error",
       [](Map& m, GuardSection& s) -> bool {
         s.begin_change();
         m[1] = "whole";
         s.commit();
         throw std::invalid_argument("after the change");
       },
       false},
      {"poisoned by its own word",
       [](Map&, GuardSection& s) {
         s.poison();
         return true;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded<Map> g;
    (void)g.with_or_none([&](Map& m, GuardSection& s) { return c.body(m, s); });
    EXPECT_EQ(g.with_or_none([](Map&) { return true; }).has_value(), !c.poisons);
  }
}

}  // namespace
}  // namespace base
