// GetName through the whole RPC path in one process: a tessel server on 127.0.0.1 port 0 with
// the name service's Handle over a pool of in-memory names, and N client connections that each
// keep M GetName calls in flight for a bounded time. Prints GetName calls per second, the
// p50/p99/max latency of the calls that completed, and how many failed ("no name available"
// counted apart).
//
//   name_rpc_bench [--conns N] [--inflight M] [--seconds S] [--names K] [--recycle R]
//                  [--put 0|1] [--loglevel L] [--batch 0|1] [--metrics 0|1]
//
// Every GetName marks a name used and starts its watch; with no join ever coming, the watch
// frees the name `--recycle` seconds later, so the pool must hold more names than are handed out
// in that time. With `--put 1` each handed-out name is given back with PutName at once (those
// calls are not counted). The log threshold is warn unless `--loglevel` says otherwise, so the
// per-call info lines are skipped before they are formatted. The log goes through a
// xlog::BatchWriter as in the service, unless `--batch 0` (every record written by its caller).
// With `--metrics 1` the service's
// metrics are fed as in the service (the receiver's outcomes, the call timer, the pool's watches)
// and one scrape at the end is timed. `cpu_us_per_call` is the process's CPU time (server and
// clients, every thread) over the calls answered, a figure that stays when other work shares
// the CPU.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/handler.hpp"
#include "app/metrics.hpp"
#include "app/names/name_pool.hpp"
#include "app/plugins.hpp"
#include "base/runtime.hpp"
#include "namepb/moxname.hpp"
#include "tessel/client.hpp"
#include "tessel/codec/proto/codec.hpp"
#include "tessel/plugins.hpp"
#include "tessel/protocol/tcp/tcp.hpp"
#include "tessel/server.hpp"
#include "tessel/transport/socket/socket.hpp"
#include "xlog/xlog.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int conns = 16;
  int inflight = 16;
  double seconds = 5;
  std::int64_t names = 200000;
  std::int64_t recycle = 1;
  bool put = false;
  int loglevel = xlog::WarnLevel;
  bool batch = true;
  bool metrics = false;
};

// The status to end with at once (0 after --help, 2 for flags that are unknown or out of range,
// with the usage), or nullopt to run.
std::optional<int> Parse(int argc, char** argv, Options& o) {
  CLI::App cli(
      "name_rpc_bench: GetName through the whole RPC path in one process, N connections "
      "keeping M calls in flight.",
      "name_rpc_bench");
  // A flag given twice takes its last value.
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  int put = 0;
  cli.add_option("--conns", o.conns, "Client connections (> 0)")->capture_default_str();
  cli.add_option("--inflight", o.inflight, "GetName calls in flight per connection (> 0)")
      ->capture_default_str();
  cli.add_option("--seconds", o.seconds, "Seconds of load, at most 60")->capture_default_str();
  cli.add_option("--names", o.names, "Names in the pool, at most 10000000")->capture_default_str();
  cli.add_option("--recycle", o.recycle, "Seconds until a name without a join comes back")
      ->capture_default_str();
  cli.add_option("--put", put, "1: give each name back with PutName at once")
      ->capture_default_str();
  cli.add_option("--loglevel", o.loglevel, "The log threshold (-1 debug .. 5 fatal)")
      ->capture_default_str();
  int batch = 1;
  cli.add_option("--batch", batch, "1: the log through a batch writer as in the service")
      ->capture_default_str();
  int metrics = 0;
  cli.add_option("--metrics", metrics,
                 "1: feed the service's metrics as the service does and time one scrape")
      ->capture_default_str();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : 2;
  }
  o.put = put != 0;
  o.batch = batch != 0;
  o.metrics = metrics != 0;
  if (o.conns > 0 && o.inflight > 0 && o.seconds > 0 && o.seconds <= 60 && o.names > 0 &&
      o.names <= 10000000) {
    return std::nullopt;
  }
  std::fprintf(stderr,
               "usage: name_rpc_bench [--conns N] [--inflight M] [--seconds S<=60] "
               "[--names K] [--recycle R] [--put 0|1] [--loglevel L] [--batch 0|1] "
               "[--metrics 0|1]\n");
  return 2;
}

// One connection's driver: every completed GetName records its latency and, until the deadline,
// sends the next one.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(tessel::ClientPtr c, Clock::time_point deadline, bool put)
      : c_(std::move(c)), deadline_(deadline), put_(put) {}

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
    auto call = c_->Go("GetName", &arg_);
    call->Then([self = shared_from_this(), sent](tessel::Client::PendingCall& done) {
      const auto took = Clock::now() - sent;
      const base::Error err = done.Error();
      namepb::Data reply;
      if (!err && self->put_ && !done.Decode(&reply)) {
        // Given back without waiting for it; its reply is only counted in before the end.
        {
          std::lock_guard lock(self->mu_);
          ++self->running_;
        }
        self->c_->Go("PutName", &reply)->Then([self](tessel::Client::PendingCall& put) {
          {
            std::lock_guard lock(self->mu_);
            --self->running_;
            self->errors_ += put.Error() ? 1 : 0;
          }
          self->idle_.notify_all();
        });
      }
      {
        std::lock_guard lock(self->mu_);
        --self->running_;
        if (err) {
          ++(err.Text() == "no name available" ? self->noName_ : self->errors_);
        } else if (Clock::now() <= self->deadline_) {
          self->latencies_.push_back(
              std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
        }
      }
      self->idle_.notify_all();
      self->Next();
    });
  }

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
  std::int64_t NoName() {
    std::lock_guard lock(mu_);
    return noName_;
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
  bool put_;
  const namepb::Data arg_{"bench", ""};
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  bool finished_ = false;
  std::int64_t errors_ = 0;
  std::int64_t noName_ = 0;
  std::vector<std::int64_t> latencies_;
};

std::shared_ptr<app::NamePool> PoolOf(std::int64_t names, std::int64_t recycle,
                                      std::shared_ptr<app::NamePoolEvents> events) {
  app::NamePool::Options options;
  options.events = std::move(events);
  options.recycle_timeout = std::chrono::seconds(recycle);
  options.apps = {{"bench", "bench-"}};
  options.source = [names](const std::string&,
                           const std::string&) -> std::expected<app::NameRows, base::Error> {
    app::NameRows rows(static_cast<std::size_t>(names));
    for (std::int64_t i = 0; i < names; ++i) {
      auto& row = rows[static_cast<std::size_t>(i)];
      row.ID = i + 1;
      row.ServerName = fmt::format("bench-{:07}", i + 1);
    }
    return rows;
  };
  // The process's runtime, which the RPC server below serves on too.
  auto pool = app::NamePool::Create(base::Runtime::Get(), std::move(options));
  (void)pool->InitNames();
  return pool;
}

// The process's CPU time (user and system, every thread) so far.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const auto status = Parse(argc, argv, o)) {
    return *status;
  }
  std::optional<xlog::BatchWriter> log_writer;
  if (o.batch) {
    log_writer.emplace();
  }
  app::RegisterDefaultPlugins();

  xlog::SetLevel(static_cast<std::int8_t>(o.loglevel));
  std::shared_ptr<app::Metrics> metrics;
  if (o.metrics) {
    metrics = std::make_shared<app::Metrics>(std::vector<std::string>{"bench"});
  }
  auto pool = PoolOf(o.names, o.recycle, metrics);
  if (metrics) {
    metrics->SetSources(app::Metrics::Sources{
        .census =
            [weak = std::weak_ptr<app::NamePool>(pool)](
                const std::function<void(const app::AppCensus&)>& visit) {
              if (auto p = weak.lock()) {
                p->Census(visit);
              }
            },
        .center = {},
        .nacos = {},
    });
  }

  auto s = tessel::NewServer("moxname");
  if (!s) {
    std::fprintf(stderr, "server: %s\n", s.error().Text().c_str());
    return 1;
  }
  tessel::ServerPtr server = *s;
  if (metrics) {
    server->SetCallObserver(metrics->CallObserver());
  }
  if (auto err =
          server->Register(app::NewHandleReceiver(std::make_shared<app::Handle>(pool, metrics)))) {
    std::fprintf(stderr, "register: %s\n", err.Text().c_str());
    return 1;
  }
  std::thread serving([&] { server->Serve("tcp", "127.0.0.1:0"); });
  const std::string addr = server->GetTransportServer().WaitAddr();

  std::vector<tessel::ClientPtr> clients;
  for (int i = 0; i < o.conns; ++i) {
    tessel::ClientConfig cfg;
    cfg.service = "moxname";
    auto cl = tessel::Client::Dial(addr, cfg);
    if (!cl) {
      std::fprintf(stderr, "dial %s: %s\n", addr.c_str(), cl.error().Text().c_str());
      return 1;
    }
    clients.push_back(*cl);
  }

  const auto cpuBefore = CpuSeconds();
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::shared_ptr<Driver>> drivers;
  for (auto& cl : clients) {
    drivers.push_back(std::make_shared<Driver>(cl, deadline, o.put));
  }
  for (auto& d : drivers) {
    d->Start(o.inflight);
  }
  for (auto& d : drivers) {
    d->Wait();
  }
  const double elapsed = std::chrono::duration<double>(deadline - start).count();
  const double cpu = CpuSeconds() - cpuBefore;

  std::vector<std::int64_t> all;
  std::int64_t errors = 0;
  std::int64_t noName = 0;
  for (auto& d : drivers) {
    auto l = d->Latencies();
    all.insert(all.end(), l.begin(), l.end());
    errors += d->Errors();
    noName += d->NoName();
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
  double scrapeUs = 0;
  if (metrics) {
    const auto t0 = Clock::now();
    const std::string text = metrics->Scrape();
    scrapeUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (text.find("moxname_getname_requests_total") == std::string::npos) {
      ++errors;
    }
  }
  std::printf(
      "names=%lld conns=%d inflight=%d recycle=%llds put=%d metrics=%d seconds=%.1f "
      "getname_calls=%zu calls_per_sec=%.0f p50_us=%.1f p99_us=%.1f max_us=%.1f no_name=%lld "
      "errors=%lld scrape_us=%.1f cpu_us_per_call=%.3f\n",
      static_cast<long long>(o.names), o.conns, o.inflight, static_cast<long long>(o.recycle),
      o.put ? 1 : 0, o.metrics ? 1 : 0, elapsed, all.size(),
      static_cast<double>(all.size()) / elapsed, pct(0.50), pct(0.99), pct(1.0),
      static_cast<long long>(noName), static_cast<long long>(errors), scrapeUs,
      all.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(all.size() + noName));
  std::fflush(stdout);

  server->Close();
  serving.join();
  pool->Close();
  base::Runtime::Get().Stop();
  return errors == 0 ? 0 : 1;
}
