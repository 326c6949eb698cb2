#include "base/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/runtime.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

class BridgeTest : public ::testing::Test {
 protected:
  Runtime rt_{Runtime::Options{.loops = 2, .workers = 2, .short_workers = 2}};
};

TEST_F(BridgeTest, RunBlockingCarriesEveryKindOfResult) {
  auto value = RunBlocking(
      rt_.IoExecutor(), []() -> asio::awaitable<int> { co_return 7; }(), 1s);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);

  // An expected of the coroutine is the result itself, not nested in another.
  auto failed = RunBlocking(
      rt_.IoExecutor(),
      []() -> asio::awaitable<std::expected<int, Error>> {
        co_return std::unexpected(Error("no such row"));
      }(),
      1s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "no such row");

  Error err = RunBlocking(
      rt_.IoExecutor(), []() -> asio::awaitable<Error> { co_return Error("refused"); }(), 1s);
  EXPECT_EQ(err.Text(), "refused");

  std::atomic<bool> ran{false};
  Error ok = RunBlocking(
      rt_.IoExecutor(),
      [](std::atomic<bool>& r) -> asio::awaitable<void> {
        r = true;
        co_return;
      }(ran),
      1s);
  EXPECT_FALSE(ok) << ok.Text();
  EXPECT_TRUE(ran);

  Error thrown = RunBlocking(
      rt_.IoExecutor(),
      []() -> asio::awaitable<void> {
        throw std::runtime_error("decoder gave up");
        co_return;
      }(),
      1s);
  EXPECT_EQ(thrown.Text(), "decoder gave up");
}

TEST_F(BridgeTest, RunBlockingRefusesOnALoop) {
  std::promise<Error> got;
  asio::post(rt_.Loop(1), [&] {
    got.set_value(RunBlocking(
        rt_.IoExecutor(), []() -> asio::awaitable<Error> { co_return Error{}; }(), 1s));
  });
  const Error err = got.get_future().get();
  EXPECT_TRUE(err.IsKind(ErrorKind::kOnLoop)) << err.Text();
  EXPECT_TRUE(err.Is(ErrOnLoop));
  EXPECT_FALSE(RefuseOnLoop());
}

// A coroutine that never finishes: the wait ends at its bound, and the coroutine is cancelled
// rather than left waiting.
TEST_F(BridgeTest, AnOverrunIsATimeoutAndCancelsTheCoroutine) {
  std::promise<void> cancelled;
  auto op = [](Runtime& rt, std::promise<void>& c) -> asio::awaitable<Error> {
    asio::steady_timer t(rt.Io(), 1h);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) {
      c.set_value();
    }
    co_return Error{};
  };
  const auto start = std::chrono::steady_clock::now();
  const Error err = RunBlocking(rt_.IoExecutor(), op(rt_, cancelled), 100ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.IsKind(ErrorKind::kTimeout)) << err.Text();
  EXPECT_EQ(err.Text(), "no result within 100ms");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(cancelled.get_future().wait_for(5s), std::future_status::ready);
}

// OnWorker leaves the loop for the lane and comes back to the loop's thread.
TEST_F(BridgeTest, OnWorkerRunsOnTheLaneAndResumesOnTheLoop) {
  struct Seen {
    bool fn_on_loop = true;
    bool resumed_on_loop = false;
    int value = 0;
  };
  auto body = [](Runtime& rt) -> asio::awaitable<Seen> {
    Seen s;
    s.value = co_await OnWorker(rt.BlockingExecutor(), [&rt, &s] {
      s.fn_on_loop = rt.OnLoop();
      return 42;
    });
    s.resumed_on_loop = rt.OnLoop();
    co_await OnWorker(rt.Short(), [] {});  // a void job
    co_return s;
  };
  auto seen = RunBlocking(rt_.IoExecutor(), body(rt_), 5s);
  ASSERT_TRUE(seen.has_value()) << seen.error().Text();
  EXPECT_EQ(seen->value, 42);
  EXPECT_FALSE(seen->fn_on_loop);
  EXPECT_TRUE(seen->resumed_on_loop);
}

// A bound too large to add to the clock waits for the result instead of timing out at once.
TEST_F(BridgeTest, RunBlockingTakesABoundWithoutEnd) {
  auto value = RunBlocking(
      rt_.IoExecutor(), []() -> asio::awaitable<int> { co_return 3; }(),
      std::chrono::nanoseconds::max());
  ASSERT_TRUE(value.has_value()) << value.error().Text();
  EXPECT_EQ(*value, 3);
}

// The lane may be a job queue (a function that takes jobs) as well as an executor; an exception
// of the job reaches the waiting coroutine.
TEST_F(BridgeTest, OnWorkerTakesAJobQueueAndCarriesExceptions) {
  std::atomic<int> queued{0};
  auto strand = asio::make_strand(rt_.BlockingExecutor());
  std::function<void(std::move_only_function<void()>)> queue =
      [&queued, strand](std::move_only_function<void()> job) {
        ++queued;
        asio::post(strand, std::move(job));
      };
  auto body = [](const std::function<void(std::move_only_function<void()>)>& q)
      -> asio::awaitable<std::string> {
    const int n = co_await OnWorker(q, [] { return 5; });
    try {
      co_await OnWorker(q, []() -> int { throw std::runtime_error("reload failed"); });
    } catch (const std::runtime_error& e) {
      co_return std::to_string(n) + " " + e.what();
    }
    co_return "no exception";
  };
  auto got = RunBlocking(rt_.IoExecutor(), body(queue), 5s);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "5 reload failed");
  EXPECT_EQ(queued.load(), 2);
}

// A waiting coroutine that is cancelled (here by `||` with a timer) resumes at once, while its
// job still runs; the job's late result is dropped and the coroutine does not wait for it.
TEST_F(BridgeTest, ACancelledWaitForAWorkerEndsAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> job_done{false};
  auto body = [](Runtime& rt, std::shared_future<void> held,
                 std::atomic<bool>& done) -> asio::awaitable<std::string> {
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    // Named, not a temporary: g++ 12 destroys a lambda argument of a coroutine call twice when
    // the call is a temporary inside co_await.
    auto job = [held, &done] {
      held.wait();
      done = true;
      return 1;
    };
    auto r = co_await (OnWorker(rt.BlockingExecutor(), std::move(job)) ||
                       t.async_wait(asio::use_awaitable));
    co_return r.index() == 0 ? "worker" : "timer";
  };
  const auto start = std::chrono::steady_clock::now();
  auto got = RunBlocking(rt_.IoExecutor(), body(rt_, gate, job_done), 5s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "timer");
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(job_done);
  release.set_value();
  // The late result reaches nobody; the worker finishes on its own.
  for (int i = 0; i < 200 && !job_done; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(job_done);
}

}  // namespace
}  // namespace base
