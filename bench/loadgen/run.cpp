/*
 * Turns the command line into checked Options and turns the readings of one run into its JSON
 * object. ParseOptions fills the Options that a Window then holds by reference, so they must
 * outlive it. A Window is driven in a fixed order: Prepare, Open, Close, Report, with each step
 * leaving readings that the next ones use. A probe that fails does not stop the run: its figure
 * becomes null in the report, and for system calls a reason goes with it. IdleReport needs no
 * Window and works from two resident set readings handed to it.
 */
#include "bench/loadgen/run.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

namespace {

// Accepts the text only if strtod consumed all of it, so "" and "5s" fail; the finite test also
// refuses "inf", "nan" and an overflow such as "1e999". `out` is written even on failure, so
// callers copy it on only after the check.
bool ParseNumber(const char* v, double& out) {
  char* end = nullptr;
  out = std::strtod(v, &end);
  return end != v && *end == '\0' && std::isfinite(out);
}

// Same whole-text rule, base 10. A number too large for long long comes back clamped to its limit,
// not refused, so range checks are left to the caller.
bool ParseInt(const char* v, long long& out) {
  char* end = nullptr;
  out = std::strtoll(v, &end, 10);
  return end != v && *end == '\0';
}

// Nanoseconds to microseconds with two decimals: 12345 ns becomes 1234.5, rounds to 1235 and gives
// 12.35.
double Us(std::uint64_t ns) { return std::round(static_cast<double>(ns) / 10.0) / 100.0; }

}  // namespace

// ParseOptions shows this text as the footer of --help. The defaults in it are written by hand, so
// a change to Options or to the flag table has to be repeated here.
std::string CommonUsage() {
  return "  --addr 127.0.0.1:PORT   server address (loopback only)\n"
         "  --conns C               connections (default 1)\n"
         "  --inflight K            closed loop: calls in flight per connection (default 1)\n"
         "  --rate R                open loop: Poisson arrivals at R calls/s over all\n"
         "                          connections; latency counts from the scheduled send time\n"
         "  --warmup S              seconds of load before the window (default 1)\n"
         "  --duration S            seconds of the measured window (default 5)\n"
         "  --drain S               seconds to wait for the window's calls (default 2)\n"
         "  --server-pid PID        server process: CPU, system calls, RSS\n"
         "  --perf on|off           count the server's system calls with perf (default on)\n"
         "  --payload N             payload bytes per call (default 32)\n"
         "  --idle N                open N connections, one call each, report the server's\n"
         "                          RSS per connection\n"
         "  --label TEXT            name of the server in the JSON line\n"
         "  --seed N                seed of the open loop's schedule (default 1)\n"
         "  --service S, --method M our frames: the service and method called (bench, Echo);\n"
         "                          GetName asks for --app and checks the name in the reply\n"
         "  --protocol tessel|resp  our frames (default) or Redis, --method SPOP (pops a\n"
         "                          member of <app>:free) or offer (a loaded script: SPOP,\n"
         "                          then ZADD of the name to <app>:offered, due in 15 s)\n"
         "  --app A                 the application (default login)\n";
}

// Fields are stored one by one as their values pass, so after a failure `o` may be partly filled.
// `d` and `n` are scratch shared by all the checks, each of which parses into them before reading
// them.
std::optional<std::string> ParseOptions(int argc, char** argv, Options& o) {
  double d = 0;
  long long n = 0;
  // Each flag with the check and the field its value goes to.
  const std::vector<std::pair<const char*, std::function<bool(const char*)>>> flags = {
      {"--addr",
       [&](const char* v) {
         const std::string a = v;
         const auto colon = a.rfind(':');
         if (colon == std::string::npos || !ParseInt(a.c_str() + colon + 1, n) || n <= 0 ||
             n > 65535) {
           return false;
         }
         o.host = a.substr(0, colon);
         o.port = static_cast<int>(n);
         return true;
       }},
      {"--conns",
       [&](const char* v) {
         if (!ParseInt(v, n) || n < 1 || n > 100000) return false;
         o.conns = static_cast<int>(n);
         return true;
       }},
      {"--inflight",
       [&](const char* v) {
         if (!ParseInt(v, n) || n < 1 || n > 100000) return false;
         o.inflight = static_cast<int>(n);
         return true;
       }},
      {"--rate",
       [&](const char* v) {
         // Zero is refused because a rate of 0 in Options stands for the closed loop.
         if (!ParseNumber(v, d) || d <= 0) return false;
         o.rate = d;
         return true;
       }},
      {"--warmup",
       [&](const char* v) {
         if (!ParseNumber(v, d) || d < 0 || d > 600) return false;
         o.warmup = d;
         return true;
       }},
      {"--duration",
       [&](const char* v) {
         if (!ParseNumber(v, d) || d <= 0 || d > 600) return false;
         o.duration = d;
         return true;
       }},
      {"--drain",
       [&](const char* v) {
         if (!ParseNumber(v, d) || d < 0 || d > 600) return false;
         o.drain = d;
         return true;
       }},
      {"--server-pid",
       [&](const char* v) {
         if (!ParseInt(v, n) || n <= 0) return false;
         o.server_pid = static_cast<pid_t>(n);
         return true;
       }},
      {"--perf",
       [&](const char* v) {
         if (std::string_view(v) != "on" && std::string_view(v) != "off") return false;
         o.perf = std::string_view(v) == "on";
         return true;
       }},
      {"--payload",
       [&](const char* v) {
         // The upper bound is 16 MiB, 16777216 bytes; an empty payload is allowed.
         if (!ParseInt(v, n) || n < 0 || n > (16 << 20)) return false;
         o.payload = static_cast<int>(n);
         return true;
       }},
      {"--idle",
       [&](const char* v) {
         if (!ParseInt(v, n) || n < 1 || n > 1000000) return false;
         o.idle = static_cast<int>(n);
         return true;
       }},
      {"--service",
       [&](const char* v) {
         o.service = v;
         return true;
       }},
      {"--method",
       [&](const char* v) {
         o.method = v;
         return true;
       }},
      {"--protocol",
       [&](const char* v) {
         if (std::string_view(v) != "tessel" && std::string_view(v) != "resp") return false;
         o.protocol = v;
         return true;
       }},
      {"--app",
       [&](const char* v) {
         o.app = v;
         return true;
       }},
      {"--label",
       [&](const char* v) {
         o.label = v;
         return true;
       }},
      {"--seed",
       [&](const char* v) {
         if (!ParseInt(v, n)) return false;
         // A negative seed is accepted and wraps: -1 becomes the largest 64-bit value.
         o.seed = static_cast<std::uint64_t>(n);
         return true;
       }},
  };
  const std::string name = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "";
  CLI::App cli(name +
                   ": drives a server at --addr with calls and prints one JSON line of what it "
                   "measured.",
               name);
  // A flag given twice takes its last value.
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // The options added below carry no description of their own, so this footer is where --help
  // explains them.
  cli.footer(CommonUsage());
  std::vector<std::string> values(flags.size());
  std::optional<std::string> bad;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    // `i` and `flag` are captured by value because the callback runs inside cli.parse, after this
    // loop has ended.
    const char* flag = flags[i].first;
    // One value each; the check runs in command-line order, as the fields are filled.
    cli.add_option_function<std::string>(flag,
                                         [&, i, flag](const std::string& v) {
                                           // The callback returns nothing, so a failed check is
                                           // noted in `bad`; the first failure is kept and later
                                           // values are no longer applied.
                                           if (!bad && !flags[i].second(v.c_str())) {
                                             bad = "bad value for " + std::string(flag);
                                           }
                                         })
        ->type_name("V");
  }
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help as an exception too, with exit code 0. cli.exit prints the help but
    // only returns the code, so the process is ended explicitly.
    if (e.get_exit_code() == 0) {
      cli.exit(e);
      std::exit(0);
    }
    return std::string(e.what());
  }
  // Tested before the port: a refused --addr also leaves the port at 0 and would otherwise be
  // reported as missing.
  if (bad) {
    return bad;
  }
  if (o.port == 0) {
    return std::string("--addr is required");
  }
  // A load generator aims at this machine only.
  if (!o.host.starts_with("127.")) {
    return std::string("only loopback addresses (127.x.x.x) are accepted");
  }
  return std::nullopt;
}

// Every way out without a working counter leaves a reason in perf_why_, which Report prints as
// syscalls_why. The pid is tested first, so without one the reason is "no server pid" even under
// --perf off.
void Window::Prepare() {
  if (o_.server_pid <= 0) {
    perf_why_ = "no server pid";
    return;
  }
  if (!o_.perf) {
    perf_why_ = "off";
    return;
  }
  perf_ok_ = perf_.Attach(o_.server_pid, o_.perf_path);
  if (!perf_ok_) {
    perf_why_ = perf_.Why();
  }
}

// The clock is read last here and first in Close, so the time spent on the probes themselves does
// not count in Seconds().
void Window::Open() {
  if (o_.server_pid > 0) {
    cpu0_ = ProcessCpuSeconds(o_.server_pid);
  }
  self0_ = SelfCpuSeconds();
  if (perf_ok_ && !perf_.Enable()) {
    // Clearing the flag makes Close skip Stop, so this reason is not overwritten.
    perf_ok_ = false;
    perf_why_ = perf_.Why();
  }
  opened_ns_ = NowNs();
}

void Window::Close() {
  closed_ns_ = NowNs();
  if (perf_ok_) {
    syscalls_ = perf_.Stop();
    if (!syscalls_) {
      perf_why_ = perf_.Why();
    }
  }
  self1_ = SelfCpuSeconds();
  if (o_.server_pid > 0) {
    cpu1_ = ProcessCpuSeconds(o_.server_pid);
    rss_kb_ = ProcessRssKb(o_.server_pid);
  }
}

// Meaningful only after Close. Figures that could not be taken are written as null, not left out,
// so a reader finds the same keys; only syscalls_why comes and goes.
nlohmann::json Window::Report(const std::string& target, std::uint64_t calls, const Histogram& lat,
                              std::uint64_t errors) const {
  const double secs = Seconds();
  nlohmann::json j;
  j["target"] = target;
  j["label"] = o_.label.empty() ? target : o_.label;
  j["mode"] = o_.rate > 0 ? "open" : "closed";
  j["conns"] = o_.conns;
  j["inflight"] = o_.rate > 0 ? nlohmann::json(nullptr) : nlohmann::json(o_.inflight);
  j["rate"] = o_.rate > 0 ? nlohmann::json(o_.rate) : nlohmann::json(nullptr);
  j["payload"] = o_.payload;
  j["warmup_s"] = o_.warmup;
  // The measured length of the window, not the --duration asked for; the rates below divide by it
  // too.
  j["duration_s"] = secs;
  j["calls"] = calls;
  j["calls_per_sec"] = secs > 0 ? std::round(static_cast<double>(calls) / secs) : 0.0;
  j["latency_samples"] = lat.Count();
  j["p50_us"] = Us(lat.Quantile(0.50));
  j["p90_us"] = Us(lat.Quantile(0.90));
  j["p99_us"] = Us(lat.Quantile(0.99));
  j["p999_us"] = Us(lat.Quantile(0.999));
  j["max_us"] = Us(lat.Max());
  j["mean_us"] = std::round(lat.Mean() / 10.0) / 100.0;
  j["errors"] = errors;
  j["server_pid"] = o_.server_pid > 0 ? nlohmann::json(o_.server_pid) : nlohmann::json(nullptr);
  std::optional<double> cpu;
  if (cpu0_ && cpu1_) {
    cpu = *cpu1_ - *cpu0_;
  }
  j["server_cpu_s"] = cpu ? nlohmann::json(std::round(*cpu * 1000) / 1000) : nullptr;
  // Percent of one core with one decimal, summed over threads, so it can pass 100: 7.5 s of CPU in
  // a 5 s window gives 150.
  j["server_cpu_pct"] =
      cpu && secs > 0 ? nlohmann::json(std::round(*cpu / secs * 1000) / 10) : nullptr;
  // Microseconds with two decimals: 1.5 s over 400000 calls is 1.5e8 / 400000 = 375, hence 3.75.
  j["server_cpu_us_per_call"] =
      cpu && calls > 0 ? nlohmann::json(std::round(*cpu * 1e8 / static_cast<double>(calls)) / 100)
                       : nullptr;
  if (syscalls_ && calls > 0) {
    j["syscalls_per_call"] =
        std::round(static_cast<double>(*syscalls_) * 1000 / static_cast<double>(calls)) / 1000;
    j["server_syscalls"] = *syscalls_;
  } else {
    j["syscalls_per_call"] = nullptr;
    j["server_syscalls"] = nullptr;
    // An empty reason means the count was taken but no call completed to divide it by.
    j["syscalls_why"] = perf_why_.empty() ? "no calls" : perf_why_;
  }
  j["server_rss_kb"] = rss_kb_ ? nlohmann::json(*rss_kb_) : nlohmann::json(nullptr);
  j["loadgen_cpu_s"] = std::round((self1_ - self0_) * 1000) / 1000;
  return j;
}

nlohmann::json IdleReport(const Options& o, const std::string& target, int established,
                          std::uint64_t errors, std::optional<long> rss_before_kb,
                          std::optional<long> rss_after_kb) {
  nlohmann::json j;
  j["target"] = target;
  j["label"] = o.label.empty() ? target : o.label;
  j["mode"] = "idle";
  j["conns"] = o.idle;
  j["established"] = established;
  j["errors"] = errors;
  j["server_pid"] = o.server_pid > 0 ? nlohmann::json(o.server_pid) : nlohmann::json(nullptr);
  j["rss_before_kb"] = rss_before_kb ? nlohmann::json(*rss_before_kb) : nullptr;
  j["rss_after_kb"] = rss_after_kb ? nlohmann::json(*rss_after_kb) : nullptr;
  // Divides by the connections established, not by the number asked for: growth from 20000 to
  // 30000 KiB over 1000 connections gives 10240 bytes each. The result is negative if the resident
  // set shrank.
  if (rss_before_kb && rss_after_kb && established > 0) {
    j["bytes_per_conn"] = std::round(static_cast<double>(*rss_after_kb - *rss_before_kb) * 1024.0 /
                                     static_cast<double>(established));
  } else {
    j["bytes_per_conn"] = nullptr;
  }
  return j;
}

}  // namespace bench
