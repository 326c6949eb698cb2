#pragma once

// The process harness of the binary tests and the soak: runs a program (the real moxname binary)
// in a working directory of its own, reads its standard output and standard error, waits for
// log lines and signals it. Either it keeps all output (`out()`, `err()`, for tests), or it hands
// each complete line to a sink and keeps nothing (a soak writes millions of lines). One harness
// belongs to one thread; `Signal` and `Pid` from any thread.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace moxtest {

// A fresh directory under the temp folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "moxname_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void Write(const std::string& name, std::string_view content) const {
    std::ofstream out(path_ / name, std::ios::binary);
    out << content;
  }

 private:
  std::filesystem::path path_;
};

// One run of the binary. Exit() gives the exit status, or 128 + the signal that ended it.
class Process {
 public:
  using Clock = std::chrono::steady_clock;

  // Each complete line of either stream, without its newline; `err` tells standard error.
  using LineSink = std::function<void(bool err, std::string_view line)>;

  // Starts `binary` in `cwd`. With a sink, output goes to it and out()/err() stay empty.
  Process(const std::string& binary, const std::filesystem::path& cwd, LineSink sink = {})
      : Process(binary, {}, cwd, std::move(sink)) {}

  // The same with arguments after the program's name.
  Process(const std::string& binary, const std::vector<std::string>& args,
          const std::filesystem::path& cwd, LineSink sink = {})
      : sink_(std::move(sink)) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (::chdir(cwd.c_str()) != 0) {
        ::_exit(127);
      }
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~Process() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    CloseFds();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads output until standard error holds needle and the end of its line (a record longer
  // than one read arrives in pieces), the output ends or the time is up.
  bool WaitForStderr(std::string_view needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + timeout;
    while (!HasLine(err_, needle)) {
      if (!ReadSome(deadline)) {
        return err_.find(needle) != std::string::npos;
      }
    }
    return true;
  }

  // Reads what comes within `d`; false once both output streams have ended.
  bool Pump(std::chrono::milliseconds d) {
    ReadSome(Clock::now() + d);
    return !Ended();
  }

  void Signal(int signo) { ::kill(pid_, signo); }
  pid_t Pid() const { return pid_; }
  // True once both output streams have ended (the process is ending or gone).
  bool Ended() const { return out_fd_ < 0 && err_fd_ < 0; }

  // Reads the output to its end and reaps the process; -1 when it did not end in time (it is
  // then killed).
  int Exit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + timeout;
    while (ReadSome(deadline)) {
    }
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      return -1;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    if (WIFEXITED(status)) {
      return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One poll round; false when both streams have ended or the deadline passed.
  bool ReadSome(Clock::time_point deadline) {
    if (out_fd_ < 0 && err_fd_ < 0) {
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno != EINTR) {
      return false;
    }
    Drain(fds[0], out_fd_, out_);
    Drain(fds[1], err_fd_, err_);
    return true;
  }

  static bool HasLine(const std::string& text, std::string_view needle) {
    const auto at = text.find(needle);
    return at != std::string::npos && text.find('\n', at + needle.size()) != std::string::npos;
  }

  void Drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      return;
    }
    const bool is_err = &fd == &err_fd_;
    std::string& pending = sink_ ? pending_[is_err ? 1 : 0] : into;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      pending.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
    if (!sink_) {
      return;
    }
    std::size_t from = 0;
    for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      sink_(is_err, std::string_view(pending).substr(from, nl - from));
    }
    pending.erase(0, from);
    if (fd < 0 && !pending.empty()) {
      sink_(is_err, pending);  // the last line, without its newline
      pending.clear();
    }
  }

  void CloseFds() {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    out_fd_ = err_fd_ = -1;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  LineSink sink_;
  std::string pending_[2];  // with a sink: the start of a line not yet ended, per stream
};

// True when `text` has the form `shape`, in which '#' stands for one digit, '+' for one or more
// digits, '*' for any run of characters, and every other character for itself.
inline bool Shaped(std::string_view text, std::string_view shape) {
  if (shape.empty()) {
    return text.empty();
  }
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  switch (shape[0]) {
    case '*':
      for (std::size_t skip = 0; skip <= text.size(); ++skip) {
        if (Shaped(text.substr(skip), shape.substr(1))) {
          return true;
        }
      }
      return false;
    case '+': {
      std::size_t n = 0;
      while (n < text.size() && digit(text[n])) {
        ++n;
      }
      for (; n > 0; --n) {
        if (Shaped(text.substr(n), shape.substr(1))) {
          return true;
        }
      }
      return false;
    }
    case '#':
      return !text.empty() && digit(text[0]) && Shaped(text.substr(1), shape.substr(1));
    default:
      return !text.empty() && text[0] == shape[0] && Shaped(text.substr(1), shape.substr(1));
  }
}

// The log records on standard error, one JSON object per line; other lines are passed over.
inline std::vector<nlohmann::json> Records(const std::string& err) {
  std::vector<nlohmann::json> records;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      records.push_back(std::move(j));
    }
  }
  return records;
}

}  // namespace moxtest
