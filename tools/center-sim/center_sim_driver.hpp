#pragma once

// Test-side driver of tools/center-sim: starts the program on free loopback ports, sends control
// commands and waits for the events it reports, each with a time limit. One driver belongs to
// one test thread. MOX_CENTER_SIM_BINARY names the program (set by the center_sim_driver
// CMake target).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mox_test {

class CenterSim {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CenterSim(std::vector<std::string> args = {},
                     std::string binary = MOX_CENTER_SIM_BINARY) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    // Events come through the control channel; standard output carries only the first line.
    std::vector<std::string> argv = {binary, "--events-stdout", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ < 0) {
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> cargs;
      for (auto& a : argv) {
        cargs.push_back(a.data());
      }
      cargs.push_back(nullptr);
      ::execv(binary.c_str(), cargs.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    const std::string first = ReadLine(out_, outBuf_, Clock::now() + std::chrono::seconds(10));
    if (std::sscanf(first.c_str(), "center-sim port=%d control=%d", &port_, &controlPort_) != 2) {
      throw std::runtime_error("center-sim did not start: " + first);
    }
    ctl_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(controlPort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(ctl_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("cannot reach the control port");
    }
    // Events go only to a client that asks; this one asks before any service can connect.
    if (const std::string r = Command("events on"); r != "ok events=on") {
      throw std::runtime_error("center-sim did not take \"events on\": " + r);
    }
  }

  ~CenterSim() {
    if (ctl_ >= 0) {
      ::close(ctl_);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      const auto end = Clock::now() + std::chrono::seconds(5);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        ::usleep(10000);
      }
    }
    if (out_ >= 0) {
      ::close(out_);
    }
  }
  CenterSim(const CenterSim&) = delete;
  CenterSim& operator=(const CenterSim&) = delete;

  int Port() const { return port_; }
  int ControlPort() const { return controlPort_; }

  // Sends one command and returns its reply ("ok ..." or "err ..."); events that arrive
  // meanwhile are kept for WaitEvent.
  std::string Command(const std::string& line,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string l = line + "\n";
    if (::send(ctl_, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size())) {
      return "err control channel closed";
    }
    const auto end = Clock::now() + limit;
    for (;;) {
      const std::string got = ReadLine(ctl_, ctlBuf_, end);
      if (got.empty()) {
        return "err no reply";
      }
      if (got.rfind("event ", 0) == 0) {
        events_.push_back(got);
        continue;
      }
      return got;
    }
  }

  // The first event not yet waited for that starts with `prefix` (events before it are passed
  // over); nullopt when none came within the limit.
  std::optional<std::string> WaitEvent(const std::string& prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = Clock::now() + limit;
    for (;;) {
      while (next_ < events_.size()) {
        const std::string& e = events_[next_++];
        if (e.rfind(prefix, 0) == 0) {
          return e;
        }
      }
      const std::string got = ReadLine(ctl_, ctlBuf_, end);
      if (got.empty()) {
        return std::nullopt;
      }
      events_.push_back(got);
    }
  }

  // Every event seen so far.
  const std::vector<std::string>& Events() const { return events_; }

  // The value of `key=` in an event line ("" when absent).
  static std::string Field(const std::string& event, const std::string& key) {
    const std::string k = " " + key + "=";
    const auto at = event.find(k);
    if (at == std::string::npos) {
      return "";
    }
    const auto from = at + k.size();
    return event.substr(from, event.find(' ', from) - from);
  }

 private:
  // One line without its newline; empty when the stream ended or the time ran out.
  static std::string ReadLine(int fd, std::string& buf, Clock::time_point end) {
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) {
        return "";
      }
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return "";
      }
      char chunk[4096];
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) {
        return "";
      }
      buf.append(chunk, static_cast<std::size_t>(got));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int ctl_ = -1;
  int port_ = 0;
  int controlPort_ = 0;
  std::string outBuf_;
  std::string ctlBuf_;
  std::vector<std::string> events_;
  std::size_t next_ = 0;
};

}  // namespace mox_test
