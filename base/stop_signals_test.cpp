#include "base/stop_signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

// Each signal goes to the oldest watcher still waiting, once; a watcher may watch again from
// inside itself (the owner re-arms so); a signal with no watcher is caught and dropped; after
// Stop no watcher runs.
TEST(StopSignalsTest, OldestWatcherOnceThenDropped) {
  Runtime rt({.loops = 1});
  auto signals = StopSignals::Make(rt.Io());
  std::mutex mu;
  std::vector<std::pair<int, int>> got;  // watcher, signal
  std::promise<void> first_two;
  std::promise<void> rewatched;
  signals->Watch([&](int signo) {
    std::lock_guard lock(mu);
    got.emplace_back(1, signo);
  });
  signals->Watch([&](int signo) {
    {
      std::lock_guard lock(mu);
      got.emplace_back(2, signo);
    }
    signals->Watch([&](int s) {
      std::lock_guard lock(mu);
      got.emplace_back(3, s);
      rewatched.set_value();
    });
    first_two.set_value();
  });
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_EQ(first_two.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_EQ(::raise(SIGQUIT), 0);
  ASSERT_EQ(rewatched.get_future().wait_for(5s), std::future_status::ready);
  // Nobody waits: caught and dropped, the process goes on.
  ASSERT_EQ(::raise(SIGINT), 0);
  std::this_thread::sleep_for(50ms);
  signals->Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{1, SIGTERM}, {2, SIGHUP}, {3, SIGQUIT}}));
}

}  // namespace
}  // namespace base
