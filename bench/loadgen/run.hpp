#pragma once

// What every load generator shares: its command line, the measured window with the server
// figures taken around it, the schedule of an open loop, and the one JSON line of a run.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/loadgen/histogram.hpp"
#include "bench/loadgen/probe.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int conns = 1;
  int inflight = 1;     // closed loop: calls in flight per connection
  double rate = 0;      // > 0: open loop, calls per second over all connections
  double warmup = 1;    // seconds of load before the window
  double duration = 5;  // seconds of the measured window
  double drain = 2;     // seconds to wait for the window's calls after it closes
  pid_t server_pid = 0;
  bool perf = true;
  std::string perf_path = "perf";
  int payload = 32;  // bytes of the echoed payload
  int idle = 0;      // > 0: idle mode, that many connections, one call each
  std::string label;
  std::uint64_t seed = 1;
  std::string service = "bench";    // our protocol only
  std::string method = "Echo";      // ours: Echo or GetName; Redis: SPOP or offer
  std::string protocol = "tessel";  // or "resp": Redis
  std::string app = "login";        // GetName's App; Redis: the keys <app>:free, <app>:offered
};

// Parses the flags every generator takes; on failure returns the reason. --help prints the
// flags on standard output and ends the process with status 0.
std::optional<std::string> ParseOptions(int argc, char** argv, Options& o);
// The usage text of those flags.
std::string CommonUsage();

// The measured window: server CPU and the generator's own CPU before and after, the server's
// system calls in between, its resident set at the end.
class Window {
 public:
  explicit Window(const Options& o) : o_(o) {}

  // Attaches perf, still disabled, before the load starts.
  void Prepare();
  void Open();
  void Close();

  double Seconds() const { return static_cast<double>(closed_ns_ - opened_ns_) / 1e9; }
  std::int64_t OpenedNs() const { return opened_ns_; }

  // The run's JSON line, for `calls` completed in the window, their latencies in ns, and the
  // run's errors.
  nlohmann::json Report(const std::string& target, std::uint64_t calls, const Histogram& lat,
                        std::uint64_t errors) const;

 private:
  const Options& o_;
  SyscallCounter perf_;
  bool perf_ok_ = false;
  std::string perf_why_;
  std::int64_t opened_ns_ = 0;
  std::int64_t closed_ns_ = 0;
  std::optional<double> cpu0_, cpu1_;
  double self0_ = 0, self1_ = 0;
  std::optional<long long> syscalls_;
  std::optional<long> rss_kb_;
};

// Send times of an open loop: exponentially distributed gaps of mean 1/rate.
class PoissonSchedule {
 public:
  PoissonSchedule(double rate, std::uint64_t seed, std::int64_t start_ns)
      : gap_(rate), rng_(seed), next_(static_cast<double>(start_ns)) {}

  // The scheduled time of the next call, then advances.
  std::int64_t Take() {
    const auto t = static_cast<std::int64_t>(next_);
    next_ += gap_(rng_) * 1e9;
    return t;
  }
  std::int64_t Peek() const { return static_cast<std::int64_t>(next_); }

 private:
  std::exponential_distribution<double> gap_;
  std::mt19937_64 rng_;
  double next_;
};

// The idle-connections line: the server's resident set before and after `established`
// connections each made one call.
nlohmann::json IdleReport(const Options& o, const std::string& target, int established,
                          std::uint64_t errors, std::optional<long> rss_before_kb,
                          std::optional<long> rss_after_kb);

}  // namespace bench
