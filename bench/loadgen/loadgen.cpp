// Load generator for our RPC frames and for Redis: C connections with K calls in flight each
// (closed loop), or Poisson arrivals at a fixed rate (open loop, latency from the scheduled
// send time), or N idle connections. One thread, one epoll loop; frames are written and read
// from their byte layout, replies matched to calls by Seq (ours) or by their order (Redis).
// Prints one JSON line per run.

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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/loadgen/histogram.hpp"
#include "bench/loadgen/resp.hpp"
#include "bench/loadgen/run.hpp"
#include "bench/loadgen/wire.hpp"

namespace {

using bench::NowNs;
namespace wire = bench::wire;

constexpr std::size_t kMaxFrame = 64u << 20;
constexpr std::size_t kReadChunk = 64 * 1024;

// What a call is and how its reply is judged.
enum class Kind {
  kEcho,     // ours: the reply's body is the call's
  kGetName,  // ours: the reply is a Data with the asked App and a Name
  kSpop,     // Redis: SPOP <app>:free answers a member
  kOffer,    // Redis: the loaded offer script answers the member it moved to <app>:offered
};

// The hand-out with its pending offer, as a Redis user writes it: pop a free name and note it
// in a sorted set under its deadline (the server's clock plus ARGV[1] seconds), which a sweeper
// would take back from.
constexpr std::string_view kOfferScript =
    "local name = redis.call('SPOP', KEYS[1])\n"
    "if name then\n"
    "  local t = redis.call('TIME')\n"
    "  redis.call('ZADD', KEYS[2], tonumber(t[1]) + tonumber(ARGV[1]), name)\n"
    "end\n"
    "return name\n";
constexpr std::string_view kOfferSeconds = "15";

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
  std::deque<std::int64_t> in_order;  // Redis: the calls' times, in the order sent

  std::size_t Pending() const { return pending.size() + in_order.size(); }
};

class Generator {
 public:
  explicit Generator(const bench::Options& o) : o_(o), window_(o) {}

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
    if (auto err = Prepare()) {
      std::fprintf(stderr, "loadgen: %s\n", err->c_str());
      return 2;
    }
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
  // Settles what a call is: its bytes (ours: the body; Redis: the whole command) and how its
  // reply is judged. The offer script is loaded into Redis here.
  std::optional<std::string> Prepare() {
    const std::string& m = o_.method;
    if (o_.protocol == "resp") {
      const std::string free_key = o_.app + ":free";
      if (m == "SPOP") {
        kind_ = Kind::kSpop;
        bench::resp::PutCommand(command_, {"SPOP", free_key});
      } else if (m == "offer") {
        kind_ = Kind::kOffer;
        auto sha = LoadScript();
        if (!sha) {
          return "cannot load the offer script: " + load_error_;
        }
        bench::resp::PutCommand(
            command_, {"EVALSHA", *sha, "2", free_key, o_.app + ":offered", kOfferSeconds});
      } else {
        return "Redis calls are --method SPOP or offer, not " + m;
      }
      return std::nullopt;
    }
    if (m == "GetName") {
      kind_ = Kind::kGetName;
      wire::PutBytesField(body_, 1, o_.app);  // Data{App}
      return std::nullopt;
    }
    kind_ = Kind::kEcho;
    std::string value(static_cast<std::size_t>(o_.payload), 'x');
    for (std::size_t i = 0; i < value.size(); ++i) {
      value[i] = static_cast<char>('a' + i % 26);
    }
    // The argument is a message with one bytes field (field 1); the echo answers the same.
    if (!value.empty()) {
      wire::PutBytesField(body_, 1, value);
    }
    return std::nullopt;
  }

  bool Resp() const { return kind_ == Kind::kSpop || kind_ == Kind::kOffer; }

  // SCRIPT LOAD over a connection of its own, blocking, bounded by 5 s; the script's SHA1.
  std::optional<std::string> LoadScript() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      load_error_ = std::strerror(errno);
      return std::nullopt;
    }
    const timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(o_.port));
    std::optional<std::string> sha;
    std::string cmd;
    bench::resp::PutCommand(cmd, {"SCRIPT", "LOAD", kOfferScript});
    if (::inet_pton(AF_INET, o_.host.c_str(), &sa.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(cmd.size())) {
      load_error_ = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    std::string in;
    char buf[512];
    for (;;) {
      bench::resp::Reply r;
      const auto st = bench::resp::NextReply(in, sizeof buf, r);
      if (st == bench::resp::ReplyStatus::kReply) {
        if (r.kind == bench::resp::ReplyKind::kBulk) {
          sha = std::string(r.text);
        } else {
          load_error_ = "reply " + std::string(r.text);
        }
        break;
      }
      const ssize_t n = st == bench::resp::ReplyStatus::kBad ? -1 : ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        load_error_ = n == 0 ? "connection closed" : "no reply";
        break;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return sha;
  }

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
    if (Resp()) {
      c.out.append(command_);
      c.in_order.push_back(counts_from);
      return;
    }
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
    errors_ += 1 + c.Pending();
    outstanding_ -= c.Pending();
    c.pending.clear();
    c.in_order.clear();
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
    bool ok = h->type == wire::kTypeReply && h->status == 0 &&
              (kind_ == Kind::kGetName ? IsName(f.body) : f.body == body_);
    if (!ok && errors_ < 3 && !h->error.empty()) {
      std::fprintf(stderr, "call failed: status %u: %.*s\n", h->status,
                   static_cast<int>(h->error.size()), h->error.data());
    }
    Done(c, from, ok, now);
    return true;
  }

  // GetName's reply: a Data whose App is the one asked for and whose Name is not empty.
  bool IsName(std::string_view body) const {
    wire::FieldReader fr(body);
    wire::Field f;
    std::string_view app, name;
    while (fr.Next(f)) {
      if (f.wire_type == 2 && f.number == 1) {
        app = f.bytes;
      } else if (f.wire_type == 2 && f.number == 2) {
        name = f.bytes;
      }
    }
    return !fr.Bad() && app == o_.app && !name.empty();
  }

  // A Redis reply, matched to the oldest call of its connection.
  bool OnRespReply(Conn& c, const bench::resp::Reply& r, std::int64_t now) {
    if (c.in_order.empty()) {
      return false;  // a reply to no call of ours: the stream is out of step
    }
    const std::int64_t from = c.in_order.front();
    c.in_order.pop_front();
    const bool ok = r.kind == bench::resp::ReplyKind::kBulk && !r.text.empty();
    if (!ok && errors_ < 3) {
      if (r.kind == bench::resp::ReplyKind::kNil) {
        std::fprintf(stderr, "call failed: %s:free is empty\n", o_.app.c_str());
      } else {
        std::fprintf(stderr, "call failed: %.*s\n", static_cast<int>(r.text.size()), r.text.data());
      }
    }
    Done(c, from, ok, now);
    return true;
  }

  // Counts a finished call sent at `from` and, in a closed loop, sends the next.
  void Done(Conn& c, std::int64_t from, bool ok, std::int64_t now) {
    --outstanding_;
    ++finished_;
    if (!ok) {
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
    const auto used = Resp() ? ConsumeReplies(c, data, now) : ConsumeFrames(c, data, now);
    if (!used) {
      return false;
    }
    if (c.in.empty()) {
      c.in.assign(data.substr(*used));
    } else {
      c.in.erase(0, *used);
    }
    return true;
  }

  // Handles every whole reply at the front of `data`: the bytes they took, nullopt when the
  // connection must be given up.
  std::optional<std::size_t> ConsumeFrames(Conn& c, std::string_view data, std::int64_t now) {
    std::size_t used = 0;
    wire::FrameView f;
    for (;;) {
      const auto st = wire::NextFrame(data.substr(used), kMaxFrame, f);
      if (st == wire::FrameStatus::kNeedMore) {
        return used;
      }
      if (st == wire::FrameStatus::kBad || !OnReply(c, f, now)) {
        return std::nullopt;
      }
      used += f.size;
    }
  }

  std::optional<std::size_t> ConsumeReplies(Conn& c, std::string_view data, std::int64_t now) {
    std::size_t used = 0;
    bench::resp::Reply r;
    for (;;) {
      const auto st = bench::resp::NextReply(data.substr(used), kMaxFrame, r);
      if (st == bench::resp::ReplyStatus::kNeedMore) {
        return used;
      }
      if (st == bench::resp::ReplyStatus::kBad || !OnRespReply(c, r, now)) {
        return std::nullopt;
      }
      used += r.size;
    }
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
      lost += c->Pending();
    }
    errors_ += lost;
    auto j = window_.Report(Target(), calls_, lat_, errors_);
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
      lost += c->Pending();
    }
    auto j =
        bench::IdleReport(o_, Target(), static_cast<int>(answered_), errors_ + lost, before, after);
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
    return 0;
  }

  std::string Target() const {
    switch (kind_) {
      case Kind::kEcho:
        return "tessel";
      case Kind::kGetName:
        return "tessel GetName";
      case Kind::kSpop:
        return "redis SPOP";
      case Kind::kOffer:
        return "redis offer";
    }
    return "";
  }

  const bench::Options& o_;
  bench::Window window_;
  Kind kind_ = Kind::kEcho;
  std::string body_;     // ours: the call's body
  std::string command_;  // Redis: the whole command
  std::string load_error_;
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
