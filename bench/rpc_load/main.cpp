// RPC load generator: N client connections to a server on loopback, each keeping M calls of a
// trivial method in flight for a bounded time; prints calls per second and the p50/p99 latency
// of the calls that completed.
//
//   rpc_load [--conns N] [--inflight M] [--seconds S] [--addr 127.0.0.1:PORT]
//            [--client go|call|raw] [--loops L]
//
// Clients: "go" (default) drives the project's client from its replies' callbacks on its loop;
// "call" makes blocking Calls, one thread per connection (M is 1); "raw" is an independent
// generator on blocking sockets, one thread per connection, that frames the same call by hand
// and reads the replies' lengths, as a reference for the project's client.
//
// Without --addr it serves the method itself, in this process, on 127.0.0.1 port 0, on a
// runtime of L loops (default: every CPU).

#include <arpa/inet.h>
#include <google/protobuf/wrappers.pb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/plugins.hpp"
#include "base/runtime.hpp"
#include "tessel/client.hpp"
#include "tessel/codec/proto/codec.hpp"
#include "tessel/errors.hpp"
#include "tessel/plugins.hpp"
#include "tessel/protocol/tcp/tcp.hpp"
#include "tessel/server.hpp"
#include "tessel/transport/socket/socket.hpp"

namespace {

using google::protobuf::StringValue;
using Clock = std::chrono::steady_clock;

// Measures calls to an echo method by giving each connection M slots, where a finished call
// triggers the next one until a shared deadline. main parses the options, starts an in-process
// server when no address was given, then runs one of three client styles against the same address.
// Driver chains calls through callbacks, while RunCalls and RunRaw each occupy one thread per
// connection. All three produce nanosecond latencies and an error count, which main merges once
// every driver or thread is done. Replies that arrive after the deadline add no latency.
class EchoService {
 public:
  base::Error Echo(const tessel::Context&, const StringValue& in, StringValue* out) {
    out->set_value(in.value());
    return {};
  }
};

struct Options {
  int conns = 1;
  int inflight = 8;
  double seconds = 3;
  std::string addr;
  std::string client = "go";
  unsigned loops = 0;
};

// The status to end with at once (0 after --help, 2 for flags that are unknown or out of range,
// with the usage), or nullopt to run.
std::optional<int> Parse(int argc, char** argv, Options& o) {
  CLI::App cli(
      "rpc_load: N client connections to a server on loopback, each keeping M calls of a "
      "trivial method in flight for a bounded time.",
      "rpc_load");
  // A flag given twice takes its last value.
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_option("--conns", o.conns, "Client connections (> 0)")->capture_default_str();
  cli.add_option("--inflight", o.inflight, "Calls in flight per connection (> 0)")
      ->capture_default_str();
  cli.add_option("--seconds", o.seconds, "Seconds of load, at most 60")->capture_default_str();
  cli.add_option("--addr", o.addr, "The server; none: serve the method in this process")
      ->type_name("127.0.0.1:PORT");
  cli.add_option("--client", o.client, "go, call or raw")->capture_default_str();
  cli.add_option("--loops", o.loops, "Loops of the in-process server; 0: every CPU")
      ->capture_default_str();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : 2;
  }
  const bool known = o.client == "go" || o.client == "call" || o.client == "raw";
  if (known && o.conns > 0 && o.inflight > 0 && o.seconds > 0 && o.seconds <= 60) {
    return std::nullopt;
  }
  std::fprintf(stderr,
               "usage: rpc_load [--conns N] [--inflight M] [--seconds S<=60] "
               "[--addr 127.0.0.1:PORT]\n");
  return 2;
}

// One connection's driver: every completed call records its latency and, until the deadline,
// sends the next one.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(tessel::ClientPtr c, Clock::time_point deadline) : c_(std::move(c)), deadline_(deadline) {
    arg_.set_value("ping");
  }

  // Opens `inflight` independent chains of calls. Each chain has one call out at a time, so the
  // connection never has more than that many in flight.
  void Start(int inflight) {
    for (int i = 0; i < inflight; ++i) {
      Next();
    }
  }

  // Sends one call, or ends this chain once the deadline has passed. The object must be owned by a
  // shared_ptr, because the callback takes shared_from_this to keep the driver alive until the
  // reply.
  void Next() {
    const auto sent = Clock::now();
    if (sent >= deadline_) {
      Finish();
      return;
    }
    {
      std::lock_guard lock(mu_);
      // Counted before Go, so a reply that comes at once cannot decrement the counter first.
      ++running_;
    }
    auto call = c_->Go("Echo", &arg_);
    call->Then([self = shared_from_this(), sent](tessel::Client::PendingCall& done) {
      // Taken before the lock, so waiting for mu_ does not count as call latency.
      const auto took = Clock::now() - sent;
      {
        std::lock_guard lock(self->mu_);
        --self->running_;
        // Errors count even after the deadline. A late success counts as neither a call nor an
        // error, because the rate is computed over the time up to the deadline.
        if (done.Error()) {
          ++self->errors_;
        } else if (Clock::now() <= self->deadline_) {
          self->latencies_.push_back(
              std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
        }
      }
      // Runs after the lock is released: Next and Finish lock mu_ themselves, and a std::mutex
      // must not be locked twice by one thread.
      self->Next();
    });
  }

  // Waits until no call is in flight any more.
  void Wait() {
    std::unique_lock lock(mu_);
    // Neither condition is enough alone. running_ can touch 0 between a reply and the next send,
    // and finished_ is set by the first chain to end while others still wait for replies.
    idle_.wait(lock, [&] { return running_ == 0 && finished_; });
  }

  std::vector<std::int64_t> Latencies() {
    std::lock_guard lock(mu_);
    return latencies_;
  }
  std::int64_t Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  tessel::Client& Client() { return *c_; }

 private:
  // Every chain ends here, so the last one also notifies, after its own call has left running_.
  // The reply callback itself does not notify.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    idle_.notify_all();
  }

  tessel::ClientPtr c_;
  Clock::time_point deadline_;
  StringValue arg_;
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  bool finished_ = false;
  std::int64_t errors_ = 0;
  // In nanoseconds, in order of completion; main sorts them after merging.
  std::vector<std::int64_t> latencies_;
};

bool IsLoopback(const std::string& addr) { return addr.starts_with("127."); }

// What one client thread hands back. Each thread fills its own, so no lock is needed.
struct ThreadResult {
  std::vector<std::int64_t> latencies;
  std::int64_t errors = 0;
};

// One connection of blocking Calls until the deadline.
ThreadResult RunCalls(tessel::Client& c, Clock::time_point deadline) {
  ThreadResult r;
  StringValue arg;
  arg.set_value("ping");
  StringValue out;
  // The send time is read again on each pass, also after the `continue` of a failed call, so time
  // spent on a failure does not leak into the next latency.
  for (auto sent = Clock::now(); sent < deadline; sent = Clock::now()) {
    if (c.Call("Echo", &arg, &out)) {
      ++r.errors;
      continue;
    }
    const auto done = Clock::now();
    if (done <= deadline) {
      r.latencies.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(done - sent).count());
    }
  }
  return r;
}

// The independent generator: a blocking socket, the call framed once by hand, M calls in
// flight; each reply is read by its total length and answered by the next call.
ThreadResult RunRaw(const std::string& addr, int inflight, Clock::time_point deadline) {
  ThreadResult r;
  const auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A failed connection counts as a single error, whatever the number of calls it would have
  // carried.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    r.errors = 1;
    if (fd >= 0) {
      ::close(fd);
    }
    return r;
  }
  // Turns off Nagle's algorithm, which could hold back these small frames and distort the latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Header: Service "bench" (field 1), Method "Echo" (field 2); body: field 1 "ping".
  const std::vector<std::uint8_t> header = {0x0A, 5, 'b', 'e', 'n', 'c', 'h',
                                            0x12, 4, 'E', 'c', 'h', 'o'};
  // 0x0A is the key of field 1 with wire type 2 (1 << 3 | 2), followed by the length 4 and the
  // text.
  const std::vector<std::uint8_t> body = {0x0A, 4, 'p', 'i', 'n', 'g'};
  std::vector<std::uint8_t> frame = {0xAC, 0xDF, 0, 0};
  auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  };
  // The total covers the fixed part too: 12 + 13 + 6 = 31, written as 00 00 00 1F. The header
  // length after it is 13.
  be32(static_cast<std::uint32_t>(12 + header.size() + body.size()));
  be32(static_cast<std::uint32_t>(header.size()));
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), body.begin(), body.end());
  // A short write counts as a failure, since the frame is only valid whole.
  auto send = [&]() {
    return ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  };
  std::vector<Clock::time_point> sent;  // replies come in order: one call at a time per slot
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> buf(64 * 1024);
  // Index in `sent` of the oldest call without a reply; entries from here to the end are in
  // flight.
  std::size_t head = 0;
  for (int i = 0; i < inflight; ++i) {
    sent.push_back(Clock::now());
    if (!send()) {
      r.errors++;
    }
  }
  // Ends when every recorded send has its reply. After the deadline nothing is appended to `sent`,
  // so head catches up and the replies still due are drained.
  while (head < sent.size()) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) {
      r.errors++;
      break;
    }
    // A read may end inside a reply or bring several, so bytes collect in `in` until whole frames
    // can be cut off.
    in.insert(in.end(), buf.begin(), buf.begin() + n);
    std::size_t at = 0;
    // Eight bytes are enough to read the total length, which lies at offsets 4 to 7.
    while (in.size() - at >= 8) {
      const std::uint32_t total = (std::uint32_t{in[at + 4]} << 24) |
                                  (std::uint32_t{in[at + 5]} << 16) |
                                  (std::uint32_t{in[at + 6]} << 8) | std::uint32_t{in[at + 7]};
      if (in.size() - at < total) {
        break;
      }
      at += total;
      const auto now = Clock::now();
      if (now <= deadline) {
        r.latencies.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent[head]).count());
        // One clock reading serves as the end of this call and the start of the next.
        sent.push_back(now);
        if (!send()) {
          r.errors++;
        }
      }
      ++head;
    }
    // Drops the consumed frames and moves a partial one to the front. With 33-byte replies and 50
    // bytes buffered, one reply is taken and 17 bytes stay.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
  }
  ::close(fd);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const auto status = Parse(argc, argv, o)) {
    return *status;
  }
  app::RegisterDefaultPlugins();
  base::Runtime rt({.loops = o.loops});
  base::Runtime::Install(&rt);

  tessel::ServerPtr server;
  std::thread serving;
  if (o.addr.empty()) {
    auto s = tessel::NewServer("bench");
    if (!s) {
      std::fprintf(stderr, "server: %s\n", s.error().Text().c_str());
      return 1;
    }
    server = *s;
    auto echo = std::make_shared<EchoService>();
    if (auto err = server->Register(
            tessel::MakeReceiver(echo, {tessel::MakeMethod("Echo", &EchoService::Echo)}));
        err) {
      std::fprintf(stderr, "register: %s\n", err.Text().c_str());
      return 1;
    }
    serving = std::thread([&] { server->Serve("tcp", "127.0.0.1:0"); });
    o.addr = server->GetTransportServer().WaitAddr();
  }
  if (!IsLoopback(o.addr)) {
    std::fprintf(stderr, "rpc_load only targets loopback addresses (127.x.x.x)\n");
    return 2;
  }

  std::vector<std::int64_t> all;
  std::int64_t errors = 0;
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  if (o.client == "raw" || o.client == "call") {
    std::vector<tessel::ClientPtr> clients;
    if (o.client == "call") {
      for (int i = 0; i < o.conns; ++i) {
        tessel::ClientConfig cfg;
        cfg.service = "bench";
        auto c = tessel::Client::Dial(o.addr, cfg);
        if (!c) {
          std::fprintf(stderr, "dial %s: %s\n", o.addr.c_str(), c.error().Text().c_str());
          return 1;
        }
        clients.push_back(*c);
      }
    }
    std::vector<ThreadResult> results(static_cast<std::size_t>(o.conns));
    std::vector<std::thread> threads;
    for (int i = 0; i < o.conns; ++i) {
      threads.emplace_back([&, i] {
        const auto idx = static_cast<std::size_t>(i);
        results[idx] = o.client == "raw" ? RunRaw(o.addr, o.inflight, deadline)
                                         : RunCalls(*clients[idx], deadline);
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    for (auto& r : results) {
      all.insert(all.end(), r.latencies.begin(), r.latencies.end());
      errors += r.errors;
    }
    for (auto& c : clients) {
      c->Close();
    }
  } else {
    std::vector<tessel::ClientPtr> clients;
    for (int i = 0; i < o.conns; ++i) {
      tessel::ClientConfig cfg;
      cfg.service = "bench";
      auto c = tessel::Client::Dial(o.addr, cfg);
      if (!c) {
        std::fprintf(stderr, "dial %s: %s\n", o.addr.c_str(), c.error().Text().c_str());
        return 1;
      }
      clients.push_back(*c);
    }
    std::vector<std::shared_ptr<Driver>> drivers;
    for (auto& c : clients) {
      drivers.push_back(std::make_shared<Driver>(c, deadline));
    }
    for (auto& d : drivers) {
      d->Start(o.inflight);
    }
    for (auto& d : drivers) {
      d->Wait();
    }
    for (auto& d : drivers) {
      auto l = d->Latencies();
      all.insert(all.end(), l.begin(), l.end());
      errors += d->Errors();
      d->Client().Close();
    }
  }
  const double elapsed = std::chrono::duration<double>(deadline - start).count();
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) -> double {
    if (all.empty()) {
      return 0;
    }
    const auto idx = static_cast<std::size_t>(p * static_cast<double>(all.size() - 1));
    return static_cast<double>(all[idx]) / 1000.0;
  };
  std::printf(
      "client=%s conns=%d inflight=%d seconds=%.1f calls=%zu calls_per_sec=%.0f p50_us=%.1f "
      "p99_us=%.1f "
      "errors=%lld\n",
      o.client.c_str(), o.conns, o.inflight, elapsed, all.size(),
      static_cast<double>(all.size()) / elapsed, pct(0.50), pct(0.99),
      static_cast<long long>(errors));
  std::fflush(stdout);

  if (server) {
    server->Close();
    serving.join();
  }
  rt.Stop();
  return errors == 0 ? 0 : 1;
}
