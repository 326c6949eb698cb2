/*
 * Redirects file descriptor 2 into an unlinked temporary file for as long as a LogCapture lives,
 * then puts the old descriptor back and replays the captured text to it. The query methods read
 * the file from its start on each call, so they see what has been written so far, and they build
 * on each other: Text feeds Lines, Lines feeds the counters, and WaitPrefix polls a counter.
 * Captures may nest if they end in reverse order.
 */
#pragma once

// Test support: captures the process log (standard error) while alive and reads its records.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace mox::test {

class LogCapture {
 public:
  struct Line {
    std::string level;
    std::string msg;
  };

  LogCapture() {
    std::fflush(stderr);
    char path[] = "/tmp/mox_logs_XXXXXX";
    // Unlinking right after opening leaves the file reachable only through its descriptors, so it
    // disappears once they are closed.
    fd_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~LogCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    // Runs after descriptor 2 is restored, so the replay reaches the previous output, and before
    // fd_ is closed, because Text reads from it.
    const std::string text = Text();
    std::fwrite(text.data(), 1, text.size(), stderr);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      // Descriptor 2 shares its file position with fd_; pread uses its own offset, so reading does
      // not move the place where the next log write lands.
      const ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) {
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
  }

  std::vector<Line> Lines() const {
    std::vector<Line> lines;
    const std::string text = Text();
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        end = text.size();
      }
      // With exceptions off, a line that is not JSON yields a discarded value, which is_object
      // rejects. A half-written last record is skipped the same way and picked up by a later call.
      auto j = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
      if (j.is_object() && j.contains("level") && j.contains("msg")) {
        lines.push_back({j["level"].get<std::string>(), j["msg"].get<std::string>()});
      }
      start = end + 1;
    }
    return lines;
  }

  int Count(const std::string& level, const std::string& msg) const {
    int n = 0;
    for (const Line& l : Lines()) {
      n += l.level == level && l.msg == msg ? 1 : 0;
    }
    return n;
  }
  int CountPrefix(const std::string& level, const std::string& prefix) const {
    int n = 0;
    for (const Line& l : Lines()) {
      n += l.level == level && l.msg.starts_with(prefix) ? 1 : 0;
    }
    return n;
  }
  // Waits until a record of `level` starts with `prefix`.
  bool WaitPrefix(const std::string& level, const std::string& prefix,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (CountPrefix(level, prefix) > 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look catches a record that arrived during the final sleep, and gives a zero limit
    // one check.
    return CountPrefix(level, prefix) > 0;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace mox::test
