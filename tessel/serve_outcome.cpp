/*
 * Hands one result to any number of waiters: the first Set stores it, wakes blocked Wait callers
 * and runs the queued callbacks.
 */
#include "tessel/serve_outcome.hpp"

#include <utility>

namespace tessel {

std::shared_ptr<ServeOutcome> ServeOutcome::Done(base::Error err) {
  auto o = std::make_shared<ServeOutcome>();
  o->Set(std::move(err));
  return o;
}

bool ServeOutcome::Set(base::Error err) {
  std::vector<std::function<void(const base::Error&)>> then;
  {
    std::lock_guard lock(mu_);
    if (err_) {
      return false;
    }
    err_ = std::move(err);
    // Callbacks leave the lock's scope before they run, so one may call IsSet or Then here without
    // deadlock.
    then.swap(then_);
  }
  cv_.notify_all();
  for (auto& fn : then) {
    fn(*err_);
  }
  return true;
}

void ServeOutcome::Then(std::function<void(const base::Error&)> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      then_.push_back(std::move(fn));
      return;
    }
  }
  // Reading without the lock works because err_ never changes once set.
  fn(*err_);
}

base::Error ServeOutcome::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_.has_value(); });
  return *err_;
}

bool ServeOutcome::IsSet() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

}  // namespace tessel
