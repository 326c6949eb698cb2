#pragma once

// The platform's substitutes for start-up tests of the binary: a center server it registers on,
// and a Nacos where it registers its RPC endpoint before it opens its port; its stopping
// signals are caught from the moment serving begins, which the instance appearing in the Nacos
// substitute shows.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cmd/moxname/process_harness.hpp"
#include "tools/center-sim/center_sim_driver.hpp"
#include "tools/nacos-sim/nacos_sim_driver.hpp"

namespace moxtest {

// A port that nothing holds on any interface, chosen at random below the kernel's ephemeral
// range, so that the ports the kernel hands out meanwhile (a substitute listening on port 0, a
// client's own end of a connection) cannot take it before the service listens there; 0 when
// none is found. A port is handed out once per process: a test that asks for two ports (RPC
// and HTTP) before the service binds either never gets the same one twice.
inline int FreePort() {
  int low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) {
      low = 32768;
    }
    std::fclose(f);
  }
  constexpr int kFirst = 10000;
  if (low <= kFirst + 100) {
    low = 65536;  // an unusual range: any port above kFirst, checked as below
  }
  static std::mutex mu;
  static std::set<int> given;
  thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> in(kFirst, low - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = in(pick);
    std::lock_guard lock(mu);
    if (given.contains(port)) {
      continue;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool unheld = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (unheld) {
      given.insert(port);
      return port;
    }
  }
  return 0;
}

// The body of a 200 answer to GET `path` on 127.0.0.1:`port`, or nullopt.
inline std::optional<std::string> HTTPGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[1024];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto end = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 200 ") || end == std::string::npos) {
    return std::nullopt;
  }
  return answer.substr(end + 4);
}

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Waits until 127.0.0.1:port accepts (at most `limit`). The service registers in Nacos just
// before it opens its port, so a caller that saw the instance may still find the port shut.
inline bool WaitAccepts(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Accepts(port)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    ::usleep(5000);
  }
  return true;
}

// Follows `p` until its output ends (at most `limit`), trying to connect to `port` every 20 ms,
// and once more after the end; true when a connection was accepted there at any time.
inline bool OpenedWhileRunning(Process& p, int port,
                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool opened = false;
  while (p.Pump(std::chrono::milliseconds(20)) && std::chrono::steady_clock::now() < deadline) {
    opened = Accepts(port) || opened;
  }
  return Accepts(port) || opened;
}

// `port: "<a free port>"`: the service registers its endpoint with a real port.
inline std::string RPCPortYaml() { return "port: \"" + std::to_string(FreePort()) + "\"\n"; }

class Platform {
 public:
  // Starts both substitutes (the Nacos one with `nacos_args`); false (with LastError) when one
  // cannot.
  bool Start(std::vector<std::string> nacos_args = {}) {
    try {
      center_ = std::make_unique<mox_test::CenterSim>();
    } catch (const std::exception& e) {
      error_ = e.what();
      return false;
    }
    if (!sim_.Start(std::move(nacos_args))) {
      error_ = sim_.LastError();
      return false;
    }
    return true;
  }
  const std::string& LastError() const { return error_; }

  // The name under which the service registers on the center ("moxname" unless set).
  void SetCenterName(std::string name) { center_name_ = std::move(name); }

  // The `nacos` and `center` sections pointing at the substitutes.
  std::string Yaml() const { return NacosYaml() + CenterYaml(); }
  std::string NacosYaml() const {
    return "nacos:\n  namespaceid: public\n  ip: 127.0.0.1\n  port: " +
           std::to_string(sim_.Port()) + "\n";
  }
  std::string CenterYaml() const {
    return "center:\n  ip: 127.0.0.1\n  port: " + std::to_string(center_ ? center_->Port() : 0) +
           "\n  name: " + center_name_ + "\n  version: 1\n";
  }

  // Waits until an instance of `service` is registered: the service is serving.
  bool WaitRegistered(const std::string& service,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return nacossim::Process::WaitUntil([&] { return !sim_.InstancesOf(service).empty(); }, limit);
  }
  // Waits until no instance of `service` is left.
  bool WaitDeregistered(const std::string& service,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return nacossim::Process::WaitUntil([&] { return sim_.InstancesOf(service).empty(); }, limit);
  }

  nacossim::Process& Sim() { return sim_; }
  mox_test::CenterSim& Center() { return *center_; }

 private:
  nacossim::Process sim_;
  std::unique_ptr<mox_test::CenterSim> center_;
  std::string error_;
  std::string center_name_ = "moxname";
};

}  // namespace moxtest
