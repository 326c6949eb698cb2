/*
 * Runs a child binary with both output streams on pipes and turns its log into counters. A reader
 * thread polls the pipes, cuts what arrives into lines and passes each to Line, which updates the
 * counters, the kept tail and the set of running watches under one mutex. Counts and Tail copy
 * that state under the same mutex, so they can be called while the child is writing. Terminate
 * reaps the child; the destructor does so if nothing has yet, then stops the thread.
 */
#include "bench/soak/service_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace soak {

namespace {

constexpr std::size_t kTailLines = 60;

bool EndsWith(const std::string& s, std::string_view end) { return s.ends_with(end); }

}  // namespace

ServiceProcess::ServiceProcess(const std::string& binary, const std::filesystem::path& dir) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  // dup2 clears close-on-exec on descriptors 1 and 2, so the new program keeps just those two pipe
  // ends. The parent closes its own write ends below, since a pipe reports its end only when no
  // writer is left.
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::chdir(dir.c_str()) != 0) {
      ::_exit(127);
    }
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
  // Started last, because Read copies out_ and err_ once at its start.
  reader_ = std::thread([this] { Read(); });
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The thread is joined before its descriptors are closed. The byte wakes a poll that would
  // otherwise wait for as long as some process holds a write end open.
  if (reader_.joinable()) {
    const char c = 0;
    (void)!::write(wake_[1], &c, 1);
    reader_.join();
  }
  for (int fd : {out_, err_, wake_[0], wake_[1]}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void ServiceProcess::Read() {
  std::string buf[2];
  int fds[2] = {out_, err_};
  char chunk[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    // poll skips a negative descriptor, so a stream that has ended stays in the array without
    // waking the loop.
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (p[2].revents != 0) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      const ssize_t n = ::read(fds[i], chunk, sizeof chunk);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) {
          continue;
        }
        fds[i] = -1;  // closed by the destructor
        continue;
      }
      buf[i].append(chunk, static_cast<std::size_t>(n));
      std::size_t from = 0;
      // With "a\nb\nc" in the buffer, "a" and "b" go out and "c" stays until a later read
      // completes it.
      for (std::size_t nl; (nl = buf[i].find('\n', from)) != std::string::npos; from = nl + 1) {
        Line(i == 1, buf[i].substr(from, nl - from));
      }
      buf[i].erase(0, from);
    }
  }
  ended_.store(true);
}

void ServiceProcess::Line(bool err, const std::string& line) {
  std::lock_guard lock(mu_);
  tail_.push_back((err ? "err: " : "out: ") + line);
  if (tail_.size() > kTailLines) {
    tail_.pop_front();
  }
  if (!err) {
    if (line.find("[ERROR]") != std::string::npos) {
      ++counts_.framework_errors;
    }
    return;
  }
  // With exceptions off, a line that isn't JSON comes back as discarded; it stays in the tail but
  // isn't counted.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return;
  }
  const std::string level = j.value("level", "");
  const std::string msg = j.value("msg", "");
  if (level != "info" && level != "debug" && level != "warn") {
    ++counts_.errors;
  }
  // One table's lines come in the order of its changes, so a watch is followed by name.
  const auto ended = [this](const std::string& watch) {
    if (watching_.erase(watch) == 0) {
      ++counts_.unmatched;
    }
  };
  if (const auto at = msg.find(" get name: "); at != std::string::npos) {
    ++counts_.handed_out;
    // "game get name: g_1" gives the key "game g_1": `at` is 4 and the name starts 11 characters
    // later. A failed insert means the key is still there from an earlier hand-out, and it now
    // stands for the new watch.
    if (!watching_.insert(msg.substr(0, at) + " " + msg.substr(at + 11)).second) {
      ++counts_.stale;
    }
  } else if (EndsWith(msg, " successfully connected")) {
    ++counts_.connected;
    // "<app> name: [<id>] <name> successfully connected"
    const auto app_end = msg.find(" name: [");
    const auto name_at = msg.find("] ", app_end);
    if (app_end != std::string::npos && name_at != std::string::npos) {
      // 23 is the length of " successfully connected".
      ended(msg.substr(0, app_end) + " " +
            msg.substr(name_at + 2, msg.size() - 23 - (name_at + 2)));
    }
  } else if (msg.starts_with("recycle ")) {
    ++counts_.recycled;
    // "recycle <app> name: [<id>] <name>"
    const auto app_end = msg.find(" name: [");
    const auto name_at = msg.find("] ", app_end);
    if (app_end != std::string::npos && name_at != std::string::npos) {
      ended(msg.substr(8, app_end - 8) + " " + msg.substr(name_at + 2));
    }
  } else if (msg.find(" put name: ") != std::string::npos) {
    ++counts_.put;
  } else if (msg.find(" server [") != std::string::npos && EndsWith(msg, " join")) {
    ++counts_.joined;
  } else if (msg.find(" server [") != std::string::npos && EndsWith(msg, " leave")) {
    ++counts_.left;
  } else if (msg.starts_with("init names (false)")) {
    ++counts_.reloads;
  }
}

LogCounts ServiceProcess::Counts() {
  std::lock_guard lock(mu_);
  return counts_;
}

std::string ServiceProcess::Tail() {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& l : tail_) {
    all += l + "\n";
  }
  return all;
}

std::uint64_t ServiceProcess::Rss() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) {
      // stoull skips the blanks and stops before "kB": 2048 kB gives 2097152 bytes.
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

int ServiceProcess::Terminate(std::chrono::milliseconds limit) {
  if (reaped_) {
    return -1;
  }
  ::kill(pid_, SIGTERM);
  const auto end = Clock::now() + limit;
  int status = 0;
  pid_t got = 0;
  while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running at the limit, or waitpid failed.
  if (got != pid_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return -1;
  }
  reaped_ = true;
  // The last lines are read before the counts are taken.
  for (int i = 0; i < 200 && !ended_.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace soak
