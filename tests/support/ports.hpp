#pragma once

// Loopback ports and sockets for tests: a free port handed out once on the machine, a plain HTTP
// GET, whether something accepts on a port, and a socket bound to a loopback port (a server
// that never answers, or a port where nothing listens). Blocking calls, each bounded; for test
// threads.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>

namespace moxtest {

// Reserves `port` for this process among every test process of the machine: a lock on a file
// named after the port, held until the process ends (the kernel drops it then, however the
// process ends). False when another process holds it. Without the folder nothing is reserved
// and the bind check alone decides.
inline bool ReservePort(int port) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/moxtest-ports-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);  // exists already, mostly
  const std::string file = dir + "/" + std::to_string(port);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and with it the lock, until the process ends
}

// A port that nothing holds on any interface, chosen at random below the kernel's ephemeral
// range, so that the ports the kernel hands out meanwhile (a substitute listening on port 0, a
// client's own end of a connection) cannot take it before the service listens there; 0 when
// none is found. A port is handed out once on the machine while the process that got it runs:
// a test that asks for two ports (RPC and HTTP) before the service binds either never gets the
// same one twice, and two test processes running side by side never get the same one, which a
// bind check alone cannot promise (both may check before either's service binds).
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
    if (unheld && ReservePort(port)) {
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

// A loopback TCP socket bound to a free port; listening (a server that never answers) or not
// (a port where nothing listens).
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (listen) {
      ::listen(fd_, 16);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  std::uint16_t Port() const { return port_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace moxtest
