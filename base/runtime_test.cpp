#include "base/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace base {
namespace {

// The default loop count follows the CPUs this process may use, not the machine's CPU count:
// a service pinned to one CPU runs one loop.
TEST(RuntimeTest, DefaultLoopsFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &saved)) {
      first = i;
      break;
    }
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const unsigned cpus = Runtime::AvailableCpus();
  std::size_t loops = 0;
  {
    Runtime rt;
    loops = rt.Loops();
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(cpus, 1u);
  EXPECT_EQ(loops, 1u);
  EXPECT_EQ(Runtime::AvailableCpus(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

// Each loop runs on a thread of its own, which knows it is a loop thread; work runs on the
// workers, which are not loop threads; NextLoop goes round every loop.
TEST(RuntimeTest, LoopsAndWorkersAreSeparateThreads) {
  Runtime rt({.loops = 3, .workers = 2});
  ASSERT_EQ(rt.Loops(), 3u);
  EXPECT_EQ(rt.WorkerCount(), 2u);
  EXPECT_FALSE(rt.OnLoop());

  std::set<std::thread::id> loop_threads;
  for (std::size_t i = 0; i < rt.Loops(); ++i) {
    std::promise<std::pair<std::thread::id, bool>> p;
    asio::post(rt.Loop(i), [&] { p.set_value({std::this_thread::get_id(), rt.OnLoop()}); });
    auto [id, on_loop] = p.get_future().get();
    EXPECT_TRUE(on_loop);
    loop_threads.insert(id);
  }
  EXPECT_EQ(loop_threads.size(), 3u);

  std::promise<std::pair<std::thread::id, bool>> w;
  rt.Work([&] { w.set_value({std::this_thread::get_id(), rt.OnLoop()}); });
  auto [worker_id, worker_on_loop] = w.get_future().get();
  EXPECT_FALSE(worker_on_loop);
  EXPECT_FALSE(loop_threads.contains(worker_id));

  std::set<asio::io_context*> seen;
  for (int i = 0; i < 6; ++i) {
    seen.insert(&rt.NextLoop());
  }
  EXPECT_EQ(seen.size(), 3u);
}

// The two lanes share no thread: with every blocking thread held and more blocking jobs queued
// behind them, a short job runs at once, and the queued blocking jobs run in their turn once
// the held ones let go.
TEST(RuntimeTest, AFullBlockingLaneLeavesTheShortLaneFree) {
  Runtime rt({.loops = 1, .workers = 2, .short_workers = 2});
  EXPECT_EQ(rt.ShortCount(), 2u);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    rt.Blocking([&, released] {
      ++held;
      released.wait();
    });
  }
  std::promise<void> all_queued_ran;
  for (int i = 0; i < 10; ++i) {
    rt.Blocking([&] {
      if (++ran == 10) {
        all_queued_ran.set_value();
      }
    });
  }
  std::promise<std::thread::id> short_ran;
  rt.Work([&] { short_ran.set_value(std::this_thread::get_id()); });
  auto short_done = short_ran.get_future();
  ASSERT_EQ(short_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ran.load(), 0);
  release.set_value();
  auto queued = all_queued_ran.get_future();
  ASSERT_EQ(queued.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(held.load(), 2);
}

// Stop ends the loops although they hold work guards, and a second Stop is harmless; the
// installed runtime is uninstalled by it.
TEST(RuntimeTest, StopJoinsAndUninstalls) {
  auto rt = std::make_unique<Runtime>(Runtime::Options{.loops = 2, .workers = 1});
  Runtime::Install(rt.get());
  EXPECT_EQ(&Runtime::Get(), rt.get());
  rt->Stop();
  rt->Stop();
  EXPECT_NE(&Runtime::Get(), rt.get());
  rt.reset();
}

}  // namespace
}  // namespace base
