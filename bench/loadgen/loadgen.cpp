// Load generator for our RPC frames: C connections with K calls in flight each (closed loop),
// or Poisson arrivals at a fixed rate (open loop, latency from the scheduled send time), or N
// idle connections. One thread, one epoll loop; frames are written and read from their byte
// layout, replies matched to calls by Seq. Prints one JSON line per run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/loadgen/histogram.hpp"
#include "bench/loadgen/run.hpp"
#include "bench/loadgen/wire.hpp"

namespace {

using bench::NowNs;
namespace wire = bench::wire;

constexpr std::size_t kMaxFrame = 64u << 20;
constexpr std::size_t kReadChunk = 64 * 1024;

struct Conn {
  int fd = -1;
  bool connected = false;
  bool dead = false;
  bool want_out = false;
  std::string out;
  std::size_t out_off = 0;
  std::string in;  // the start of a reply that has not arrived whole
  std::uint64_t next_seq = 1;
  std::unordered_map<std::uint64_t, std::int64_t> pending;  // seq -> time the call counts from
};

class Generator {
 public:
  explicit Generator(const bench::Options& o) : o_(o), window_(o) {
    std::string value(static_cast<std::size_t>(o.payload), 'x');
    for (std::size_t i = 0; i < value.size(); ++i) {
      value[i] = static_cast<char>('a' + i % 26);
    }
    // The argument is a message with one bytes field (field 1); the echo answers the same.
    if (!value.empty()) {
      wire::PutBytesField(body_, 1, value);
    }
  }

  ~Generator() {
    for (auto& c : conns_) {
      if (c->fd >= 0) {
        ::close(c->fd);
      }
    }
    if (ep_ >= 0) {
      ::close(ep_);
    }
  }

  int Run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
      std::perror("epoll_create1");
      return 1;
    }
    if (o_.idle > 0) {
      return RunIdle();
    }
    return RunLoad();
  }

 private:
  bool Dial(Conn& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
      return false;
    }
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(o_.port));
    if (::inet_pton(AF_INET, o_.host.c_str(), &sa.sin_addr) != 1) {
      std::fprintf(stderr, "bad address %s\n", o_.host.c_str());
      return false;
    }
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.ptr = &c;
    c.want_out = true;
    return ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) == 0;
  }

  void Queue(Conn& c, std::int64_t counts_from) {
    const std::uint64_t seq = c.next_seq++;
    const std::string header = wire::CallHeader(o_.service, o_.method, seq);
    wire::PutFrame(c.out, header, body_);
    c.pending.emplace(seq, counts_from);
  }

  void Kill(Conn& c) {
    if (c.dead) {
      return;
    }
    c.dead = true;
    errors_ += 1 + c.pending.size();
    outstanding_ -= c.pending.size();
    c.pending.clear();
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    ++dead_;
  }

  void Flush(Conn& c) {
    while (c.out_off < c.out.size()) {
      const ssize_t n =
          ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      }
      Kill(c);
      return;
    }
    if (c.out_off == c.out.size()) {
      c.out.clear();
      c.out_off = 0;
    }
    const bool want = c.out_off < c.out.size() || !c.connected;
    if (want != c.want_out) {
      epoll_event ev{};
      ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
      ev.data.ptr = &c;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
      c.want_out = want;
    }
  }

  // Handles one reply; returns false when the connection must be given up.
  bool OnReply(Conn& c, const wire::FrameView& f, std::int64_t now) {
    auto h = wire::ParseReplyHeader(f.header);
    if (!h) {
      return false;
    }
    auto it = c.pending.find(h->seq);
    if (it == c.pending.end()) {
      ++errors_;  // a reply to no call of ours
      return true;
    }
    const std::int64_t from = it->second;
    c.pending.erase(it);
    --outstanding_;
    ++finished_;
    if (h->type != wire::kTypeReply || h->status != 0 || f.body != body_) {
      if (errors_ < 3 && !h->error.empty()) {
        std::fprintf(stderr, "call failed: status %u: %.*s\n", h->status,
                     static_cast<int>(h->error.size()), h->error.data());
      }
      ++errors_;
    } else {
      if (from >= window_open_ && window_open_ > 0 && from < window_close_) {
        lat_.Record(static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - from)));
      }
      if (window_open_ > 0 && now >= window_open_ && now <= window_close_) {
        ++calls_;
      }
      ++answered_;
    }
    if (closed_loop_ && !stopping_ && now < window_close_) {
      Queue(c, now);
      ++outstanding_;
    }
    return true;
  }

  // Reads what is there into the buffer shared by all connections and handles every whole
  // reply; a connection keeps only the start of a frame that has not arrived whole.
  void OnReadable(Conn& c) {
    const std::int64_t now = NowNs();
    for (;;) {
      const ssize_t n = ::recv(c.fd, scratch_.data(), scratch_.size(), 0);
      if (n > 0) {
        if (!Consume(c, std::string_view(scratch_.data(), static_cast<std::size_t>(n)), now)) {
          Kill(c);
          return;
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
      Kill(c);  // end of stream or a read error
      return;
    }
    Flush(c);
  }

  bool Consume(Conn& c, std::string_view arrived, std::int64_t now) {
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
      if (st == wire::FrameStatus::kBad || !OnReply(c, f, now)) {
        return false;
      }
      used += f.size;
    }
    if (c.in.empty()) {
      c.in.assign(data.substr(used));
    } else {
      c.in.erase(0, used);
    }
    return true;
  }

  void OnWritable(Conn& c) {
    if (!c.connected) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        if (connect_errors_++ < 3) {
          std::fprintf(stderr, "connect: %s\n", std::strerror(err));
        }
        Kill(c);
        return;
      }
      c.connected = true;
      ++connected_;
      OnConnected(c);
    }
    Flush(c);
  }

  void OnConnected(Conn& c) {
    if (o_.idle > 0) {
      Queue(c, NowNs());
      ++outstanding_;
      return;
    }
    if (closed_loop_) {
      const std::int64_t now = NowNs();
      for (int i = 0; i < o_.inflight; ++i) {
        Queue(c, now);
        ++outstanding_;
      }
    }
  }

  // One round of the loop: waits at most until `until_ns` (or not at all when it has passed).
  void Poll(std::int64_t until_ns) {
    epoll_event evs[256];
    const std::int64_t wait_ns = std::max<std::int64_t>(0, until_ns - NowNs());
    timespec ts{static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
    // epoll_pwait2 (Linux 5.11) waits to the microsecond, which an open loop's schedule needs;
    // an older kernel gets epoll_wait, rounded up to the next millisecond.
    int n = have_pwait2_ ? ::epoll_pwait2(ep_, evs, 256, &ts, nullptr) : -1;
    if (n < 0 && errno == ENOSYS) {
      have_pwait2_ = false;
    }
    if (!have_pwait2_) {
      n = ::epoll_wait(ep_, evs, 256, static_cast<int>((wait_ns + 999'999) / 1'000'000));
    }
    for (int i = 0; i < n; ++i) {
      auto& c = *static_cast<Conn*>(evs[i].data.ptr);
      if (c.dead) {
        continue;
      }
      if (evs[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
        OnWritable(c);
      }
      if (!c.dead && (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && c.connected) {
        OnReadable(c);
      }
    }
  }

  // Sends every open-loop call scheduled up to now.
  void SendScheduled(bench::PoissonSchedule& sched, std::int64_t stop_at) {
    const std::int64_t now = NowNs();
    std::vector<Conn*> touched;
    while (sched.Peek() <= now && sched.Peek() < stop_at) {
      const std::int64_t at = sched.Take();
      Conn* c = nullptr;
      for (std::size_t tries = 0; tries < conns_.size(); ++tries) {
        Conn* cand = conns_[rr_++ % conns_.size()].get();
        if (!cand->dead && cand->connected) {
          c = cand;
          break;
        }
      }
      if (c == nullptr) {
        ++errors_;  // no connection left to carry the call
        continue;
      }
      Queue(*c, at);
      ++outstanding_;
      touched.push_back(c);
    }
    for (Conn* c : touched) {
      if (!c->dead) {
        Flush(*c);
      }
    }
  }

  int RunLoad() {
    closed_loop_ = o_.rate <= 0;
    for (int i = 0; i < o_.conns; ++i) {
      conns_.push_back(std::make_unique<Conn>());
      if (!Dial(*conns_.back())) {
        return 1;
      }
    }
    const std::int64_t connect_deadline = NowNs() + 10'000'000'000;
    while (connected_ + dead_ < conns_.size() && NowNs() < connect_deadline) {
      Poll(connect_deadline);
    }
    if (connected_ < conns_.size()) {
      std::fprintf(stderr, "only %zu of %zu connections came up\n", connected_, conns_.size());
      return 1;
    }
    const std::int64_t start = NowNs();
    const auto warm_ns = static_cast<std::int64_t>(o_.warmup * 1e9);
    const auto dur_ns = static_cast<std::int64_t>(o_.duration * 1e9);
    window_open_ = 0;
    window_close_ = INT64_MAX;  // set once the window really opens
    bench::PoissonSchedule sched(closed_loop_ ? 1.0 : o_.rate, o_.seed, start);
    std::int64_t open_at = start + warm_ns;
    // perf attaches halfway through the warm-up, once the server has started every thread it
    // runs the load on (it counts only the threads there when it attaches), and the second
    // half lets the load settle again after the pause.
    const std::int64_t prepare_at = start + warm_ns / 2;
    bool prepared = false;
    bool open = false;
    for (;;) {
      const std::int64_t now = NowNs();
      if (!prepared && now >= prepare_at) {
        window_.Prepare();
        prepared = true;
        open_at = std::max(open_at, NowNs() + warm_ns / 2);
        continue;
      }
      if (!open && now >= open_at) {
        window_.Open();
        window_open_ = window_.OpenedNs();
        window_close_ = window_open_ + dur_ns;
        open = true;
      }
      if (open && now >= window_close_) {
        break;
      }
      if (dead_ == conns_.size()) {
        break;
      }
      std::int64_t until = open ? window_close_ : (prepared ? open_at : prepare_at);
      if (!closed_loop_) {
        SendScheduled(sched, window_close_);
        until = std::min(until, sched.Peek());
      }
      Poll(until);
    }
    if (!open) {
      window_.Open();
      window_open_ = window_.OpenedNs();
      window_close_ = window_open_;
    }
    window_.Close();
    stopping_ = true;
    // The window's calls still on the way are waited for, boundedly; what never comes back is
    // an error.
    const std::int64_t drain_until = NowNs() + static_cast<std::int64_t>(o_.drain * 1e9);
    while (outstanding_ > 0 && dead_ < conns_.size() && NowNs() < drain_until) {
      Poll(drain_until);
    }
    std::uint64_t lost = 0;
    for (auto& c : conns_) {
      lost += c->pending.size();
    }
    errors_ += lost;
    auto j = window_.Report("tessel", calls_, lat_, errors_);
    if (lost > 0) {
      j["unanswered"] = lost;
    }
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
    return 0;
  }

  int RunIdle() {
    std::optional<long> before;
    if (o_.server_pid > 0) {
      before = bench::ProcessRssKb(o_.server_pid);
    }
    // At most this many handshakes at once, so the listen backlog never overflows.
    constexpr std::size_t kConnecting = 256;
    const auto total = static_cast<std::size_t>(o_.idle);
    const std::int64_t deadline = NowNs() + 120'000'000'000;
    std::size_t wanted = total;
    while (finished_ + dead_ < wanted && NowNs() < deadline) {
      auto busy = [&] {
        const std::size_t done = finished_ + dead_;
        return conns_.size() > done ? conns_.size() - done : 0;
      };
      while (conns_.size() < wanted && busy() < kConnecting) {
        conns_.push_back(std::make_unique<Conn>());
        if (!Dial(*conns_.back())) {
          // Out of descriptors or ports: the run reports what it reached.
          Kill(*conns_.back());
          wanted = conns_.size();
          break;
        }
      }
      Poll(std::min(deadline, NowNs() + 100'000'000));
    }
    // Let the server finish what the last replies started before its memory is read.
    const std::int64_t settle = NowNs() + 300'000'000;
    while (NowNs() < settle) {
      Poll(settle);
    }
    std::optional<long> after;
    if (o_.server_pid > 0) {
      after = bench::ProcessRssKb(o_.server_pid);
    }
    std::uint64_t lost = 0;
    for (auto& c : conns_) {
      lost += c->pending.size();
    }
    auto j =
        bench::IdleReport(o_, "tessel", static_cast<int>(answered_), errors_ + lost, before, after);
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
    return 0;
  }

  const bench::Options& o_;
  bench::Window window_;
  std::string body_;
  int ep_ = -1;
  bool have_pwait2_ = true;
  std::string scratch_ = std::string(kReadChunk, '\0');
  std::vector<std::unique_ptr<Conn>> conns_;
  std::size_t connected_ = 0;
  std::size_t dead_ = 0;
  std::size_t answered_ = 0;  // replies that were right
  std::size_t finished_ = 0;  // replies matched to a call, right or not
  std::size_t rr_ = 0;
  int connect_errors_ = 0;
  bool closed_loop_ = true;
  bool stopping_ = false;
  std::int64_t window_open_ = 0;
  std::int64_t window_close_ = 0;
  std::uint64_t outstanding_ = 0;
  std::uint64_t calls_ = 0;
  std::uint64_t errors_ = 0;
  bench::Histogram lat_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Options o;
  if (auto err = bench::ParseOptions(argc, argv, o)) {
    std::fprintf(stderr, "loadgen: %s\nusage: loadgen --addr 127.0.0.1:PORT [flags]\n%s",
                 err->c_str(), bench::CommonUsage().c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  Generator g(o);
  return g.Run();
}
