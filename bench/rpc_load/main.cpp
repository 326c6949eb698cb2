// RPC load generator: N client connections to a server on loopback, each keeping M calls of a
// trivial method in flight for a bounded time; prints calls per second and the p50/p99 latency
// of the calls that completed.
//
//   rpc_load [--conns N] [--inflight M] [--seconds S] [--addr 127.0.0.1:PORT]
//
// Without --addr it serves the method itself, in this process, on 127.0.0.1 port 0.

#include <google/protobuf/wrappers.pb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--conns") {
      o.conns = std::atoi(v);
    } else if (k == "--inflight") {
      o.inflight = std::atoi(v);
    } else if (k == "--seconds") {
      o.seconds = std::atof(v);
    } else if (k == "--addr") {
      o.addr = v;
    } else {
      return false;
    }
  }
  return (argc % 2) == 1 && o.conns > 0 && o.inflight > 0 && o.seconds > 0 && o.seconds <= 60;
}

// One connection's driver: every completed call records its latency and, until the deadline,
// sends the next one.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(tessel::ClientPtr c, Clock::time_point deadline) : c_(std::move(c)), deadline_(deadline) {
    arg_.set_value("ping");
  }

  void Start(int inflight) {
    for (int i = 0; i < inflight; ++i) {
      Next();
    }
  }

  void Next() {
    const auto sent = Clock::now();
    if (sent >= deadline_) {
      Finish();
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    auto call = c_->Go("Echo", &arg_);
    call->Then([self = shared_from_this(), sent](tessel::Client::PendingCall& done) {
      const auto took = Clock::now() - sent;
      {
        std::lock_guard lock(self->mu_);
        --self->running_;
        if (done.Error()) {
          ++self->errors_;
        } else if (Clock::now() <= self->deadline_) {
          self->latencies_.push_back(
              std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
        }
      }
      self->Next();
    });
  }

  // Waits until no call is in flight any more.
  void Wait() {
    std::unique_lock lock(mu_);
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
  std::vector<std::int64_t> latencies_;
};

bool IsLoopback(const std::string& addr) { return addr.starts_with("127."); }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: rpc_load [--conns N] [--inflight M] [--seconds S<=60] "
                 "[--addr 127.0.0.1:PORT]\n");
    return 2;
  }
  tessel::MustRegister(tessel::proto::Register());
  tessel::MustRegister(tessel::tcp::Register());
  tessel::MustRegister(tessel::socket::Register());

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
    auto* ln = dynamic_cast<tessel::socket::ServerSocket*>(
        server->GetTransportServer().GetServerTransporter());
    o.addr = ln->WaitAddr();
  }
  if (!IsLoopback(o.addr)) {
    std::fprintf(stderr, "rpc_load only targets loopback addresses (127.x.x.x)\n");
    return 2;
  }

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

  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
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
  const double elapsed = std::chrono::duration<double>(deadline - start).count();

  std::vector<std::int64_t> all;
  std::int64_t errors = 0;
  for (auto& d : drivers) {
    auto l = d->Latencies();
    all.insert(all.end(), l.begin(), l.end());
    errors += d->Errors();
    d->Client().Close();
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) -> double {
    if (all.empty()) {
      return 0;
    }
    const auto idx = static_cast<std::size_t>(p * static_cast<double>(all.size() - 1));
    return static_cast<double>(all[idx]) / 1000.0;
  };
  std::printf(
      "conns=%d inflight=%d seconds=%.1f calls=%zu calls_per_sec=%.0f p50_us=%.1f p99_us=%.1f "
      "errors=%lld\n",
      o.conns, o.inflight, elapsed, all.size(), static_cast<double>(all.size()) / elapsed,
      pct(0.50), pct(0.99), static_cast<long long>(errors));
  std::fflush(stdout);

  if (server) {
    server->Close();
    serving.join();
  }
  base::Runtime::Get().Stop();
  return errors == 0 ? 0 : 1;
}
