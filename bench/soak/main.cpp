// moxname-soak: the real moxname binary under a long mixed load, as the platform drives it, with
// its invariants checked throughout and at the end.
//
//   moxname-soak [--binary PATH] [--mysql-env FILE] [--duration S] [--clients N] [--inflight K]
//                [--apps N] [--names N] [--recycle-timeout S] [--reload-every S]
//                [--rows-per-reload N] [--rss-slack-mib M] [--progress S]
//
// Against a MariaDB (the facts of the test fixture's env file, or one started for the run with
// the fixture's scripts), the Nacos substitute and the center substitute. N clients keep K calls
// each in flight: GetName for one of the apps; of the servers that got a name most join the
// platform (the center substitute sends the join or a handshake for the record's ID, later the
// leave), some never join (their names come back after recycle_timeout) and some give their
// name back at once with PutName. Meanwhile rows are added (and one renamed) in MySQL and the
// pool reloaded, by turns over RPC ("Reload") and over HTTP ("/reload").
//
// Checked: no name is handed out while the server holding it is on the platform or still within
// its recycle time-out (the census of the replies and the joins sent); every call of these
// well-behaved clients succeeds or answers "no name available", and no connection drops; every
// join sent reaches its watch, every leave and PutName frees its name; at the end, after all
// leaves and the last recycle, every name of the table is handed out exactly once more; the
// service's resident memory comes back to within --rss-slack-mib of its baseline; the service
// ends with status 0 on SIGTERM. Prints one summary; exit status 1 on any violation, 2 when the
// soak could not be set up.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "app/plugins.hpp"
#include "base/asio.hpp"
#include "base/runtime.hpp"
#include "bench/loadgen/histogram.hpp"
#include "bench/soak/census.hpp"
#include "bench/soak/center_feed.hpp"
#include "bench/soak/service_process.hpp"
#include "moxname/serving_harness.hpp"
#include "mysql_fixture.hpp"
#include "namepb/moxname.hpp"
#include "tessel/client.hpp"
#include "tessel/codec/proto/codec.hpp"
#include "tessel/plugins.hpp"
#include "tessel/protocol/tcp/tcp.hpp"
#include "tessel/transport/socket/socket.hpp"

namespace {

using soak::Clock;
using namespace std::chrono_literals;

constexpr std::size_t kKeptErrors = 5;
constexpr std::size_t kShownViolations = 20;
constexpr auto kNoNameBackoff = 10ms;
constexpr auto kSlowCall = 100ms;

struct Options {
  std::string binary = MOXNAME_BINARY;
  std::string mysql_env;
  double duration = 60;
  int clients = 32;
  int inflight = 4;
  int apps = 4;
  int names = 2000;
  int recycle = 3;
  double reload_every = 2;
  int rows_per_reload = 5;
  double rss_slack_mib = 32;
  double progress = 0;
};

int Usage() {
  std::fprintf(stderr,
               "usage: moxname-soak [--binary PATH] [--mysql-env FILE] [--duration S] "
               "[--clients N] [--inflight K] [--apps N] [--names N] [--recycle-timeout S] "
               "[--reload-every S] [--rows-per-reload N] [--rss-slack-mib M] [--progress S]\n");
  return 2;
}

// The status to end with at once (0 after --help, 2 for flags that are unknown or out of range),
// or nullopt to run.
std::optional<int> Parse(int argc, char** argv, Options& o) {
  CLI::App cli(
      "moxname-soak: runs the moxname binary for a while under calls, joins, leaves and "
      "reloads, and checks every hand-out, recycle and the memory it keeps.",
      "moxname-soak");
  // A flag given twice takes its last value.
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_option("--binary", o.binary, "The moxname binary")->capture_default_str();
  cli.add_option("--mysql-env", o.mysql_env, "The throwaway MariaDB's facts file")
      ->type_name("FILE");
  cli.add_option("--duration", o.duration, "Seconds of load (> 0)")->capture_default_str();
  cli.add_option("--clients", o.clients, "Client connections (> 0)")->capture_default_str();
  cli.add_option("--inflight", o.inflight, "Calls in flight per client (> 0)")
      ->capture_default_str();
  cli.add_option("--apps", o.apps, "Applications, 1 to 100")->capture_default_str();
  cli.add_option("--names", o.names, "Names per application, 1 to 1000000")->capture_default_str();
  cli.add_option("--recycle-timeout", o.recycle, "The service's recycle_timeout in s (>= 1)")
      ->capture_default_str();
  cli.add_option("--reload-every", o.reload_every, "Seconds between reloads (> 0)")
      ->capture_default_str();
  cli.add_option("--rows-per-reload", o.rows_per_reload, "Rows added before each reload (>= 0)")
      ->capture_default_str();
  cli.add_option("--rss-slack-mib", o.rss_slack_mib, "Growth of the resident set allowed, MiB")
      ->capture_default_str();
  cli.add_option("--progress", o.progress, "Seconds between progress lines; 0: none")
      ->capture_default_str();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : 2;
  }
  if (o.duration > 0 && o.clients > 0 && o.inflight > 0 && o.apps > 0 && o.apps <= 100 &&
      o.names > 0 && o.names <= 1000000 && o.recycle >= 1 && o.reload_every > 0 &&
      o.rows_per_reload >= 0) {
    return std::nullopt;
  }
  return Usage();
}

double Mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::string AppName(int a) { return fmt::format("soak{}", a); }
std::string Prefix(int a) { return fmt::format("s{}x", a); }
std::string NameOf(int a, int k) { return fmt::format("{}{:06}", Prefix(a), k); }
std::uint32_t IdOf(int a, int k) { return static_cast<std::uint32_t>((a + 1) * 1000000 + k); }

// What every client counts; the histogram is the client's own.
struct Totals {
  std::atomic<std::uint64_t> get_calls{0};
  std::atomic<std::uint64_t> names{0};
  std::atomic<std::uint64_t> no_name{0};
  std::atomic<std::uint64_t> put_calls{0};
  std::atomic<std::uint64_t> never{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> slow{0};  // calls that took longer than kSlowCall
  std::mutex mu;
  std::vector<std::string> first_errors;
  Clock::duration worst{0};
  Clock::time_point worst_sent;

  void Error(const std::string& what) {
    ++errors;
    std::lock_guard lock(mu);
    if (first_errors.size() < kKeptErrors) {
      first_errors.push_back(what);
    }
  }
};

// Thread-local randomness for the clients' callbacks, which run on several loops.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

// One connection with its calls in flight. Every GetName reply goes through the census and
// decides what its server does; the next call follows on the same slot.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(tessel::ClientPtr c, int apps, soak::Census& census, soak::CenterFeed& feed,
         Totals& totals, std::chrono::milliseconds max_join_delay)
      : c_(std::move(c)),
        apps_(apps),
        census_(census),
        feed_(feed),
        totals_(totals),
        maxJoinDelay_(max_join_delay) {}

  void Start(int inflight) {
    for (int i = 0; i < inflight; ++i) {
      {
        std::lock_guard lock(mu_);
        ++running_;
      }
      Next();
    }
  }
  void StopSending() { stop_.store(true); }
  bool WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
  }
  bench::Histogram Latencies() {
    std::lock_guard lock(mu_);
    return hist_;
  }
  tessel::Client& Conn() { return *c_; }

 private:
  // Runs a slot: one call after the other until told to stop.
  void Next() {
    if (stop_.load()) {
      std::lock_guard lock(mu_);
      if (--running_ == 0) {
        idle_.notify_all();
      }
      return;
    }
    auto arg = std::make_shared<namepb::Data>();
    arg->App = AppName(static_cast<int>(Rng()() % static_cast<unsigned>(apps_)));
    const auto sent = Clock::now();
    ++totals_.get_calls;
    c_->Go("GetName", arg.get())->Then([self = shared_from_this(), arg, sent](auto& done) {
      self->OnGetName(done, *arg, sent);
    });
  }

  void Record(Clock::time_point sent, Clock::time_point now) {
    if (now - sent > kSlowCall) {
      ++totals_.slow;
      std::lock_guard lock(totals_.mu);
      if (now - sent > totals_.worst) {
        totals_.worst = now - sent;
        totals_.worst_sent = sent;
      }
    }
    std::lock_guard lock(mu_);
    hist_.Record(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent).count()));
  }

  void OnGetName(tessel::Client::PendingCall& done, const namepb::Data& arg,
                 Clock::time_point sent) {
    const auto now = Clock::now();
    Record(sent, now);
    if (const base::Error err = done.Error()) {
      if (err.Text() == "no name available") {
        ++totals_.no_name;
        Later(kNoNameBackoff);
      } else {
        totals_.Error("GetName: " + err.Text());
        Next();
      }
      return;
    }
    namepb::Data reply;
    if (const base::Error err = done.Decode(&reply)) {
      totals_.Error("GetName reply: " + err.Text());
      Next();
      return;
    }
    if (reply.App != arg.App) {
      census_.Violation(fmt::format("GetName for {} answered app {}", arg.App, reply.App));
    }
    ++totals_.names;
    // Most servers join (some by a handshake), some never do, some give the name back at once.
    const unsigned roll = static_cast<unsigned>(Rng()() % 100);
    const soak::Fate fate = roll < 70   ? soak::Fate::kJoin
                            : roll < 75 ? soak::Fate::kHandshake
                            : roll < 90 ? soak::Fate::kNever
                                        : soak::Fate::kPut;
    const std::uint64_t holder = census_.HandedOut(arg.App, reply.Name, fate, sent, now);
    if (holder == 0) {
      Next();
      return;
    }
    switch (fate) {
      case soak::Fate::kJoin:
      case soak::Fate::kHandshake: {
        const auto delay =
            std::chrono::milliseconds(Rng()() % static_cast<unsigned>(maxJoinDelay_.count() + 1));
        feed_.ScheduleJoin(holder, fate == soak::Fate::kHandshake, now + delay);
        break;
      }
      case soak::Fate::kNever:
        ++totals_.never;
        break;
      case soak::Fate::kPut:
        if (auto name = census_.BeginPut(holder)) {
          Put(arg.App, *name);
          return;
        }
        break;
    }
    Next();
  }

  void Put(const std::string& app, const std::string& name) {
    auto arg = std::make_shared<namepb::Data>();
    arg->App = app;
    arg->Name = name;
    const auto sent = Clock::now();
    ++totals_.put_calls;
    c_->Go("PutName", arg.get())->Then([self = shared_from_this(), arg, sent](auto& done) {
      self->Record(sent, Clock::now());
      if (const base::Error err = done.Error()) {
        self->totals_.Error("PutName: " + err.Text());
      }
      self->Next();
    });
  }

  // The next call after a pause, as a server that found no free name tries again.
  void Later(std::chrono::milliseconds pause) {
    auto timer = std::make_shared<asio::steady_timer>(base::Runtime::Get().NextLoop(), pause);
    timer->async_wait(
        [self = shared_from_this(), timer](const base::error_code&) { self->Next(); });
  }

  tessel::ClientPtr c_;
  const int apps_;
  soak::Census& census_;
  soak::CenterFeed& feed_;
  Totals& totals_;
  const std::chrono::milliseconds maxJoinDelay_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  bench::Histogram hist_;
};

// A MariaDB for the run: the one the env file names, or one of its own (stopped at the end).
class Database {
 public:
  explicit Database(const std::string& env) {
    if (!env.empty()) {
      facts_ = mox_test::LoadMysqlFacts(env);
      return;
    }
    dir_.emplace();
    env_ = (dir_->path() / "mysql.env").string();
    const std::string cmd =
        fmt::format("bash '{}/start.sh' '{}' '{}' >'{}' 2>&1", MOX_MYSQL_SCRIPTS,
                    (dir_->path() / "db").string(), env_, (dir_->path() / "start.log").string());
    if (std::system(cmd.c_str()) != 0) {
      throw std::runtime_error("cannot start MariaDB: see " + cmd);
    }
    started_ = true;
    facts_ = mox_test::LoadMysqlFacts(env_);
  }
  ~Database() {
    if (started_) {
      const std::string cmd = fmt::format("bash '{}/stop.sh' '{}' '{}' >/dev/null 2>&1",
                                          MOX_MYSQL_SCRIPTS, (dir_->path() / "db").string(), env_);
      (void)!std::system(cmd.c_str());
    }
  }
  const mox_test::MysqlFacts& Facts() const { return facts_; }

 private:
  std::optional<moxtest::TempDir> dir_;
  std::string env_;
  bool started_ = false;
  mox_test::MysqlFacts facts_;
};

struct Reloads {
  std::atomic<std::uint64_t> rpc{0};
  std::atomic<std::uint64_t> http{0};
  std::atomic<std::uint64_t> rows_added{0};
  std::atomic<std::uint64_t> rows_renamed{0};
  std::atomic<std::int64_t> slowest_us{0};  // the longest reload call
};

int Soak(const Options& o) {
  app::RegisterDefaultPlugins();

  Database database(o.mysql_env);
  const auto& f = database.Facts();
  const std::string table = fmt::format("soak_{}", ::getpid());
  const std::string qtable = f.database + "." + table;
  mox_test::Admin admin(f);
  const auto recycle = std::chrono::milliseconds(o.recycle * 1000);
  // A join goes out within a fifth of the time-out after the reply and is never sent later than
  // half of it: it reaches the service long before the name's watch runs out.
  const auto max_join_delay = std::min<std::chrono::milliseconds>(recycle / 5, 200ms);
  soak::Census census(recycle, recycle / 2);

  admin.Exec(fmt::format(
      "DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (ID BIGINT PRIMARY KEY, ServerName VARCHAR(64))",
      qtable));
  std::vector<int> next_row(static_cast<std::size_t>(o.apps), 0);
  auto add_rows = [&](int a, int count) {
    std::string values;
    for (int i = 0; i < count; ++i) {
      const int k = next_row[static_cast<std::size_t>(a)]++;
      census.AddName(AppName(a), NameOf(a, k), IdOf(a, k));
      values += fmt::format("{}({}, '{}')", values.empty() ? "" : ",", IdOf(a, k), NameOf(a, k));
      if ((i + 1) % 1000 == 0 || i + 1 == count) {
        admin.Exec(fmt::format("INSERT INTO {} VALUES {}", qtable, values));
        values.clear();
      }
    }
  };
  for (int a = 0; a < o.apps; ++a) {
    add_rows(a, o.names);
  }

  moxtest::Platform platform;
  if (!platform.Start()) {
    throw std::runtime_error("substitutes: " + platform.LastError());
  }
  moxtest::TempDir dir;
  const int rpc_port = moxtest::FreePort();
  const int http_port = moxtest::FreePort();
  std::string apps = "apps:\n";
  for (int a = 0; a < o.apps; ++a) {
    apps += fmt::format("  {}: \"{}\"\n", AppName(a), Prefix(a));
  }
  dir.Write("config.yaml",
            fmt::format("name: moxname\nport: \"{}\"\nhttpport: \"127.0.0.1:{}\"\n"
                        "recycle_timeout: {}\nserver_table_name: {}\n{}maindb:\n  host: \"{}\"\n"
                        "  port: \"{}\"\n  dbname: \"{}\"\n  user: \"{}\"\n  pass: \"{}\"\n"
                        "  charset: utf8mb4\n",
                        rpc_port, http_port, o.recycle, table, apps, f.host, f.port, f.database,
                        f.user, f.password) +
                platform.Yaml());
  soak::ServiceProcess service(o.binary, dir.path());
  // The endpoint is registered in Nacos just before the port opens: the clients dial once it
  // accepts.
  if (!platform.WaitRegistered("moxname", 30s) || !moxtest::WaitAccepts(rpc_port, 30s)) {
    throw std::runtime_error("the service did not start serving:\n" + service.Tail());
  }

  base::Runtime rt({.loops = 2, .workers = 2});
  base::Runtime::Install(&rt);
  tessel::ClientConfig config;
  config.service = "moxname";
  config.timeout = 10s;
  const std::string addr = fmt::format("127.0.0.1:{}", rpc_port);

  const std::uint64_t rss_base = service.Rss();
  std::atomic<std::uint64_t> rss_peak{rss_base};
  std::atomic<bool> load_done{false};
  // Joined on every way out, a set-up error thrown below included.
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const std::uint64_t r = service.Rss();
      std::uint64_t p = rss_peak.load();
      while (r > p && !rss_peak.compare_exchange_weak(p, r)) {
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  Totals totals;
  Reloads reloads;
  soak::CenterFeed feed({.control_port = platform.Center().ControlPort(),
                         .min_life = std::max<std::chrono::milliseconds>(recycle / 10, 100ms),
                         .max_life = recycle},
                        census);
  std::vector<std::shared_ptr<Driver>> drivers;
  for (int i = 0; i < o.clients; ++i) {
    auto c = tessel::Client::Dial(addr, config);
    if (!c) {
      throw std::runtime_error("dial: " + c.error().Text());
    }
    drivers.push_back(std::make_shared<Driver>(*c, o.apps, census, feed, totals, max_join_delay));
  }
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(o.duration));
  for (auto& d : drivers) {
    d->Start(o.inflight);
  }

  // Reloads while the load runs, by turns over RPC and over HTTP, after rows were added and
  // now and then one renamed (a reload keeps the name an ID had).
  std::thread reloader([&] {
    auto c = tessel::Client::Dial(addr, config);
    if (!c) {
      totals.Error("reload dial: " + c.error().Text());
      return;
    }
    std::mt19937_64 rng(std::random_device{}());
    const auto every =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.reload_every));
    for (std::uint64_t n = 0;; ++n) {
      const auto at = start + every * static_cast<long>(n + 1);
      while (Clock::now() < at && !load_done.load()) {
        std::this_thread::sleep_for(std::min<Clock::duration>(at - Clock::now(), 50ms));
      }
      if (load_done.load()) {
        break;
      }
      try {
        for (int a = 0; a < o.apps; ++a) {
          add_rows(a, o.rows_per_reload);
        }
        reloads.rows_added += static_cast<std::uint64_t>(o.apps * o.rows_per_reload);
        if (n % 3 == 0) {
          const int a = static_cast<int>(rng() % static_cast<unsigned>(o.apps));
          const int k = static_cast<int>(rng() % static_cast<unsigned>(o.names));
          admin.Exec(fmt::format("UPDATE {} SET ServerName = CONCAT(ServerName, 'r') WHERE ID = {}",
                                 qtable, IdOf(a, k)));
          ++reloads.rows_renamed;
        }
      } catch (const std::exception& e) {
        totals.Error(std::string("MySQL: ") + e.what());
      }
      const auto reload_start = Clock::now();
      if (n % 2 == 0) {
        const namepb::Data none;
        namepb::Data reply;
        if (const base::Error err = (*c)->Call("Reload", &none, &reply)) {
          totals.Error("Reload: " + err.Text());
        }
        ++reloads.rpc;
      } else {
        const auto body = moxtest::HTTPGet(http_port, "/reload");
        if (!body || *body != "done") {
          totals.Error("/reload: " + body.value_or("no answer"));
        }
        ++reloads.http;
      }
      const std::int64_t took =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - reload_start)
              .count();
      reloads.slowest_us.store(std::max(reloads.slowest_us.load(), took));
    }
    (void)(*c)->Close();
  });

  // The load runs its time; progress lines when asked for.
  auto last_progress = start;
  while (Clock::now() < deadline && !service.Ended()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - Clock::now(), 100ms));
    if (o.progress > 0 &&
        Clock::now() - last_progress >= std::chrono::duration<double>(o.progress)) {
      last_progress = Clock::now();
      std::fprintf(
          stderr,
          "soak: %.0f s: %llu GetName, %llu names, %llu errors, %zu violations, rss %.1f MiB\n",
          std::chrono::duration<double>(last_progress - start).count(),
          static_cast<unsigned long long>(totals.get_calls.load()),
          static_cast<unsigned long long>(totals.names.load()),
          static_cast<unsigned long long>(totals.errors.load()), census.Violations().size(),
          Mib(service.Rss()));
    }
  }
  load_done.store(true);
  if (service.Ended()) {
    census.Violation("the service ended during the load");
  }
  for (auto& d : drivers) {
    d->StopSending();
  }
  bool idle = true;
  for (auto& d : drivers) {
    idle = d->WaitIdle(30s) && idle;
  }
  const auto load_end = Clock::now();
  reloader.join();
  if (!idle) {
    totals.Error("calls still unanswered 30 s after the load ended");
  }

  // Every server left goes now; then each watch ends and the service's memory settles.
  if (!feed.Drain(60s)) {
    totals.Error("the center substitute did not take every join and leave within 60 s");
  }
  std::uint64_t dropped = 0;
  bench::Histogram hist;
  for (auto& d : drivers) {
    dropped += d->Conn().IsClosed() ? 1 : 0;
    hist.Add(d->Latencies());
    (void)d->Conn().Close();
  }
  drivers.clear();
  const auto fc = feed.Counts();
  const std::uint64_t handed = totals.names.load();
  const auto settled = [&] {
    const auto c = service.Counts();
    return c.handed_out >= handed && c.connected + c.recycled + c.stale >= handed &&
           c.left >= fc.leaves && c.put >= totals.put_calls.load();
  };
  const auto settle_end = Clock::now() + recycle + 30s;
  while (!settled() && Clock::now() < settle_end && !service.Ended()) {
    std::this_thread::sleep_for(20ms);
  }
  const soak::LogCounts lc = service.Counts();
  if (lc.handed_out != handed) {
    census.Violation(fmt::format("{} names handed out in replies, {} in the service's log", handed,
                                 lc.handed_out));
  }
  if (lc.connected != fc.joins) {
    census.Violation(
        fmt::format("{} joins sent, {} watches ended by a join", fc.joins, lc.connected));
  }
  if (lc.connected + lc.recycled + lc.stale != handed) {
    census.Violation(fmt::format(
        "{} names handed out, {} watches ended ({} joined, {} recycled, {} handed out again "
        "while running)",
        handed, lc.connected + lc.recycled + lc.stale, lc.connected, lc.recycled, lc.stale));
  }
  if (lc.stale > lc.put + lc.left) {
    census.Violation(
        fmt::format("{} names handed out again while their watch ran, but only {} "
                    "given back ({} put, {} freed by a leave)",
                    lc.stale, lc.put + lc.left, lc.put, lc.left));
  }
  if (lc.unmatched != 0) {
    census.Violation(
        fmt::format("{} join or recycle lines for a name without a running watch", lc.unmatched));
  }
  if (lc.left != fc.leaves) {
    census.Violation(fmt::format("{} leaves sent, {} names freed by a leave", fc.leaves, lc.left));
  }
  if (lc.put != totals.put_calls.load()) {
    census.Violation(
        fmt::format("{} PutName calls, {} names put back", totals.put_calls.load(), lc.put));
  }
  if (lc.joined != 0) {
    census.Violation(fmt::format("{} joins found their name free", lc.joined));
  }
  std::this_thread::sleep_for(200ms);  // the last replies' buffers go back
  const std::uint64_t rss_end = service.Rss();
  sampler.request_stop();
  sampler.join();
  if (Mib(rss_end) > Mib(rss_base) + o.rss_slack_mib) {
    census.Violation(fmt::format("resident memory {:.1f} MiB after the load, {:.1f} MiB before",
                                 Mib(rss_end), Mib(rss_base)));
  }

  // Every name is free again: each is handed out exactly once more, then none is left.
  std::size_t swept = 0;
  {
    auto c = tessel::Client::Dial(addr, config);
    if (!c) {
      census.Violation("the final sweep cannot connect: " + c.error().Text());
    }
    const auto expected = census.Names();
    for (int a = 0; c && a < o.apps; ++a) {
      const std::string app = AppName(a);
      std::set<std::string> got;
      for (;;) {
        namepb::Data arg;
        arg.App = app;
        namepb::Data reply;
        const base::Error err = (*c)->Call("GetName", &arg, &reply);
        if (err.Text() == "no name available") {
          break;
        }
        if (err) {
          totals.Error("final GetName: " + err.Text());
          break;
        }
        if (!got.insert(reply.Name).second) {
          census.Violation(
              fmt::format("{} name {} handed out twice in the final sweep", app, reply.Name));
          break;
        }
      }
      swept += got.size();
      const auto it = expected.find(app);
      const std::set<std::string> want =
          it == expected.end() ? std::set<std::string>{} : it->second;
      std::vector<std::string> lost;
      std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                          std::back_inserter(lost));
      std::vector<std::string> extra;
      std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                          std::back_inserter(extra));
      if (!lost.empty()) {
        census.Violation(fmt::format("{}: {} names lost (first {})", app, lost.size(), lost[0]));
      }
      if (!extra.empty()) {
        census.Violation(
            fmt::format("{}: {} names not in the table (first {})", app, extra.size(), extra[0]));
      }
    }
    if (c) {
      (void)(*c)->Close();
    }
  }
  base::Runtime::Uninstall(&rt);
  rt.Stop();

  feed.Stop();
  const int status = service.Terminate(20s);
  if (status != 0) {
    census.Violation(fmt::format("the service ended with status {} on SIGTERM", status));
  }
  const soak::LogCounts end_counts = service.Counts();
  try {
    admin.Exec("DROP TABLE IF EXISTS " + qtable);
  } catch (const std::exception&) {
  }

  const double secs = std::chrono::duration<double>(load_end - start).count();
  const std::uint64_t calls =
      totals.get_calls.load() + totals.put_calls.load() + reloads.rpc.load() + reloads.http.load();
  const auto violations = census.Violations();
  const auto us = [&](double q) { return static_cast<double>(hist.Quantile(q)) / 1000.0; };
  std::printf(
      "moxname-soak summary\n"
      "  duration %.1f s, clients %d x %d calls in flight, apps %d, names %d per app at start, "
      "recycle_timeout %d s\n"
      "  calls %llu (%.0f calls/s): GetName %llu (%llu names, %llu \"no name available\"), "
      "PutName %llu, reloads %llu (Reload %llu, /reload %llu, slowest %.0f ms)\n"
      "  latency p50 %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us (sent at %.1f s), "
      "%llu calls over 100 ms\n"
      "  servers: joins %llu (handshakes %llu), leaves %llu, never joined %llu (joins dropped as "
      "late %llu)\n"
      "  service log: handed out %llu, joined %llu, recycled %llu, handed out again while watched "
      "%llu, put back %llu, freed by leave %llu, reloads %llu, error records %llu, framework "
      "errors %llu\n"
      "  rows: %llu added, %llu renamed; final sweep: %zu names, each once\n"
      "  rss: baseline %.1f MiB, peak %.1f MiB, end %.1f MiB\n"
      "  errors %llu, dropped connections %llu, center errors %llu, exit status %d\n"
      "  violations %zu\n",
      secs, o.clients, o.inflight, o.apps, o.names, o.recycle,
      static_cast<unsigned long long>(calls), static_cast<double>(calls) / secs,
      static_cast<unsigned long long>(totals.get_calls.load()),
      static_cast<unsigned long long>(handed),
      static_cast<unsigned long long>(totals.no_name.load()),
      static_cast<unsigned long long>(totals.put_calls.load()),
      static_cast<unsigned long long>(reloads.rpc.load() + reloads.http.load()),
      static_cast<unsigned long long>(reloads.rpc.load()),
      static_cast<unsigned long long>(reloads.http.load()),
      static_cast<double>(reloads.slowest_us.load()) / 1000.0, us(0.5), us(0.99), us(0.999),
      static_cast<double>(hist.Max()) / 1000.0,
      totals.slow.load() == 0 ? 0.0
                              : std::chrono::duration<double>(totals.worst_sent - start).count(),
      static_cast<unsigned long long>(totals.slow.load()),
      static_cast<unsigned long long>(fc.joins), static_cast<unsigned long long>(fc.handshakes),
      static_cast<unsigned long long>(fc.leaves),
      static_cast<unsigned long long>(totals.never.load()),
      static_cast<unsigned long long>(census.DroppedJoins()),
      static_cast<unsigned long long>(lc.handed_out), static_cast<unsigned long long>(lc.connected),
      static_cast<unsigned long long>(lc.recycled), static_cast<unsigned long long>(lc.stale),
      static_cast<unsigned long long>(lc.put), static_cast<unsigned long long>(lc.left),
      static_cast<unsigned long long>(end_counts.reloads),
      static_cast<unsigned long long>(end_counts.errors),
      static_cast<unsigned long long>(end_counts.framework_errors),
      static_cast<unsigned long long>(reloads.rows_added.load()),
      static_cast<unsigned long long>(reloads.rows_renamed.load()), swept, Mib(rss_base),
      Mib(rss_peak.load()), Mib(rss_end), static_cast<unsigned long long>(totals.errors.load()),
      static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(fc.errors), status,
      violations.size());
  for (std::size_t i = 0; i < violations.size() && i < kShownViolations; ++i) {
    std::printf("  violation: %s\n", violations[i].c_str());
  }
  for (const auto& e : totals.first_errors) {
    std::printf("  error: %s\n", e.c_str());
  }
  const bool failed = !violations.empty() || totals.errors.load() != 0 || dropped != 0 ||
                      fc.errors != 0 || end_counts.errors != 0;
  if (failed) {
    std::printf("  the service's last lines:\n%s", service.Tail().c_str());
  }
  std::fflush(stdout);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const auto status = Parse(argc, argv, o)) {
    return *status;
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return Soak(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "moxname-soak: %s\n", e.what());
    return 2;
  }
}
