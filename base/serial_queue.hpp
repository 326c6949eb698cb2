#pragma once

// Jobs run one after another in the order they were pushed, on threads that others share: a
// small strand over a post function (a worker lane, a thread pool, an executor). At most one
// job of a queue runs at a time and each job sees everything the one before it did; jobs of
// different queues run side by side. No thread is held while the queue is empty or waits for
// its turn on the lane: a queue with work has exactly one drain posted or running.
//
// Thread contract: Push and Size from any thread; never blocks. A job that throws is reported
// to the failure callback (if any) and the queue goes on with the next one.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace base {

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  using Job = std::move_only_function<void()>;
  // Runs a function on some thread later; must not run it inline.
  using Post = std::function<void(std::function<void()>)>;
  // Told the text of a job's exception.
  using OnFailure = std::function<void(std::string_view what)>;

  // How many jobs one drain runs before it gives its thread back to the lane.
  static constexpr std::size_t kBatch = 16;

  static std::shared_ptr<SerialQueue> Make(Post post, OnFailure onFailure = {});
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void Push(Job job);
  // Jobs pushed and not yet finished (the running one included).
  std::size_t Size() const;

 private:
  SerialQueue(Post post, OnFailure onFailure)
      : post_(std::move(post)), onFailure_(std::move(onFailure)) {}
  void schedule();
  void drain();

  const Post post_;
  const OnFailure onFailure_;
  mutable std::mutex mu_;
  std::deque<Job> jobs_;
  bool running_ = false;  // a drain is posted or running
  std::size_t size_ = 0;
};

}  // namespace base
