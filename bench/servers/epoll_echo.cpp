// The floor of the comparison: a single-threaded level-triggered epoll loop in plain C++ that
// answers each of our RPC frames with the frame our server sends for an echo: the call's
// header with Type 12 and the call's body. Every readable connection is read until it has no
// more bytes, the whole frames in what arrived are answered, and the answers of that batch go
// out with one write.
//
//   bench_epoll_echo [--port P]
//
// Prints "listening 127.0.0.1:PORT pid PID" once it accepts, and serves until SIGINT or
// SIGTERM.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bench/loadgen/wire.hpp"

namespace {

namespace wire = bench::wire;

// A frame longer than this closes its connection: frames are buffered whole.
constexpr std::size_t kMaxFrame = 64u << 20;
constexpr std::size_t kReadChunk = 64 * 1024;
// An idle connection keeps no buffer larger than this.
constexpr std::size_t kKeep = 16 * 1024;
// A peer that does not read its answers stops being read once this much waits for it.
constexpr std::size_t kMaxOut = 8u << 20;

struct Conn {
  int fd = -1;
  std::string in;
  std::string out;
  std::size_t out_off = 0;
  std::uint32_t mask = EPOLLIN;
};

class EchoServer {
 public:
  ~EchoServer() {
    for (auto& [fd, c] : conns_) {
      ::close(fd);
    }
    for (int fd : {listen_fd_, sig_fd_, ep_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }

  bool Listen(int port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
      return Fail("socket");
    }
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return Fail("bind");
    }
    if (::listen(listen_fd_, 4096) != 0) {
      return Fail("listen");
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);

    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    sig_fd_ = ::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
    if (ep_ < 0 || sig_fd_ < 0) {
      return Fail("epoll/signalfd");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, listen_fd_, &ev);
    ev.data.fd = sig_fd_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, sig_fd_, &ev);
    return true;
  }

  int Port() const { return port_; }

  void Run() {
    epoll_event evs[512];
    for (;;) {
      const int n = ::epoll_wait(ep_, evs, 512, -1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        std::perror("epoll_wait");
        return;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == sig_fd_) {
          return;
        }
        if (fd == listen_fd_) {
          Accept();
          continue;
        }
        auto it = conns_.find(fd);
        if (it == conns_.end()) {
          continue;
        }
        Conn& c = *it->second;
        if ((evs[i].events & EPOLLOUT) && !Flush(c)) {
          Drop(fd);
          continue;
        }
        if ((evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && !OnReadable(c)) {
          Drop(fd);
        }
      }
    }
  }

 private:
  bool Fail(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    return false;
  }

  void Accept() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          std::fprintf(stderr, "accept: %s\n", std::strerror(errno));
        }
        return;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
      conns_.emplace(fd, std::move(c));
    }
  }

  void Drop(int fd) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns_.erase(fd);
  }

  // Reads what is there, answers every whole frame; false when the connection ends. Bytes are
  // read into one buffer shared by all connections; a connection keeps only the start of a
  // frame that has not arrived whole.
  bool OnReadable(Conn& c) {
    bool eof = false;
    for (;;) {
      const ssize_t n = ::recv(c.fd, scratch_.data(), scratch_.size(), 0);
      if (n > 0) {
        if (!Answer(c, std::string_view(scratch_.data(), static_cast<std::size_t>(n)))) {
          return false;
        }
        if (static_cast<std::size_t>(n) < scratch_.size()) {
          break;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      }
      eof = true;  // end of stream or a read error: answer what arrived whole, then close
      break;
    }
    if (!Flush(c)) {
      return false;
    }
    return !eof;
  }

  // Appends the answers of the whole frames in what arrived to the connection's output.
  bool Answer(Conn& c, std::string_view arrived) {
    std::string_view data = arrived;
    if (!c.in.empty()) {
      c.in.append(arrived);
      data = c.in;
    }
    std::size_t used = 0;
    wire::FrameView f;
    for (;;) {
      const auto st = wire::NextFrame(data.substr(used), kMaxFrame, f);
      if (st == wire::FrameStatus::kNeedMore) {
        break;
      }
      if (st == wire::FrameStatus::kBad) {
        return false;
      }
      auto header = wire::ReplyHeaderFor(f.header);
      if (!header) {
        return false;
      }
      wire::PutFrame(c.out, *header, f.body);
      used += f.size;
    }
    if (c.in.empty()) {
      c.in.assign(data.substr(used));
    } else {
      c.in.erase(0, used);
    }
    if (c.in.empty() && c.in.capacity() > kKeep) {
      std::string().swap(c.in);
    }
    return true;
  }

  // One write of everything that waits; false on a write error.
  bool Flush(Conn& c) {
    if (c.out_off < c.out.size()) {
      const ssize_t n =
          ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_off += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
    }
    if (c.out_off == c.out.size()) {
      c.out.clear();
      c.out_off = 0;
      if (c.out.capacity() > kKeep) {
        std::string().swap(c.out);
      }
    }
    // While answers wait the peer is also watched for room; with kMaxOut waiting, it is not
    // read any further until it has taken some.
    const std::size_t waiting = c.out.size() - c.out_off;
    const std::uint32_t mask =
        waiting == 0 ? EPOLLIN : (waiting >= kMaxOut ? EPOLLOUT : (EPOLLIN | EPOLLOUT));
    if (mask != c.mask) {
      epoll_event ev{};
      ev.events = mask;
      ev.data.fd = c.fd;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
      c.mask = mask;
    }
    return true;
  }

  int listen_fd_ = -1;
  int sig_fd_ = -1;
  int ep_ = -1;
  int port_ = 0;
  std::string scratch_ = std::string(kReadChunk, '\0');
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  CLI::App cli("bench_epoll_echo: the floor of the comparison, an echo server on epoll alone.",
               "bench_epoll_echo");
  // A flag given twice takes its last value.
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_option("--port", port, "Port on 127.0.0.1; 0: a free one")->capture_default_str();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  EchoServer s;
  if (!s.Listen(port)) {
    return 1;
  }
  std::printf("listening 127.0.0.1:%d pid %d\n", s.Port(), static_cast<int>(::getpid()));
  std::fflush(stdout);
  s.Run();
  return 0;
}
