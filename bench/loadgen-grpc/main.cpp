// Load generator for the gRPC side of the comparison: the same runs as `loadgen` (closed loop,
// Poisson open loop, idle connections) and the same JSON line, calling
// grpc.testing.BenchmarkService/UnaryCall through gRPC's asynchronous client. One thread
// drives one completion queue; every connection is a channel of its own (no shared
// subchannel), so C channels are C TCP connections.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/loadgen/histogram.hpp"
#include "bench/loadgen/run.hpp"
#include "benchmark_service.grpc.pb.h"

namespace {

using bench::NowNs;
using grpc::testing::BenchmarkService;
using grpc::testing::SimpleRequest;
using grpc::testing::SimpleResponse;

struct Call {
  grpc::ClientContext ctx;
  SimpleResponse resp;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<SimpleResponse>> rpc;
  std::int64_t from = 0;  // the time the call's latency counts from
  std::size_t chan = 0;
};

std::chrono::system_clock::time_point Deadline(std::int64_t steady_ns) {
  return std::chrono::system_clock::now() +
         std::chrono::nanoseconds(std::max<std::int64_t>(0, steady_ns - NowNs()));
}

class Generator {
 public:
  explicit Generator(const bench::Options& o) : o_(o), window_(o) {
    std::string value(static_cast<std::size_t>(o.payload), 'x');
    for (std::size_t i = 0; i < value.size(); ++i) {
      value[i] = static_cast<char>('a' + i % 26);
    }
    req_.mutable_payload()->set_body(value);
    req_.set_response_size(o.payload);
  }

  ~Generator() {
    // Calls still on the way come back cancelled, so that the queue can drain.
    for (Call* c : live_) {
      c->ctx.TryCancel();
    }
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      delete static_cast<Call*>(tag);
    }
  }

  int Run() {
    const int n = o_.idle > 0 ? o_.idle : o_.conns;
    std::optional<long> rss_before;
    if (o_.idle > 0 && o_.server_pid > 0) {
      rss_before = bench::ProcessRssKb(o_.server_pid);
    }
    const std::string target = o_.host + ":" + std::to_string(o_.port);
    for (int i = 0; i < n; ++i) {
      grpc::ChannelArguments args;
      // A channel arg of its own keeps gRPC from putting channels on one connection.
      args.SetInt("bench.channel", i);
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
      stubs_.push_back(BenchmarkService::NewStub(ch));
      channels_.push_back(std::move(ch));
    }
    if (o_.idle > 0) {
      return RunIdle(rss_before);
    }
    const auto connect_deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
    for (auto& ch : channels_) {
      if (!ch->WaitForConnected(connect_deadline)) {
        std::fprintf(stderr, "channel to %s did not connect\n", target.c_str());
        return 1;
      }
    }
    return RunLoad();
  }

 private:
  void Start(std::size_t chan, std::int64_t from) {
    auto* call = new Call;
    call->from = from;
    call->chan = chan;
    call->rpc = stubs_[chan]->PrepareAsyncUnaryCall(&call->ctx, req_, &cq_);
    call->rpc->StartCall();
    call->rpc->Finish(&call->resp, &call->status, call);
    live_.insert(call);
    ++outstanding_;
  }

  // Waits for a completion until `until_ns` and handles it and those already there, but
  // returns by `until_ns` even while completions keep coming (a closed loop always has the
  // next one ready), so that the caller sees the window open and close on time.
  void Poll(std::int64_t until_ns) {
    void* tag = nullptr;
    bool ok = false;
    auto st = cq_.AsyncNext(&tag, &ok, Deadline(until_ns));
    while (st == grpc::CompletionQueue::GOT_EVENT) {
      OnDone(std::unique_ptr<Call>(static_cast<Call*>(tag)), ok);
      if (NowNs() >= until_ns) {
        return;
      }
      st = cq_.AsyncNext(&tag, &ok, std::chrono::system_clock::now());
    }
  }

  void OnDone(std::unique_ptr<Call> call, bool ok) {
    live_.erase(call.get());
    --outstanding_;
    const std::int64_t now = NowNs();
    const bool good =
        ok && call->status.ok() && call->resp.payload().body() == req_.payload().body();
    ++finished_;
    if (!good) {
      if (errors_ < 3) {
        std::fprintf(stderr, "call failed: %d %s\n", static_cast<int>(call->status.error_code()),
                     call->status.error_message().c_str());
      }
      ++errors_;
    } else {
      if (window_open_ > 0 && call->from >= window_open_ && call->from < window_close_) {
        lat_.Record(static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - call->from)));
      }
      if (window_open_ > 0 && now >= window_open_ && now <= window_close_) {
        ++calls_;
      }
    }
    if (closed_loop_ && !stopping_ && now < window_close_) {
      Start(call->chan, now);
    }
  }

  int RunLoad() {
    closed_loop_ = o_.rate <= 0;
    const std::int64_t start = NowNs();
    const auto warm_ns = static_cast<std::int64_t>(o_.warmup * 1e9);
    const auto dur_ns = static_cast<std::int64_t>(o_.duration * 1e9);
    window_close_ = INT64_MAX;  // set once the window really opens
    if (closed_loop_) {
      for (std::size_t c = 0; c < stubs_.size(); ++c) {
        for (int k = 0; k < o_.inflight; ++k) {
          Start(c, start);
        }
      }
    }
    bench::PoissonSchedule sched(closed_loop_ ? 1.0 : o_.rate, o_.seed, start);
    std::int64_t open_at = start + warm_ns;
    // perf attaches halfway through the warm-up, once the server has started every thread it
    // runs the load on (it counts only the threads there when it attaches), and the second
    // half lets the load settle again after the pause.
    const std::int64_t prepare_at = start + warm_ns / 2;
    bool prepared = false;
    bool open = false;
    std::size_t rr = 0;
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
      std::int64_t until = open ? window_close_ : (prepared ? open_at : prepare_at);
      if (!closed_loop_) {
        while (sched.Peek() <= now && sched.Peek() < window_close_) {
          Start(rr++ % stubs_.size(), sched.Take());
        }
        until = std::min(until, sched.Peek());
      }
      Poll(until);
    }
    window_.Close();
    stopping_ = true;
    const std::int64_t drain_until = NowNs() + static_cast<std::int64_t>(o_.drain * 1e9);
    while (outstanding_ > 0 && NowNs() < drain_until) {
      Poll(drain_until);
    }
    const std::uint64_t lost = outstanding_;
    auto j = window_.Report("grpc", calls_, lat_, errors_ + lost);
    if (lost > 0) {
      j["unanswered"] = lost;
    }
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
    return 0;
  }

  int RunIdle(std::optional<long> rss_before) {
    // At most this many channels connecting at once, as the other generator does.
    constexpr std::size_t kConnecting = 256;
    const std::int64_t deadline = NowNs() + 120'000'000'000;
    std::size_t started = 0;
    while (finished_ < stubs_.size() && NowNs() < deadline) {
      while (started < stubs_.size() && started - finished_ < kConnecting) {
        Start(started++, NowNs());
      }
      Poll(std::min(deadline, NowNs() + 100'000'000));
    }
    const std::int64_t settle = NowNs() + 300'000'000;
    while (NowNs() < settle) {
      Poll(settle);
    }
    std::optional<long> after;
    if (o_.server_pid > 0) {
      after = bench::ProcessRssKb(o_.server_pid);
    }
    const auto established = static_cast<int>(finished_ - errors_);
    auto j = bench::IdleReport(o_, "grpc", established, errors_ + outstanding_, rss_before, after);
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
    return 0;
  }

  const bench::Options& o_;
  bench::Window window_;
  SimpleRequest req_;
  grpc::CompletionQueue cq_;
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::vector<std::unique_ptr<BenchmarkService::Stub>> stubs_;
  bool closed_loop_ = true;
  bool stopping_ = false;
  std::int64_t window_open_ = 0;
  std::int64_t window_close_ = 0;
  std::uint64_t outstanding_ = 0;
  std::uint64_t finished_ = 0;
  std::uint64_t calls_ = 0;
  std::uint64_t errors_ = 0;
  bench::Histogram lat_;
  std::unordered_set<Call*> live_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Options o;
  if (auto err = bench::ParseOptions(argc, argv, o)) {
    std::fprintf(stderr, "loadgen-grpc: %s\nusage: loadgen-grpc --addr 127.0.0.1:PORT [flags]\n%s",
                 err->c_str(), bench::CommonUsage().c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto g = std::make_unique<Generator>(o);
  return g->Run();
}
