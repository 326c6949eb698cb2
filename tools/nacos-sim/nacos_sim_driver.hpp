#pragma once

// Test-side driver of the nacos-sim process: start it on a free loopback port, read its port,
// query its admin view, and stop, kill, freeze or restart it on the same port. Blocking calls,
// each bounded; for test threads only. The destructor kills a process still running.
//
//   nacossim::Process sim;
//   ASSERT_TRUE(sim.Start({"--unhealthy-after-ms", "600"})) << sim.LastError();
//   auto instances = sim.Instances();  // JSON array, one object per instance

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef NACOS_SIM_BIN
#error "NACOS_SIM_BIN must name the nacos-sim executable"
#endif

namespace nacossim {

class Process {
 public:
  Process() = default;
  ~Process() {
    Kill();
    std::error_code ec;
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_, ec);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the sim with `args` (its flags besides --port and --port-file) on port 0, or on the
  // port of the previous run after a stop or kill. Waits at most 10 s for the port.
  bool Start(std::vector<std::string> args = {}) {
    if (pid_ > 0) {
      error_ = "already running";
      return false;
    }
    args_ = std::move(args);
    return launch();
  }
  // Starts it again with the same flags on the same port.
  bool Restart() {
    if (pid_ > 0) {
      Stop();
    }
    return launch();
  }

  std::uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t Pid() const { return pid_; }
  const std::string& LastError() const { return error_; }
  // What the process wrote to standard output and standard error.
  std::string Output() const {
    std::ifstream in(dir_ / "output.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // SIGTERM, then SIGKILL when it has not ended within 5 s. The exit status, or -1.
  int Stop() { return end(SIGTERM); }
  int Kill() { return end(SIGKILL); }
  void Freeze() { signal(SIGSTOP); }
  void Thaw() { signal(SIGCONT); }

  // GET of an admin or API path; nullopt when the sim does not answer within 5 s.
  std::optional<std::pair<int, std::string>> Get(const std::string& path,
                                                 const std::string& method = "GET") const {
    return Http(port_, method, path);
  }
  // Every instance the sim holds (a JSON array), or null when it does not answer.
  nlohmann::json Instances() const { return field(Get("/sim/instances"), "instances"); }
  // The requests it logged (a JSON array of {seq, method, path, params, ms}), or null.
  nlohmann::json Requests() const { return field(Get("/sim/requests"), "requests"); }
  void ClearRequests() const { Get("/sim/requests", "DELETE"); }

  // Instances of `service` (a grouped or a plain name of DEFAULT_GROUP).
  nlohmann::json InstancesOf(const std::string& service) const {
    nlohmann::json out = nlohmann::json::array();
    const nlohmann::json all = Instances();
    if (!all.is_array()) {
      return out;
    }
    for (const auto& i : all) {
      if (i.value("serviceName", "") == service || i.value("name", "") == service) {
        out.push_back(i);
      }
    }
    return out;
  }

  // Polls `pred` every 20 ms until it holds or `timeout` passed.
  static bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (pred()) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // One HTTP/1.0 exchange with 127.0.0.1:port; nullopt on no answer within 5 s.
  static std::optional<std::pair<int, std::string>> Http(std::uint16_t port,
                                                         const std::string& method,
                                                         const std::string& target,
                                                         const std::string& body = "",
                                                         const std::string& content_type = "") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return std::nullopt;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (!content_type.empty()) {
      req += "Content-Type: " + content_type + "\r\n";
    }
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t off = 0; off < req.size();) {
      const auto n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        ::close(fd);
        return std::nullopt;
      }
      off += static_cast<std::size_t>(n);
    }
    std::string res;
    char buf[8192];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (n == 0) {
        break;
      }
      res.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto sp = res.find(' ');
    const auto end = res.find("\r\n\r\n");
    if (sp == std::string::npos || end == std::string::npos) {
      return std::nullopt;
    }
    return std::make_pair(std::atoi(res.c_str() + sp + 1), res.substr(end + 4));
  }

 private:
  static nlohmann::json field(const std::optional<std::pair<int, std::string>>& r,
                              const char* name) {
    if (!r || r->first != 200) {
      return nullptr;
    }
    auto j = nlohmann::json::parse(r->second, nullptr, false);
    return j.is_object() && j.contains(name) ? j[name] : nlohmann::json();
  }

  bool launch() {
    if (dir_.empty()) {
      char tmpl[] = "/tmp/nacos-sim-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) {
        error_ = "mkdtemp failed";
        return false;
      }
      dir_ = tmpl;
    }
    const auto port_file = dir_ / "port";
    std::error_code ec;
    std::filesystem::remove(port_file, ec);
    std::vector<std::string> argv = {NACOS_SIM_BIN, "--port", std::to_string(port_), "--port-file",
                                     port_file.string()};
    argv.insert(argv.end(), args_.begin(), args_.end());
    const std::string log = (dir_ / "output.log").string();
    const pid_t pid = ::fork();
    if (pid < 0) {
      error_ = "fork failed";
      return false;
    }
    if (pid == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      std::vector<char*> cargs;
      for (auto& a : argv) {
        cargs.push_back(a.data());
      }
      cargs.push_back(nullptr);
      ::execv(cargs[0], cargs.data());
      ::_exit(127);
    }
    pid_ = pid;
    const bool up = WaitUntil(
        [&] {
          std::ifstream in(port_file);
          unsigned p = 0;
          if (in >> p && p > 0) {
            port_ = static_cast<std::uint16_t>(p);
            return true;
          }
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
          }
          return false;
        },
        std::chrono::seconds(10));
    if (!up || pid_ < 0) {
      error_ = "nacos-sim did not start: " + Output();
      Kill();
      return false;
    }
    return true;
  }

  void signal(int sig) const {
    if (pid_ > 0) {
      ::kill(pid_, sig);
    }
  }

  int end(int sig) {
    if (pid_ <= 0) {
      return -1;
    }
    ::kill(pid_, SIGCONT);  // a frozen process cannot act on SIGTERM
    ::kill(pid_, sig);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || r < 0) {
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path dir_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace nacossim
