#pragma once

// Test support for the HTTP administration tests: a plain blocking HTTP/1.1 client on raw
// sockets, so that a test controls every byte it sends and sees every byte that comes back.
// Every read has a time limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace app::test_support {

// A connected socket, closed with the object.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Socket() { Close(); }

  // Connects to an IPv4 or IPv6 literal; an invalid socket when that fails.
  static Socket Connect(const std::string& ip, int port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof(sockaddr_in6);
    } else {
      return Socket();
    }
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return Socket();
    }
    Socket s(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      return Socket();
    }
    return s;
  }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits up to `limit` for bytes; what arrived (appended to `into`), 0 on the peer's end or a
  // reset, -1 on time-out.
  ssize_t Receive(std::string& into, std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
      return -1;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      return 0;
    }
    into.append(buf, static_cast<std::size_t>(n));
    return n;
  }

  // Everything until the peer ends the connection; nullopt if it is still open after `limit`.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds limit) const {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      const ssize_t n = Receive(out, left);
      if (n == 0) {
        return out;
      }
      if (n < 0) {
        return std::nullopt;
      }
    }
  }

  // Ends the sending side; the peer reads the end of the stream, and answers can still come.
  bool ShutdownWrite() const { return ::shutdown(fd_, SHUT_WR) == 0; }

  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

// One parsed answer.
struct Answer {
  int status = 0;
  std::string head;  // the status line and the headers as sent, each line ending in CRLF
  std::string body;

  // The value of a header (name compared without case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end - at - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos && colon == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i) {
          same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                             std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) {
          std::size_t v = colon + 1;
          while (v < line.size() && line[v] == ' ') {
            ++v;
          }
          return line.substr(v);
        }
      }
      at = end;
    }
    return std::nullopt;
  }
};

// Reads one answer from `buffered` and the socket: its head, then as many body bytes as
// Content-Length says (none for `head_only`). What follows stays in `buffered`. nullopt when the
// connection ends or `limit` passes first.
inline std::optional<Answer> ReadAnswer(const Socket& s, std::string& buffered,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10),
                                        bool head_only = false) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto more = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 && s.Receive(buffered, left) > 0;
  };
  std::size_t end;
  while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) {
      return std::nullopt;
    }
  }
  Answer a;
  a.head = buffered.substr(0, end + 2);
  buffered.erase(0, end + 4);
  if (a.head.size() < 12 || !a.head.starts_with("HTTP/1.")) {
    return std::nullopt;
  }
  a.status = std::stoi(a.head.substr(9, 3));
  std::size_t length = 0;
  if (auto cl = a.Header("Content-Length"); cl && !head_only) {
    length = std::stoul(*cl);
  }
  while (buffered.size() < length) {
    if (!more()) {
      return std::nullopt;
    }
  }
  a.body = buffered.substr(0, length);
  buffered.erase(0, length);
  return a;
}

// Connects, sends `request` and reads one answer.
inline std::optional<Answer> Exchange(const std::string& ip, int port, std::string_view request,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const Socket s = Socket::Connect(ip, port);
  if (!s.ok() || !s.Send(request)) {
    return std::nullopt;
  }
  std::string buffered;
  return ReadAnswer(s, buffered, limit);
}

inline std::string GetRequest(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n\r\n";
}

}  // namespace app::test_support
