#pragma once

// Work handed to event loops by a thread outside them, which then waits for all of it: the
// transport server's close stops, drains and closes each connection on its own loop this way.
// A task whose loop no longer runs (the runtime was stopped) runs on the waiting thread, so a
// wait never depends on a loop that is gone.
//
// Thread contract: one thread adds and waits, never an event loop (a wait there could wait for
// its own loop: `Wait` refuses at once, base::RefuseOnLoop); the tasks run on their loops.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/asio.hpp"

namespace tessel {

class LoopTasks {
 public:
  // A task calls `done` when it has finished, at once or later on its loop.
  using Done = std::function<void()>;
  using Task = std::function<void(Done done)>;

  LoopTasks();
  // Posts `task` to `loop`.
  void Add(asio::io_context& loop, Task task);
  // The same, for a task that has finished when it returns.
  void AddSync(asio::io_context& loop, std::function<void()> fn);
  // Waits until every task is done; false when `deadline` came first, or at once on an event
  // loop (the tasks then still run later, on their loops).
  bool Wait(std::chrono::steady_clock::time_point deadline =
                std::chrono::steady_clock::time_point::max());

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t remaining = 0;
    void CountDown();
  };
  struct Item {
    asio::io_context* loop;
    Task task;
    std::atomic<bool> claimed{false};
  };
  static void Run(const std::shared_ptr<Item>& item, const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::vector<std::shared_ptr<Item>> items_;
};

}  // namespace tessel
