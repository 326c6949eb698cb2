#pragma once

// Collects the RPC framework's log lines (tessel::logger(), standard output by default) while it
// lives, and gives its output back at the end. For tests that link `tessel`.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/logger.hpp"

namespace moxtest {

class FrameworkLogCapture {
 public:
  FrameworkLogCapture() {
    previous_ = tessel::logger().SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~FrameworkLogCapture() { tessel::logger().SetOutput(previous_); }
  FrameworkLogCapture(const FrameworkLogCapture&) = delete;
  FrameworkLogCapture& operator=(const FrameworkLogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain `part`.
  std::size_t Count(std::string_view part) {
    std::size_t n = 0;
    for (const auto& l : Lines()) {
      n += l.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  bool Has(std::string_view part) { return Count(part) > 0; }
  // Waits until `n` lines have come, at most `limit`; false when they did not.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
  }

 private:
  tessel::DefaultLogger::Output previous_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace moxtest
