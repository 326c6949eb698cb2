#pragma once

// A real headless Chromium for page tests: the DOM it built from a URL (`--dump-dom`) and a
// screenshot of it. Each call is one browser process with a profile of its own, killed when it
// does not end within its bound. Blocking; for test threads only.
//
//   moxtest::Chromium chrome;
//   if (!chrome.Found()) GTEST_SKIP() << chrome.Why();
//   auto dom = chrome.DumpDom("http://127.0.0.1:8090/status");

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace moxtest {

class Chromium {
 public:
  // The browser from $MOX_CHROMIUM, else /usr/bin/chromium.
  Chromium() {
    const char* env = std::getenv("MOX_CHROMIUM");
    binary_ = env != nullptr && *env != '\0' ? env : "/usr/bin/chromium";
    char tmpl[] = "/tmp/mox_chromium_XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) {
      profile_ = tmpl;
    }
  }
  ~Chromium() {
    std::error_code ec;
    if (!profile_.empty()) {
      std::filesystem::remove_all(profile_, ec);
    }
  }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  bool Found() const { return ::access(binary_.c_str(), X_OK) == 0 && !profile_.empty(); }
  std::string Why() const { return binary_ + " is not there (scripts/install-deps installs it)"; }
  // What the browser said on standard error in its last run.
  const std::string& Log() const { return log_; }

  // The document after parsing and layout, serialised; nullopt when the browser failed or took
  // longer than `limit`.
  std::optional<std::string> DumpDom(const std::string& url,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return Run({"--dump-dom", url}, limit);
  }

  // Writes a PNG of the page at `width` x `height` to `png`; false when none was written.
  bool Screenshot(const std::string& url, const std::filesystem::path& png, int width, int height,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::error_code ec;
    std::filesystem::remove(png, ec);
    const auto out = Run({"--screenshot=" + png.string(),
                          "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                          "--hide-scrollbars", url},
                         limit);
    return out && std::filesystem::file_size(png, ec) > 0 && !ec;
  }

 private:
  std::optional<std::string> Run(std::vector<std::string> args, std::chrono::milliseconds limit) {
    // No sandbox: tests may run as root, where Chromium refuses its sandbox.
    std::vector<std::string> argv = {binary_,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-dev-shm-usage",
                                     "--no-first-run",
                                     "--disable-extensions",
                                     "--user-data-dir=" + profile_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return std::nullopt;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);  // its helpers go with it when it is killed
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> cargs;
      for (std::string& a : argv) {
        cargs.push_back(a.data());
      }
      cargs.push_back(nullptr);
      ::execv(cargs[0], cargs.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
      ::close(out[0]);
      ::close(err[0]);
      return std::nullopt;
    }
    std::string stdout_text;
    log_.clear();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int fds[2] = {out[0], err[0]};
    int status = 0;
    bool exited = false;
    // Until the browser has exited and its output is read; a helper of its own that keeps a
    // pipe open does not hold the test.
    for (;;) {
      if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
      }
      const bool open = fds[0] >= 0 || fds[1] >= 0;
      if (!open && exited) {
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        break;
      }
      pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      const int ready = open ? ::poll(p, 2, static_cast<int>(std::min<long>(left.count(), 100)))
                             : (::poll(nullptr, 0, 20), 0);
      if (ready <= 0) {
        if (exited) {
          break;  // nothing more within a slice after the end
        }
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        char buf[8192];
        const ssize_t n = ::read(fds[i], buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i]);
          fds[i] = -1;
          continue;
        }
        (i == 0 ? stdout_text : log_).append(buf, static_cast<std::size_t>(n));
      }
    }
    for (int fd : fds) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    ::kill(-pid, SIGKILL);  // what is left of it
    if (!exited) {
      ::waitpid(pid, &status, 0);
      log_ += "\n(killed: no end within the bound)";
      return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::nullopt;
    }
    return stdout_text;
  }

  std::string binary_;
  std::filesystem::path profile_;
  std::string log_;
};

}  // namespace moxtest
