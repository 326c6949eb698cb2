#pragma once

// A counter of work in progress with a wait until it reaches zero (the transport server's
// close waits on one for the requests in flight). Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace base {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(std::int64_t n = 1);
  // One unit of work has ended; wakes the waiters when the count reaches zero.
  void Done() { Add(-1); }
  // Blocks until the count is zero (returns at once when it is).
  void Wait();
  // The same, until `deadline` at the latest; false when the count was not zero by then.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  std::int64_t Count() const;

  // RAII: Add(1) on construction, Done() on destruction or Release().
  class Hold {
   public:
    explicit Hold(WaitGroup& wg) : wg_(&wg) { wg_->Add(1); }
    Hold(Hold&& o) noexcept : wg_(o.wg_) { o.wg_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() { Release(); }
    void Release() {
      if (wg_ != nullptr) {
        wg_->Done();
        wg_ = nullptr;
      }
    }

   private:
    WaitGroup* wg_;
  };

 private:
  mutable std::mutex mu_;
  std::condition_variable zero_;
  std::int64_t count_ = 0;
};

}  // namespace base
