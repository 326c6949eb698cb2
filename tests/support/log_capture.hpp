#pragma once

// Captures the process log while alive: standard error goes to a file, whose records can be read
// at any time. What was captured is echoed to the real standard error at the end; if the process
// dies meanwhile (a sanitizer report), the file stays in /tmp.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace moxtest {

class LogCapture {
 public:
  struct Line {
    std::string level;
    std::string msg;
  };

  LogCapture() {
    std::fflush(stderr);
    char path[] = "/tmp/mox_logs_XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~LogCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    const std::string text = Text();
    std::fwrite(text.data(), 1, text.size(), stderr);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) {
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
  }

  // Every JSON record (with a level and a message) written so far.
  std::vector<Line> Lines() const {
    std::vector<Line> lines;
    const std::string text = Text();
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        end = text.size();
      }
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
  bool Has(const std::string& level, const std::string& msg) const { return Count(level, msg) > 0; }
  bool HasPrefix(const std::string& level, const std::string& prefix) const {
    return CountPrefix(level, prefix) > 0;
  }
  // Waits until a record of `level` starts with `prefix`.
  bool WaitPrefix(const std::string& level, const std::string& prefix,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (HasPrefix(level, prefix)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return HasPrefix(level, prefix);
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace moxtest
