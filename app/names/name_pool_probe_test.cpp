// The pool's read-only probes: the census of every application and the visit of its used names
// follow each way a name changes state.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/names/name_pool.hpp"
#include "base/runtime.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

struct Counts {
  std::size_t total, free, used, assigning;
  friend bool operator==(const Counts&, const Counts&) = default;
  friend void PrintTo(const Counts& c, std::ostream* os) {
    *os << "{total " << c.total << ", free " << c.free << ", used " << c.used << ", assigning "
        << c.assigning << "}";
  }
};

struct Used {
  std::uint32_t id;
  std::string name;
  UsedHow how;
  bool assigning;
  friend bool operator==(const Used&, const Used&) = default;
  friend void PrintTo(const Used& u, std::ostream* os) {
    *os << "{" << u.id << ", " << u.name << ", how " << static_cast<int>(u.how)
        << (u.assigning ? ", assigning}" : "}");
  }
};

// A pool over rows in memory: application "a" has IDs 1..4 ("a-1".."a-4"), "b" has 11..12.
class NamePoolProbeTest : public ::testing::Test {
 protected:
  std::shared_ptr<NamePool> MakePool(std::chrono::milliseconds timeout) {
    NamePool::Options o;
    o.recycle_timeout = timeout;
    o.apps = {{"a", "a-"}, {"b", "b-"}};
    o.source = [](const std::string&, const std::string& prefix) {
      NameRows rows;
      const int from = prefix == "a-" ? 1 : 11;
      const int to = prefix == "a-" ? 4 : 12;
      for (int i = from; i <= to; ++i) {
        rows.push_back(NameRow{i, prefix + std::to_string(i)});
      }
      return std::expected<NameRows, base::Error>(std::move(rows));
    };
    auto p = NamePool::Create(*rt, std::move(o));
    pools.push_back(p);
    EXPECT_FALSE(p->InitNames());
    return p;
  }

  void TearDown() override {
    for (auto& p : pools) {
      p->Close();
    }
  }

  static std::map<std::string, Counts> Census(NamePool& p) {
    std::map<std::string, Counts> out;
    p.Census([&](const AppCensus& c) {
      out[c.App] = Counts{c.Total, c.Free, c.Used, c.Assigning};
    });
    return out;
  }

  static std::vector<Used> UsedOf(NamePool& p, const std::string& app) {
    std::vector<Used> out;
    EXPECT_TRUE(p.VisitUsed(app, [&](const UsedName& u) {
      out.push_back(Used{u.ID, std::string(u.Name), u.How, u.Assigning});
    }));
    return out;
  }

  static std::string Get(NamePool& p, const std::string& app) {
    NameArg reply;
    EXPECT_FALSE(p.GetName({}, {app, ""}, reply));
    return reply.Name;
  }

  std::unique_ptr<base::Runtime> rt = std::make_unique<base::Runtime>(
      base::Runtime::Options{.loops = 1, .workers = 1, .short_workers = 1});
  std::vector<std::shared_ptr<NamePool>> pools;
};

// Each step changes one name; the census of both applications and the used names of "a" follow
// it (the longest-free name goes first, so the hand-outs are a-1, then a-2).
TEST_F(NamePoolProbeTest, CensusAndUsedNamesFollowEveryChange) {
  auto p = MakePool(std::chrono::hours(1));
  const Counts bIdle{2, 2, 0, 0};
  struct Step {
    const char* what;
    std::function<void(NamePool&)> act;
    Counts a;
    std::vector<Used> used;
  };
  const std::vector<Step> steps = {
      {"loaded", [](NamePool&) {}, {4, 4, 0, 0}, {}},
      {"hand-out",
       [](NamePool& q) { EXPECT_EQ(Get(q, "a"), "a-1"); },
       {4, 3, 1, 1},
       {{1, "a-1", UsedHow::kHandedOut, true}}},
      {"join of the handed-out name",
       [](NamePool& q) { EXPECT_FALSE(q.OnJoin(1)); },
       {4, 3, 1, 0},
       {{1, "a-1", UsedHow::kJoined, false}}},
      {"join of a free name",
       [](NamePool& q) { EXPECT_FALSE(q.OnJoin(3)); },
       {4, 2, 2, 0},
       {{1, "a-1", UsedHow::kJoined, false}, {3, "a-3", UsedHow::kCenter, false}}},
      {"second hand-out",
       [](NamePool& q) { EXPECT_EQ(Get(q, "a"), "a-2"); },
       {4, 1, 3, 1},
       {{1, "a-1", UsedHow::kJoined, false},
        {2, "a-2", UsedHow::kHandedOut, true},
        {3, "a-3", UsedHow::kCenter, false}}},
      {"reload keeps used names and watches",
       [](NamePool& q) { EXPECT_FALSE(q.InitNames()); },
       {4, 1, 3, 1},
       {{1, "a-1", UsedHow::kJoined, false},
        {2, "a-2", UsedHow::kHandedOut, true},
        {3, "a-3", UsedHow::kCenter, false}}},
      {"leave",
       [](NamePool& q) { EXPECT_FALSE(q.OnLeave(3)); },
       {4, 2, 2, 1},
       {{1, "a-1", UsedHow::kJoined, false}, {2, "a-2", UsedHow::kHandedOut, true}}},
      {"put name (its watch goes on)",
       [](NamePool& q) {
         NameArg none;
         EXPECT_FALSE(q.PutName({}, {"a", "a-1"}, none));
       },
       {4, 3, 1, 1},
       {{2, "a-2", UsedHow::kHandedOut, true}}},
      {"reload after a reconnect frees every name",
       [](NamePool& q) { EXPECT_FALSE(q.InitNames(true)); },
       {4, 4, 0, 1},
       {}},
  };
  for (const Step& s : steps) {
    s.act(*p);
    const auto census = Census(*p);
    ASSERT_EQ(census.size(), 2u) << s.what;
    EXPECT_EQ(census.at("a"), s.a) << s.what;
    EXPECT_EQ(census.at("b"), bIdle) << s.what;
    EXPECT_THAT(UsedOf(*p, "a"), ::testing::ElementsAreArray(s.used)) << s.what;
  }
  EXPECT_FALSE(p->VisitUsed("nope", [](const UsedName&) { FAIL() << "visited"; }));
}

// A name being assigned shows when it was handed out and its deadline, one time-out later;
// when the time-out passes, the census counts it free and no longer being assigned.
TEST_F(NamePoolProbeTest, AssigningNamesCarrySinceAndDeadline) {
  constexpr auto kTimeout = 300ms;
  auto p = MakePool(kTimeout);
  const auto before = std::chrono::steady_clock::now();
  Get(*p, "b");
  const auto after = std::chrono::steady_clock::now();
  std::vector<UsedName> seen;
  std::string name;
  ASSERT_TRUE(p->VisitUsed("b", [&](const UsedName& u) {
    seen.push_back(u);
    name = u.Name;
  }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(name, "b-11");
  EXPECT_TRUE(seen[0].Assigning);
  EXPECT_GE(seen[0].Since, before);
  EXPECT_LE(seen[0].Since, after);
  EXPECT_EQ(seen[0].Deadline - seen[0].Since, kTimeout);

  ASSERT_TRUE(p->WaitWatches(0, 10s));
  EXPECT_EQ(Census(*p).at("b"), (Counts{2, 2, 0, 0}));
  EXPECT_TRUE(UsedOf(*p, "b").empty());
}

// A census taken while callers hand names out and give them back never counts more free names
// than there are, and once they stop it matches a count of the table's entries.
TEST_F(NamePoolProbeTest, CensusAddsUpUnderLoad) {
  auto p = MakePool(std::chrono::hours(1));
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        NameArg reply;
        if (!p->GetName({}, {"a", ""}, reply)) {
          NameArg none;
          (void)p->PutName({}, {"a", reply.Name}, none);
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    p->Census([](const AppCensus& c) {
      ASSERT_LE(c.Free, c.Total) << c.App;
      if (c.App == "b") {
        ASSERT_EQ(c.Assigning, 0u);  // nobody asks for b's names
      }
    });
  }
  stop = true;
  for (auto& t : callers) {
    t.join();
  }
  std::size_t free = 0;
  for (const NameState& n : p->Names("a")) {
    free += n.Used ? 0 : 1;
  }
  EXPECT_EQ(free, 4u);
  EXPECT_EQ(Census(*p).at("a"), (Counts{4, 4, 0, p->PendingWatches()}));
}

}  // namespace
}  // namespace app
