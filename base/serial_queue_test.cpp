#include "base/serial_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/asio.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

SerialQueue::Post On(asio::thread_pool& pool) {
  return [&pool](std::function<void()> f) { asio::post(pool, std::move(f)); };
}

// Jobs pushed from several threads at once run one at a time, each producer's in the order it
// pushed them, and every one runs; the record they append to has no lock of its own, so jobs
// that overlapped would also show under the thread sanitizer.
TEST(SerialQueueTest, OneAtATimeInPushOrder) {
  constexpr int kProducers = 4;
  constexpr int kJobs = 3000;
  asio::thread_pool pool(4);
  auto q = SerialQueue::Make(On(pool));
  std::vector<std::pair<int, int>> ran;  // (producer, sequence), written by the jobs only
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> finished{0};
  std::promise<void> all;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kJobs; ++i) {
        q->Push([&, p, i] {
          if (inside.fetch_add(1) != 0) {
            overlaps.fetch_add(1);
          }
          ran.emplace_back(p, i);
          inside.fetch_sub(1);
          if (finished.fetch_add(1) + 1 == kProducers * kJobs) {
            all.set_value();
          }
        });
      }
    });
  }
  for (auto& t : producers) {
    t.join();
  }
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  pool.join();
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(ran.size(), std::size_t{kProducers * kJobs});
  std::vector<int> next(kProducers, 0);
  for (const auto& [p, i] : ran) {
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
  }
  EXPECT_EQ(q->Size(), 0u);
}

// A job that throws is reported and the jobs after it still run, in order.
TEST(SerialQueueTest, FailingJobsDoNotStopTheQueue) {
  asio::thread_pool pool(2);
  std::vector<std::string> failures;  // written by the queue's jobs only
  auto q = SerialQueue::Make(On(pool), [&](std::string_view what) { failures.emplace_back(what); });
  std::vector<int> ran;
  std::promise<void> done;
  q->Push([&] { ran.push_back(1); });
  q->Push([] { throw std::runtime_error("boom"); });
  q->Push([&] { ran.push_back(2); });
  q->Push([] { throw 7; });
  q->Push([&] {
    ran.push_back(3);
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  pool.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(failures, (std::vector<std::string>{"boom", "unknown failure"}));
}

// Two queues on one pool run side by side: a job of the first waits for a job of the second,
// which only works if the second's job is not held behind it.
TEST(SerialQueueTest, QueuesRunSideBySide) {
  asio::thread_pool pool(2);
  auto a = SerialQueue::Make(On(pool));
  auto b = SerialQueue::Make(On(pool));
  std::promise<void> fromB;
  std::promise<bool> sawB;
  a->Push([&] { sawB.set_value(fromB.get_future().wait_for(10s) == std::future_status::ready); });
  b->Push([&] { fromB.set_value(); });
  auto saw = sawB.get_future();
  ASSERT_EQ(saw.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(saw.get());
  pool.join();
}

}  // namespace
}  // namespace base
