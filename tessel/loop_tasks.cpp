/*
 * Counts tasks posted to event loops and lets one thread wait until the count is back at zero. Add
 * raises the count and posts; Run starts a task at most once and hands it a callback that lowers
 * the count. Wait sleeps on that count and itself runs tasks whose loop has stopped.
 */
#include "tessel/loop_tasks.hpp"

#include <boost/asio/post.hpp>

#include <utility>

#include "base/bridge.hpp"

namespace tessel {

LoopTasks::LoopTasks() : state_(std::make_shared<State>()) {}

void LoopTasks::State::CountDown() {
  std::lock_guard lock(mu);
  --remaining;
  cv.notify_all();
}

void LoopTasks::Run(const std::shared_ptr<Item>& item, const std::shared_ptr<State>& state) {
  if (item->claimed.exchange(true)) {
    return;
  }
  // `done` may be called more than once by a careless task; only the first counts.
  auto once = std::make_shared<std::atomic<bool>>(false);
  item->task([state, once] {
    if (!once->exchange(true)) {
      state->CountDown();
    }
  });
}

void LoopTasks::Add(asio::io_context& loop, Task task) {
  auto item = std::make_shared<Item>();
  item->loop = &loop;
  item->task = std::move(task);
  {
    // Counted before posting, as the loop may finish the task before Add returns.
    std::lock_guard lock(state_->mu);
    ++state_->remaining;
  }
  items_.push_back(item);
  asio::post(loop, [item, state = state_] { Run(item, state); });
}

void LoopTasks::AddSync(asio::io_context& loop, std::function<void()> fn) {
  Add(loop, [fn = std::move(fn)](Done done) {
    fn();
    done();
  });
}

bool LoopTasks::Wait(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono_literals;
  if (base::RefuseOnLoop()) {
    return false;
  }
  std::unique_lock lock(state_->mu);
  while (state_->remaining > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    // A loop that stops does not signal `cv`, so the wait ends every 20 ms to look for one.
    const auto until = std::min(deadline, now + 20ms);
    if (state_->cv.wait_until(lock, until, [&] { return state_->remaining == 0; })) {
      break;
    }
    // Unlocked because a task run here may call CountDown, which takes the same mutex.
    lock.unlock();
    for (const auto& item : items_) {
      if (!item->claimed.load() && item->loop->stopped()) {
        Run(item, state_);
      }
    }
    lock.lock();
  }
  return true;
}

}  // namespace tessel
