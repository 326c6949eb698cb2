#include "base/serial_queue.hpp"

#include <exception>

namespace base {

std::shared_ptr<SerialQueue> SerialQueue::Make(Post post, OnFailure onFailure) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(post), std::move(onFailure)));
}

void SerialQueue::Push(Job job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    ++size_;
    if (running_) {
      return;
    }
    running_ = true;
  }
  schedule();
}

std::size_t SerialQueue::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

void SerialQueue::schedule() {
  post_([self = shared_from_this()] { self->drain(); });
}

void SerialQueue::drain() {
  for (std::size_t i = 0; i < kBatch; ++i) {
    Job job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) {
        running_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      if (onFailure_) {
        onFailure_(e.what());
      }
    } catch (...) {
      if (onFailure_) {
        onFailure_("unknown failure");
      }
    }
    job = nullptr;  // what the job holds goes before the next one starts
    std::lock_guard lock(mu_);
    --size_;
  }
  {
    std::lock_guard lock(mu_);
    if (jobs_.empty()) {
      running_ = false;
      return;
    }
  }
  // More waits: back to the lane, so that one busy queue does not keep a thread to itself.
  schedule();
}

}  // namespace base
