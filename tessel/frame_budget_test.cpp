#include "tessel/frame_budget.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tessel {
namespace {

// A holder that records what the budget asks of it.
class Recorder : public FrameBudget::Holder {
 public:
  void Evict() override { ++evicted; }
  void Wake() override { ++woken; }
  int evicted = 0;
  int woken = 0;
};

using Grant = FrameBudget::Grant;

struct Step {
  std::string holder;  // "a", "b", "c"; "drop a" gives everything back
  std::size_t bytes = 0;
  Grant want = Grant::kGranted;
};

struct BudgetCase {
  std::string name;
  std::vector<Step> steps;
  std::map<std::string, int> evicted;  // at the end
  std::map<std::string, int> woken;
  std::size_t used = 0;
};

// The budget's policy step by step: within the limit every charge is granted; past it the
// largest holders are evicted, largest first and only as many as needed, and the asking one
// waits unless it is among them; bytes given back wake who waits; bytes of the evicted count
// as gone for later charges, and an evicted holder gets no more.
TEST(FrameBudgetTest, Policy) {
  const std::vector<BudgetCase> cases = {
      {"within the limit", {{"a", 40}, {"b", 60}, {"a", 10}}, {}, {}, 70},
      {"the largest other holder is evicted, the asking one waits",
       {{"a", 60}, {"b", 30}, {"c", 20, Grant::kWait}},
       {{"a", 1}},
       {},
       90},
      {"the asking one is the largest: it is evicted, nobody else",
       {{"a", 30}, {"b", 30}, {"c", 50, Grant::kEvicted}},
       {},
       {},
       60},
      {"as many as needed, largest first",
       {{"a", 40}, {"b", 30}, {"c", 20}, {"c", 90, Grant::kEvicted}},
       {},
       {},
       90},
      {"the evicted one's bytes come back: who waits is woken and then granted",
       {{"a", 60}, {"b", 30}, {"c", 20, Grant::kWait}, {"drop a"}, {"c", 20}},
       {{"a", 1}},
       {{"c", 1}},
       50},
      {"bytes already promised back are not asked for twice",
       {{"a", 60}, {"b", 30}, {"c", 20, Grant::kWait}, {"d", 15, Grant::kWait}},
       {{"a", 1}},
       {},
       90},
      {"an evicted holder that asks for more is told to close",
       {{"a", 60}, {"b", 30}, {"c", 20, Grant::kWait}, {"a", 70, Grant::kEvicted}},
       {{"a", 1}},
       {},
       90},
      {"less than before is always granted and wakes who waits",
       {{"a", 50}, {"b", 45}, {"c", 10, Grant::kWait}, {"b", 5}},
       {{"a", 1}},
       {{"c", 1}},
       55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBudget budget(100);
    std::map<std::string, Recorder> holders;
    for (const auto& s : c.steps) {
      if (s.holder.starts_with("drop ")) {
        budget.Drop(holders[s.holder.substr(5)]);
        continue;
      }
      EXPECT_EQ(budget.Charge(holders[s.holder], s.bytes), s.want) << s.holder << " " << s.bytes;
    }
    for (auto& [name, h] : holders) {
      EXPECT_EQ(h.evicted, c.evicted.contains(name) ? c.evicted.at(name) : 0) << name;
      EXPECT_EQ(h.woken, c.woken.contains(name) ? c.woken.at(name) : 0) << name;
    }
    EXPECT_EQ(budget.Used(), c.used);
    EXPECT_LE(budget.Peak(), budget.Limit());
    for (auto& [name, h] : holders) {
      budget.Drop(h);
    }
    EXPECT_EQ(budget.Used(), 0u);
  }
}

}  // namespace
}  // namespace tessel
