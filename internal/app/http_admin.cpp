#include "internal/app/http_admin.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/app/name_pool.hpp"
#include "internal/config/config.hpp"
#include "internal/pkg/manager/manager.hpp"
#include "xlog/xlog.hpp"

namespace app {

namespace {

// Set by a handler whose request is to be dropped: the connection then writes nothing more.
thread_local bool t_drop = false;

constexpr int kStopPollMs = 100;

// Waits until fd is ready for `events`; false on time-out or error.
bool WaitFd(int fd, short events, time_t sec, time_t usec) {
  const long long total = static_cast<long long>(sec) * 1000 + usec / 1000;
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(total));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

void AddressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) {
    return;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// A TCP stream whose writes fail, sending nothing, once the request is to be dropped. It reads
// each request's head ahead, so that a request without Content-Length or Transfer-Encoding is
// read as having no body (the HTTP rule) instead of a body that lasts until the peer closes.
class DroppableStream final : public httplib::Stream {
 public:
  DroppableStream(int fd, time_t readSec, time_t readUsec, time_t writeSec, time_t writeUsec)
      : fd_(fd),
        readSec_(readSec),
        readUsec_(readUsec),
        writeSec_(writeSec),
        writeUsec_(writeUsec) {}

  bool Buffered() const { return pos_ < buf_.size(); }

  // Reads the next request's head into the buffer; without a body length it gets an empty one.
  void PrepareRequest() {
    buf_.erase(0, pos_);
    pos_ = 0;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      const ssize_t n = buf_.size() < kMaxHead ? RawRead(chunk, sizeof(chunk)) : 0;
      if (n <= 0) {
        return;  // httplib reports what is there
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string head = buf_.substr(0, end + 2);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (head.find("\r\ncontent-length:") == std::string::npos &&
        head.find("\r\ntransfer-encoding:") == std::string::npos) {
      buf_.insert(end + 2, "Content-Length: 0\r\n");
    }
  }

  bool is_readable() const override {
    return Buffered() || WaitFd(fd_, POLLIN, readSec_, readUsec_);
  }
  bool is_writable() const override {
    return !t_drop && WaitFd(fd_, POLLOUT, writeSec_, writeUsec_);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (Buffered()) {
      const std::size_t n = std::min(size, buf_.size() - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    return RawRead(ptr, size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) {
      return -1;
    }
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  static constexpr std::size_t kMaxHead = 64 * 1024;

  ssize_t RawRead(char* ptr, size_t size) {
    if (!WaitFd(fd_, POLLIN, readSec_, readUsec_)) {
      return -1;
    }
    ssize_t n;
    do {
      n = ::recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  std::string buf_;
  std::size_t pos_ = 0;
  int fd_;
  time_t readSec_, readUsec_, writeSec_, writeUsec_;
};

// Runs a handler where a panic-level record throws; such a request is dropped.
httplib::Server::Handler Recovering(std::function<void(httplib::Response&)> fn) {
  return [fn = std::move(fn)](const httplib::Request&, httplib::Response& res) {
    try {
      xlog::RecoverScope scope;
      fn(res);
    } catch (const xlog::PanicError&) {
      t_drop = true;
    }
  };
}

std::expected<std::pair<std::string, int>, base::Error> SplitAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return std::unexpected(
        base::Error(fmt::format("listen tcp {}: missing port in address", address)));
  }
  std::string host = address.substr(0, colon);
  const std::string portText = address.substr(colon + 1);
  int port = -1;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 0 || port > 65535) {
    return std::unexpected(
        base::Error(fmt::format("listen tcp {}: unknown port {}", address, portText)));
  }
  if (host.empty()) {
    host = "0.0.0.0";
  }
  return std::pair{std::move(host), port};
}

}  // namespace

// httplib's server with our own connection loop, so that a dropped request gets no answer.
class HTTPAdmin::Server final : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    DroppableStream strm(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                         write_timeout_usec_);
    bool ret = false;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!strm.Buffered() && !WaitForRequest(sock)) {
        break;
      }
      strm.PrepareRequest();
      t_drop = false;
      bool closed = false;
      ret = process_request(strm, left == 1, closed, [](httplib::Request&) {});
      if (!ret || closed || t_drop) {
        break;
      }
    }
    t_drop = false;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  // An idle connection waits for its next request until the keep-alive time passes or the
  // server stops.
  bool WaitForRequest(int sock) {
    const long long limitMs = static_cast<long long>(keep_alive_timeout_sec_) * 1000;
    for (long long waited = 0; svr_sock_ != INVALID_SOCKET; waited += kStopPollMs) {
      if (WaitFd(sock, POLLIN, 0, kStopPollMs * 1000)) {
        return true;
      }
      if (waited >= limitMs) {
        return false;
      }
    }
    return false;
  }
};

HTTPAdmin::HTTPAdmin(std::function<void()> reload) : server_(std::make_unique<Server>()) {
  // SO_REUSEADDR only: a port that another listener holds is a listen failure.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  if (!reload) {
    reload = [] { InitNames(); };
  }
  auto onReload = Recovering([reload = std::move(reload)](httplib::Response& res) {
    reload();
    res.set_content("done", "text/plain; charset=utf-8");
  });
  auto onVersion = Recovering([](httplib::Response& res) {
    res.set_content(manager::GetBuildInfo(), "text/plain; charset=utf-8");
  });
  for (const auto& [path, handler] : {std::pair{"/reload", onReload}, {"/version", onVersion}}) {
    server_->Get(path, handler);
    server_->Post(path, handler);
    server_->Put(path, handler);
    server_->Patch(path, handler);
    server_->Delete(path, handler);
    server_->Options(path, handler);
  }
}

HTTPAdmin::~HTTPAdmin() { Stop(); }

std::expected<int, base::Error> HTTPAdmin::Bind(const std::string& address) {
  auto hostPort = SplitAddress(address);
  if (!hostPort) {
    return std::unexpected(hostPort.error());
  }
  const auto& [host, port] = *hostPort;
  errno = 0;
  int bound = port;
  bool ok;
  if (port == 0) {
    bound = server_->bind_to_any_port(host);
    ok = bound > 0;
  } else {
    ok = server_->bind_to_port(host, port);
  }
  if (!ok) {
    const int e = errno;
    return std::unexpected(base::Error(
        fmt::format("listen tcp {}: bind: {}", address, e != 0 ? std::strerror(e) : "failed")));
  }
  return bound;
}

base::Error HTTPAdmin::ListenAndServe(const std::string& address) {
  auto bound = Bind(address);
  if (!bound) {
    return bound.error();
  }
  if (!server_->listen_after_bind()) {
    return base::Error(fmt::format("accept tcp {}: server stopped", address));
  }
  return {};
}

std::expected<int, base::Error> HTTPAdmin::Start(const std::string& address) {
  auto bound = Bind(address);
  if (!bound) {
    return bound;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    server_->listen_after_bind();
    *ended = true;
  });
  // Stop() only reaches a server that has begun listening.
  while (!server_->is_running() && !*ended) {
    std::this_thread::yield();
  }
  return bound;
}

void HTTPAdmin::Stop() {
  server_->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void StartHTTPAdmin() {
  const std::shared_ptr<const config::Config> cfg = config::Data();
  if (cfg->HTTPPort.empty()) {
    xlog::Warn("http disable");
    return;
  }
  xlog::Infof("http enable. port: {}", cfg->HTTPPort);
  std::thread([address = ":" + cfg->HTTPPort] {
    // Never destroyed: serving ends only by a failure, which ends the process.
    auto* admin = new HTTPAdmin();
    const base::Error err = admin->ListenAndServe(address);
    xlog::Panicf("{}", err.Text());
  }).detach();
}

}  // namespace app
