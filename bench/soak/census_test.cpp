// The soak's census: which second hand-out of a name is a violation, by what became of the
// server that got it first.

#include "bench/soak/census.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace soak {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* what;
  // What the first holder's server did, `t0` being when its call was sent.
  std::function<void(Census&, std::uint64_t holder, Clock::time_point t0)> then;
  std::chrono::milliseconds again;  // when the name is handed out again, after t0
  bool violation;
};

// recycle_timeout 1 s, joins within 500 ms of the reply.
TEST(CensusTest, SecondHandOut) {
  const auto nothing = [](Census&, std::uint64_t, Clock::time_point) {};
  const auto join = [](Census& c, std::uint64_t h, Clock::time_point t0) {
    ASSERT_TRUE(c.BeginJoin(h, t0 + 100ms).has_value());
    c.Joined(h);
  };
  const Case cases[] = {
      {"never joined, before its time-out", nothing, 900ms, true},
      {"never joined, after its time-out", nothing, 1100ms, false},
      {"joined", join, 5000ms, true},
      {"join sent, not answered yet",
       [](Census& c, std::uint64_t h, Clock::time_point t0) {
         ASSERT_TRUE(c.BeginJoin(h, t0 + 100ms).has_value());
       },
       5000ms, true},
      {"joined and leaving",
       [&](Census& c, std::uint64_t h, Clock::time_point t0) {
         join(c, h, t0);
         ASSERT_TRUE(c.BeginLeave(h).has_value());
       },
       1500ms, false},
      {"joined and left",
       [&](Census& c, std::uint64_t h, Clock::time_point t0) {
         join(c, h, t0);
         ASSERT_TRUE(c.BeginLeave(h).has_value());
         c.Left(h);
       },
       1500ms, false},
      {"put back",
       [](Census& c, std::uint64_t h, Clock::time_point) { ASSERT_EQ(c.BeginPut(h), "s0x1"); },
       10ms, false},
      {"its join came too late and was dropped, before its time-out",
       [](Census& c, std::uint64_t h, Clock::time_point t0) {
         EXPECT_FALSE(c.BeginJoin(h, t0 + 600ms).has_value());
         EXPECT_EQ(c.DroppedJoins(), 1u);
       },
       900ms, true},
      {"its join came too late and was dropped, after its time-out",
       [](Census& c, std::uint64_t h, Clock::time_point t0) {
         EXPECT_FALSE(c.BeginJoin(h, t0 + 600ms).has_value());
       },
       1100ms, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Census c(1000ms, 500ms);
    c.AddName("a", "s0x1", 11);
    const auto t0 = Clock::now();
    const std::uint64_t h = c.HandedOut("a", "s0x1", Fate::kJoin, t0, t0 + 1ms);
    ASSERT_NE(h, 0u);
    k.then(c, h, t0);
    EXPECT_NE(c.HandedOut("a", "s0x1", Fate::kJoin, t0 + k.again, t0 + k.again), 0u);
    EXPECT_EQ(c.Violations().size(), k.violation ? 1u : 0u);
    // The first holder no longer holds it: its late join or leave sends nothing.
    EXPECT_FALSE(c.BeginJoin(h, t0 + 200ms).has_value());
    EXPECT_FALSE(c.BeginLeave(h).has_value());
  }
}

// A name the table does not hold, or one of another app, is a violation and has no holder.
TEST(CensusTest, ForeignNames) {
  Census c(1000ms, 500ms);
  c.AddName("a", "s0x1", 11);
  const auto t = Clock::now();
  EXPECT_EQ(c.HandedOut("a", "s0x2", Fate::kNever, t, t), 0u);
  EXPECT_EQ(c.HandedOut("b", "s0x1", Fate::kNever, t, t), 0u);
  EXPECT_EQ(c.Violations().size(), 2u);
  EXPECT_EQ(c.Names().at("a"), std::set<std::string>{"s0x1"});
}

}  // namespace
}  // namespace soak
