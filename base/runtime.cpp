#include "base/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace base {

namespace {

// An io_context whose services can be shut down before it is destroyed.
class LoopContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void Shutdown() { shutdown(); }
};

std::atomic<Runtime*> installed{nullptr};

// Which runtime's loop this thread runs, if any.
thread_local const Runtime* current_loop_owner = nullptr;

unsigned LoopCount(const Runtime::Options& o) {
  return o.loops != 0 ? o.loops : Runtime::AvailableCpus();
}

std::size_t LaneThreads(unsigned set, std::size_t loops) {
  return set != 0 ? set : std::max<std::size_t>(2, loops);
}

}  // namespace

unsigned Runtime::AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(Options options)
    : worker_count_(LaneThreads(options.workers, LoopCount(options))),
      workers_(worker_count_),
      short_count_(LaneThreads(options.short_workers, LoopCount(options))),
      short_(short_count_) {
  const unsigned n = LoopCount(options);
  loops_.reserve(n);
  guards_.reserve(n);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    // One thread runs each loop, so asio may skip its internal locking for it.
    loops_.push_back(std::make_unique<LoopContext>(1));
    guards_.push_back(asio::make_work_guard(*loops_.back()));
  }
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this, i] {
      current_loop_owner = this;
      loops_[i]->run();
    });
  }
}

Runtime::~Runtime() { Stop(); }

Runtime& Runtime::Get() {
  if (Runtime* rt = installed.load(std::memory_order_acquire)) {
    return *rt;
  }
  static Runtime fallback;
  return fallback;
}

void Runtime::Install(Runtime* rt) { installed.store(rt, std::memory_order_release); }

void Runtime::Uninstall(Runtime* rt) {
  Runtime* expected = rt;
  installed.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

asio::io_context& Runtime::NextLoop() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

bool Runtime::OnLoop() const { return current_loop_owner == this; }

bool Runtime::OnAnyLoop() { return current_loop_owner != nullptr; }

void Runtime::Stop() { (void)StopWithin(std::chrono::milliseconds::max()); }

bool Runtime::StopWithin(std::chrono::milliseconds lanes) {
  if (stopped_.exchange(true)) {
    return true;
  }
  guards_.clear();
  for (auto& loop : loops_) {
    loop->stop();
  }
  for (auto& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  workers_.stop();
  short_.stop();
  if (lanes == std::chrono::milliseconds::max()) {
    workers_.join();
    short_.join();
  } else {
    // The lanes are joined on a thread of their own, so that the wait has a bound; one left
    // behind keeps this runtime (it is never destroyed then).
    struct Joined {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto joined = std::make_shared<Joined>();
    std::thread joiner([this, joined] {
      workers_.join();
      short_.join();
      std::lock_guard lock(joined->mu);
      joined->done = true;
      joined->cv.notify_all();
    });
    std::unique_lock lock(joined->mu);
    if (!joined->cv.wait_for(lock, lanes, [&] { return joined->done; })) {
      lock.unlock();
      joiner.detach();
      return false;
    }
    lock.unlock();
    joiner.join();
  }
  // What is left on the loops goes while every loop still exists: a pending handler or a
  // suspended coroutine may own an object of another loop (a connection, a timer) or post to
  // one as it goes. First what is ready runs, on this thread, now that no loop thread is left;
  // then each loop's services shut down, destroying what still waits, in rounds, since a
  // destroyed handler may hand work to a loop already passed.
  // (Bounded: a coroutine that keeps posting to itself would otherwise never let this end.)
  for (int round = 0, ran = 1; ran != 0 && round < 100; ++round) {
    ran = 0;
    for (auto& loop : loops_) {
      loop->restart();
      ran += loop->poll() > 0 ? 1 : 0;
    }
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& loop : loops_) {
      static_cast<LoopContext&>(*loop).Shutdown();
    }
  }
  Uninstall(this);
  return true;
}

void LineBufferStdout() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

}  // namespace base
