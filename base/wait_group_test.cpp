/*
 * Starts eight threads that each raise a counter and then release a hold, and checks that Wait
 * sees all eight.
 */
#include "base/wait_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

// Wait returns only after every hold has been released.
TEST(WaitGroupTest, WaitsForAllHolds) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  std::vector<WaitGroup::Hold> holds;
  // Every hold is taken before a thread starts, so Wait cannot return on an early zero.
  for (int i = 0; i < 8; ++i) {
    holds.emplace_back(wg);
  }
  for (auto& h : holds) {
    threads.emplace_back([&finished, hold = std::move(h)]() mutable {
      finished.fetch_add(1);
      hold.Release();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(wg.Count(), 0);
  for (auto& t : threads) {
    t.join();
  }
}

}  // namespace
}  // namespace base
