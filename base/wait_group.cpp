#include "base/wait_group.hpp"

#include <cassert>

namespace base {

void WaitGroup::Add(std::int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  assert(count_ >= 0);
  if (count_ <= 0) {
    zero_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_ <= 0; });
}

bool WaitGroup::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return zero_.wait_until(lock, deadline, [this] { return count_ <= 0; });
}

std::int64_t WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace base
