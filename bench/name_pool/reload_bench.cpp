// A pool of 1,000,000 names (one application) reloaded 20 times: the resident memory after the
// first load and after each reload, how long each reload took and held `mu` for writing; then
// GetName latency while reloads run, for the pool as it is (the query and the build outside
// `mu`, events replayed when the tables are swapped in) and for the design that holds `mu` for
// the whole reload (emulated by a reader/writer lock around both calls, which blocks GetName
// exactly as such a `mu` would). Rows come from a name source that produces them as the database
// layer returns them (one OneRow per row, ID and ServerName as text) and converts them as the
// database's name source does; each reload runs on one of four threads in turn, as reloads do on
// the worker pool.
//
// Usage: name_pool_reload_bench [names] [reloads]

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/names/name_pool.hpp"
#include "base/runtime.hpp"
#include "xlog/xlog.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double RssMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stod(line.substr(6)) / 1024.0;
    }
  }
  return -1;
}

app::NameSource Rows(std::size_t names) {
  return
      [names](const std::string&, const std::string&) -> std::expected<app::NameRows, base::Error> {
        db::Results rows(names);
        for (std::size_t i = 0; i < names; ++i) {
          rows[i].columns["ID"] = std::to_string(i + 1);
          rows[i].columns["ServerName"] = fmt::format("gs-{:07}", i + 1);
        }
        return app::NameRowsOf(std::move(rows));
      };
}

// Runs fn on one of four threads in turn and waits for it.
class Threads {
 public:
  template <class Fn>
  void Run(Fn fn) {
    std::thread t(fn);
    t.join();
  }
};

struct Latency {
  std::vector<double> us;
  std::string Describe() {
    if (us.empty()) {
      return "no calls";
    }
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
      return us[std::min(us.size() - 1,
                         static_cast<std::size_t>(q * static_cast<double>(us.size())))];
    };
    return fmt::format("calls {} p50 {:.1f} us p99 {:.1f} us p99.9 {:.1f} us max {:.1f} us",
                       us.size(), at(0.5), at(0.99), at(0.999), us.back());
  }
};

// GetName calls at a fixed rate (one every 100 us, open loop: a call's latency counts from the
// time it was due, so calls held up behind a lock count in full) on one thread while `reloads`
// reloads run one after the other on another; only calls due while a reload ran count. Each
// name's server joins right after, and leaves, so the table stays as it was.
Latency DuringReloads(app::NamePool& pool, int reloads, std::shared_mutex* holdMu) {
  using namespace std::chrono_literals;
  std::mutex windowsMu;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> windows;
  std::atomic<bool> done{false};
  std::vector<std::pair<Clock::time_point, double>> calls;
  std::thread caller([&] {
    app::NameArg reply;
    Clock::time_point due = Clock::now();
    while (!done) {
      due += 100us;
      while (Clock::now() < due) {
        // spins: a sleep's wake-up delay would count as latency
      }
      if (holdMu != nullptr) {
        std::shared_lock l(*holdMu);
        pool.GetName({}, {"gs", ""}, reply);
      } else {
        pool.GetName({}, {"gs", ""}, reply);
      }
      calls.emplace_back(due,
                         std::chrono::duration<double, std::micro>(Clock::now() - due).count());
      const auto id = static_cast<std::uint32_t>(std::stoul(reply.Name.substr(3)));
      (void)pool.OnJoin(id);
      (void)pool.OnLeave(id);
    }
  });
  for (int r = 0; r < reloads; ++r) {
    std::this_thread::sleep_for(100ms);
    const auto start = Clock::now();
    if (holdMu != nullptr) {
      std::unique_lock l(*holdMu);
      (void)pool.InitNames();
    } else {
      (void)pool.InitNames();
    }
    std::lock_guard l(windowsMu);
    windows.emplace_back(start, Clock::now());
  }
  std::this_thread::sleep_for(100ms);
  done = true;
  caller.join();
  Latency lat;
  for (const auto& [due, us] : calls) {
    for (const auto& [from, to] : windows) {
      if (due >= from && due < to) {
        lat.us.push_back(us);
        break;
      }
    }
  }
  return lat;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t names = 1'000'000;
  int reloads = 20;
  CLI::App cli(
      "name_pool_reload_bench: memory across reloads of a pool, and GetName latency "
      "while reloads run.",
      "name_pool_reload_bench");
  // A flag given twice takes its last value.
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_option("names", names, "Names of the one application")->capture_default_str();
  cli.add_option("reloads", reloads, "Reloads after the first load")->capture_default_str();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : 2;
  }
  xlog::SetLevel(xlog::WarnLevel);
  base::Runtime rt({.loops = 1, .workers = 2});
  app::NamePool::Options o;
  o.recycle_timeout = std::chrono::hours(1);
  o.apps = {{"gs", "gs-"}};
  o.source = Rows(names);
  auto pool = app::NamePool::Create(rt, std::move(o));

  std::printf("names %zu, RSS before load %.1f MB\n", names, RssMB());
  Threads threads;
  for (int r = 0; r <= reloads; ++r) {
    const auto start = Clock::now();
    threads.Run([&] { (void)pool->InitNames(); });
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const auto f = pool->LastLoad();
    std::printf("%s %2d: %.0f ms, mu held for writing %.3f ms, tables %.1f MB, RSS %.1f MB\n",
                r == 0 ? "load  " : "reload", r, ms,
                std::chrono::duration<double, std::milli>(f.exclusive).count(),
                static_cast<double>(f.table_bytes) / 1e6, RssMB());
    std::fflush(stdout);
  }

  // Some names in use, as in service.
  app::NameArg reply;
  for (int i = 0; i < 1000; ++i) {
    pool->GetName({}, {"gs", ""}, reply);
  }
  auto replay = DuringReloads(*pool, 5, nullptr);
  std::printf("GetName during reload, mu held only to swap: %s\n", replay.Describe().c_str());
  std::shared_mutex whole;
  auto held = DuringReloads(*pool, 5, &whole);
  std::printf("GetName during reload, mu held for the whole reload: %s\n", held.Describe().c_str());
  std::printf("RSS at the end %.1f MB\n", RssMB());
  pool->Close();
  return 0;
}
