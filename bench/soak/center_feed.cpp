/*
 * Turns scheduled server joins into text commands on one loopback TCP connection and books the
 * answers in the census. Each pass of the Run thread moves due actions from due_ to sent_, writes
 * them, then pairs incoming answer lines with the front of sent_; an accepted join queues its own
 * leave. Callers share the queues and figures with that thread under mu_. Drain has to come before
 * Stop if the remaining leaves are still to go out.
 */
#include "bench/soak/center_feed.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "mox/server_types.hpp"

namespace soak {

namespace {

// Commands written but not answered yet, at most.
constexpr std::size_t kMaxInFlight = 512;

}  // namespace

CenterFeed::CenterFeed(Options options, Census& census) : options_(options), census_(census) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(options_.control_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot reach the center substitute's control port");
  }
  // Started last, since Run uses the connected socket from its first pass.
  thread_ = std::thread([this] { Run(); });
}

CenterFeed::~CenterFeed() {
  // Run must have ended before the descriptor is closed; after an earlier Stop this call finds
  // nothing to join.
  Stop();
  ::close(fd_);
}

void CenterFeed::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

void CenterFeed::ScheduleJoin(std::uint64_t holder, bool handshake, Clock::time_point at) {
  std::lock_guard lock(mu_);
  due_.push({at, holder, handshake ? Kind::kHandshake : Kind::kJoin});
}

bool CenterFeed::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  draining_ = true;
  // A lost channel also ends the wait with true, and then shows up in the error count instead.
  return idle_.wait_for(lock, limit, [&] { return (due_.empty() && sent_.empty()) || stop_; });
}

CenterFeed::Figures CenterFeed::Counts() {
  std::lock_guard lock(mu_);
  return figures_;
}

void CenterFeed::Run() {
  std::mt19937_64 rng(std::random_device{}());
  std::string in;
  for (;;) {
    std::string out;
    // ScheduleJoin does not wake the thread, so this cap on the poll bounds how long a new action
    // goes unnoticed.
    int wait_ms = 5;
    {
      std::unique_lock lock(mu_);
      if (stop_) {
        return;
      }
      const auto now = Clock::now();
      // The earliest action is on top, so while draining a leave still waits behind a join that is
      // due before it.
      while (!due_.empty() && sent_.size() < kMaxInFlight &&
             (due_.top().at <= now || (draining_ && due_.top().kind == Kind::kLeave))) {
        Action a = due_.top();
        due_.pop();
        // Servers of type 4 mostly, some of type 9: both are the ones whose joins count.
        const std::uint32_t type = (a.holder % 8 == 0) ? mox::ServerTypeWeb : mox::ServerTypeLogin;
        // The type follows from the holder's number, so a leave repeats its join's type: holder 16
        // is Web both times, 17 Login.
        if (a.kind == Kind::kLeave) {
          if (auto id = census_.BeginLeave(a.holder)) {
            out += fmt::format("leave {} {}\n", *id, type);
            sent_.push_back(a);
          }
        } else if (auto id = census_.BeginJoin(a.holder, now)) {
          out += fmt::format("{} {} {}\n", a.kind == Kind::kJoin ? "join" : "handshake", *id, type);
          sent_.push_back(a);
        }
      }
      if (due_.empty() && sent_.empty()) {
        idle_.notify_all();
      }
      if (!due_.empty() && sent_.size() < kMaxInFlight && !draining_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(due_.top().at - now).count();
        // Due in 3 ms waits 3, due in 40 ms waits 5, overdue polls without waiting.
        wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 5));
      }
    }
    // Sent without the lock, so a full socket buffer does not hold up ScheduleJoin; a short write
    // continues at off.
    for (std::size_t off = 0; off < out.size();) {
      const ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) {
          continue;
        }
        std::lock_guard lock(mu_);
        ++figures_.errors;
        stop_ = true;
        idle_.notify_all();
        return;
      }
      off += static_cast<std::size_t>(n);
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) {
      return;
    }
    if (r <= 0) {
      continue;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      std::lock_guard lock(mu_);
      ++figures_.errors;
      stop_ = true;
      idle_.notify_all();
      return;
    }
    in.append(chunk, static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t nl; (nl = in.find('\n', from)) != std::string::npos; from = nl + 1) {
      const std::string line = in.substr(from, nl - from);
      // Events answer no command; taking one for an answer would shift every later pairing.
      if (line.starts_with("event ")) {
        continue;
      }
      std::lock_guard lock(mu_);
      if (sent_.empty()) {
        ++figures_.errors;  // an answer to nothing
        continue;
      }
      const Action a = sent_.front();
      sent_.pop_front();
      const bool ok = line.starts_with("ok");
      if (!ok) {
        ++figures_.errors;
      }
      if (a.kind == Kind::kLeave) {
        // The census lets the holder go even when the leave was refused; only the figure depends
        // on the answer.
        census_.Left(a.holder);
        figures_.leaves += ok ? 1 : 0;
        continue;
      }
      if (!ok) {
        continue;
      }
      census_.Joined(a.holder);
      ++figures_.joins;
      figures_.handshakes += a.kind == Kind::kHandshake ? 1 : 0;
      // The upper end is excluded: 100 and 1000 ms give 100 to 999, equal bounds give exactly
      // min_life.
      const auto span = (options_.max_life - options_.min_life).count();
      const auto life =
          options_.min_life +
          std::chrono::milliseconds(span > 0 ? static_cast<long long>(rng() % span) : 0);
      // Queued under the same lock that emptied sent_, so Drain cannot see both queues empty
      // between a join and its leave.
      due_.push({Clock::now() + life, a.holder, Kind::kLeave});
    }
    // An unfinished last line stays for the next recv: "ok\nok\nev" leaves "ev".
    in.erase(0, from);
  }
}

}  // namespace soak
