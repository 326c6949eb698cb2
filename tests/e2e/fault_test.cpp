// The moxname binary on its bad days: clients that vanish, stall or announce more than they
// send, ten thousand idle connections, a MariaDB that stops or freezes, a Nacos that goes away
// and comes back, a center that sends malformed frames. Each case shows that the process goes
// on serving everyone else, or ends as it must, and prints the figure it measured.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/plugins.hpp"
#include "moxname/serving_harness.hpp"
#include "mysql_fixture.hpp"
#include "namepb/moxname.hpp"
#include "tessel/client.hpp"
#include "tessel/codec/proto/codec.hpp"
#include "tessel/plugins.hpp"
#include "tessel/protocol/tcp/tcp.hpp"
#include "tessel/transport/socket/socket.hpp"
#include "tests/e2e/fault_harness.hpp"

namespace {

using moxfault::Bytes;
using moxfault::Clock;
using moxfault::RawConn;
using moxtest::Process;
using moxtest::TempDir;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The `maindb` section for the shared throwaway MariaDB.
std::string SharedDatabaseYaml() {
  const auto& f = mox_test::Mysql();
  return "maindb:\n  host: \"" + f.host + "\"\n  port: \"" + std::to_string(f.port) +
         "\"\n  dbname: \"" + f.database + "\"\n  user: \"" + f.user + "\"\n  pass: \"" +
         f.password + "\"\n  charset: utf8mb4\n  max_idle: 2\n  max_conn: 4\n";
}

// One figure, on stdout and in the test's XML record.
void Figure(const std::string& key, double value, const std::string& unit) {
  std::printf("figure %s: %.1f %s\n", key.c_str(), value, unit.c_str());
  std::fflush(stdout);
  testing::Test::RecordProperty(key, std::to_string(value) + " " + unit);
}

class FaultTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { app::RegisterDefaultPlugins(); }

  // Seeds the test's table (application `game`, prefix "g_") through `admin` in `database` and
  // starts the service with `settings`; it serves when this returns, and client_ is connected.
  void StartService(const std::string& settings, const std::string& db_yaml, mox_test::Admin& admin,
                    const std::string& database, int names = 2,
                    std::vector<std::string> nacos_args = {}) {
    ASSERT_TRUE(platform_.Start(std::move(nacos_args))) << platform_.LastError();
    std::string rows;
    for (int i = 1; i <= names; ++i) {
      rows += (i > 1 ? ", (" : "(") + std::to_string(100 + i) + ", 'g_" + std::to_string(i) + "')";
    }
    admin.Exec("USE " + database + "; DROP TABLE IF EXISTS " + table_ + "; CREATE TABLE " + table_ +
               " (ID BIGINT PRIMARY KEY, ServerName VARCHAR(64)); INSERT INTO " + table_ +
               " VALUES " + rows);
    rpc_port_ = moxtest::FreePort();
    http_port_ = moxtest::FreePort();
    dir_.Write("config.yaml", "name: moxname\nport: \"" + std::to_string(rpc_port_) +
                                  "\"\nhttpport: \"127.0.0.1:" + std::to_string(http_port_) +
                                  "\"\nserver_table_name: " + table_ + "\napps:\n  game: \"g_\"\n" +
                                  db_yaml + settings + platform_.Yaml());
    process_.emplace(MOXNAME_BINARY, dir_.path());
    ASSERT_TRUE(platform_.WaitRegistered("moxname", 20s)) << process_->err();
    client_ = Dial();
    ASSERT_NE(client_, nullptr);
  }
  void StartService(const std::string& settings) {
    StartService(settings, SharedDatabaseYaml(), admin(), mox_test::Mysql().database);
  }

  void TearDown() override {
    if (client_) {
      (void)client_->Close();
    }
    if (process_) {
      process_->Signal(SIGTERM);
      EXPECT_EQ(process_->Exit(), 0) << process_->err();
    }
  }

  mox_test::Admin& admin() {
    if (!admin_) {
      admin_.emplace();
    }
    return *admin_;
  }

  // A client of the service. The endpoint is registered in Nacos just before the port opens, so
  // a refusal right after the registration is tried again.
  tessel::ClientPtr Dial(std::chrono::milliseconds call_timeout = 5s) {
    tessel::ClientConfig config;
    config.service = "moxname";
    config.timeout = call_timeout;
    const auto end = Clock::now() + 5s;
    for (;;) {
      auto c = tessel::Client::Dial("127.0.0.1:" + std::to_string(rpc_port_), config);
      if (c || Clock::now() >= end) {
        EXPECT_TRUE(c.has_value()) << c.error().Text();
        return c ? *c : nullptr;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // `method` with {app, name} on `c`; the error text ("" on success) in `err`.
  static namepb::Data Call(const tessel::ClientPtr& c, const std::string& method,
                           const namepb::Data& arg, std::string& err) {
    namepb::Data reply;
    err = c->Call(method, &arg, &reply).Text();
    return reply;
  }

  // A GetName and, when it got a name, the PutName that returns it, as a well-behaved client
  // does; the longest of the two calls, or nullopt when one of them failed otherwise than with
  // "no name available".
  std::optional<Clock::duration> NormalCalls(const tessel::ClientPtr& c) {
    std::string err;
    auto t0 = Clock::now();
    const namepb::Data got = Call(c, "GetName", {"game", ""}, err);
    Clock::duration longest = Clock::now() - t0;
    if (err == "no name available") {
      return longest;
    }
    if (!err.empty()) {
      ADD_FAILURE() << "GetName: " << err;
      return std::nullopt;
    }
    t0 = Clock::now();
    Call(c, "PutName", {"game", got.Name}, err);
    longest = std::max(longest, Clock::now() - t0);
    if (!err.empty()) {
      ADD_FAILURE() << "PutName: " << err;
      return std::nullopt;
    }
    return longest;
  }

  // A table of the test's own: the tests run in parallel, each with its service.
  static std::string TableName() { return moxtest::TableOfThisTest("fault"); }

  const std::string table_ = TableName();
  std::optional<mox_test::Admin> admin_;
  moxtest::Platform platform_;
  TempDir dir_;
  std::optional<Process> process_;
  tessel::ClientPtr client_;
  int rpc_port_ = 0;
  int http_port_ = 0;
};

struct Vanish {
  const char* name;
  const char* method;
  bool half;   // only the first half of the frame is sent
  bool reset;  // a reset instead of an orderly close
};

// Clients that vanish in the middle of a call (a whole request and a close before the reply,
// half a request and a reset, ...) cost the process nothing that stays: another client is served
// all along, every name a vanished client was handed comes back with its recycle, and the
// descriptors go back to what they were.
TEST_F(FaultTest, ClientsThatVanishMidCallLoseNothing) {
  ASSERT_NO_FATAL_FAILURE(StartService("recycle_timeout: 1\nio_threads: 2\nworkers: 2\n"));
  std::string err;
  Call(client_, "Reload", {}, err);  // the database connection the reloads use is open now
  ASSERT_EQ(err, "");
  const long fds_before = moxfault::FdCount(process_->Pid());

  const Vanish cases[] = {
      {"GetNameThenClose", "GetName", false, false},
      {"GetNameThenReset", "GetName", false, true},
      {"HalfGetNameThenReset", "GetName", true, true},
      {"HalfGetNameThenClose", "GetName", true, false},
      {"ReloadThenClose", "Reload", false, false},
      {"ReloadThenReset", "Reload", false, true},
  };
  constexpr int kRounds = 20;
  Clock::duration slowest{};
  std::uint64_t seq = 1;
  for (const Vanish& v : cases) {
    for (int i = 0; i < kRounds; ++i) {
      RawConn c(rpc_port_);
      Bytes frame = moxfault::CallFrame("moxname", v.method, moxfault::DataBody("game"), seq++);
      if (v.half) {
        frame.resize(frame.size() / 2);
      }
      ASSERT_TRUE(c.Write(frame)) << v.name;
      if (v.reset) {
        c.Reset();
      } else {
        c.Close();
      }
    }
    const auto took = NormalCalls(client_);
    ASSERT_TRUE(took.has_value()) << v.name << "\n" << process_->err();
    slowest = std::max(slowest, *took);
    moxfault::Pump(*process_, 1ms);
  }
  EXPECT_TRUE(process_->WaitForStderr("game get name: ")) << process_->err();

  // Every name comes back: within a few recycle periods both are handed out again.
  std::set<std::string> seen;
  const auto deadline = Clock::now() + 10s;
  while (seen.size() < 2 && Clock::now() < deadline) {
    const namepb::Data got = Call(client_, "GetName", {"game", ""}, err);
    if (err.empty()) {
      seen.insert(got.Name);
    } else {
      ASSERT_EQ(err, "no name available");
      moxfault::Pump(*process_, 100ms);
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"g_1", "g_2"})) << process_->err();

  long fds_after = 0;
  for (int i = 0; i < 250; ++i) {
    fds_after = moxfault::FdCount(process_->Pid());
    if (fds_after <= fds_before) {
      break;
    }
    moxfault::Pump(*process_, 20ms);
  }
  // The database pool may keep one more idle connection than before; a vanished client may not
  // keep anything.
  EXPECT_LE(fds_after, fds_before + 2) << "descriptors before " << fds_before;
  Figure("vanished_clients", static_cast<double>(kRounds * std::size(cases)), "connections");
  Figure("descriptors_before", static_cast<double>(fds_before), "");
  Figure("descriptors_after", static_cast<double>(fds_after), "");
  Figure("slowest_normal_call_between_vanishings", Ms(slowest), "ms");
}

// Peers that announce frames of the service's bound (4 MiB) and send a fraction of them cost the
// process about what they sent, not what they announced, and the connections stay open waiting
// for the rest; a frame announced one byte above the bound closes its connection at once.
// Another client is served meanwhile.
TEST_F(FaultTest, HalfFramesCostWhatWasSent) {
  ASSERT_NO_FATAL_FAILURE(StartService("io_threads: 2\nworkers: 2\n"));
  ASSERT_TRUE(NormalCalls(client_).has_value());
  const long before = moxfault::RssBytes(process_->Pid());
  const long vm_before = moxfault::StatusBytes(process_->Pid(), "VmSize");

  constexpr int kPeers = 50;
  constexpr std::size_t kSent = 256 * 1024;  // per peer, after the 12 fixed bytes
  constexpr std::uint64_t kAnnounced = 4u << 20;
  std::vector<std::unique_ptr<RawConn>> peers;
  for (int i = 0; i < kPeers; ++i) {
    Bytes head = {0xAC, 0xDF, 0, 0};
    moxfault::PutBE32(head, static_cast<std::uint32_t>(kAnnounced));
    moxfault::PutBE32(head, 0);
    head.resize(12 + kSent, 0x5A);
    peers.push_back(std::make_unique<RawConn>(rpc_port_));
    ASSERT_TRUE(peers.back()->Write(head));
  }
  // Served while they wait; by the time these calls are back their bytes have been read.
  long peak = 0;
  long vm_peak = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(NormalCalls(client_).has_value()) << process_->err();
    peak = std::max(peak, moxfault::RssBytes(process_->Pid()));
    vm_peak = std::max(vm_peak, moxfault::StatusBytes(process_->Pid(), "VmSize"));
    moxfault::Pump(*process_, 20ms);
  }
  EXPECT_FALSE(peers.front()->EndedByPeer(200ms)) << "a frame under the bound was refused";

  RawConn over(rpc_port_);
  Bytes head = {0xAC, 0xDF, 0, 0};
  moxfault::PutBE32(head, static_cast<std::uint32_t>(kAnnounced + 1));
  moxfault::PutBE32(head, 0);
  head.resize(4096, 0x5A);
  ASSERT_TRUE(over.Write(head));
  EXPECT_TRUE(over.EndedByPeer(5s)) << "a frame above the service's bound was waited for";
  EXPECT_TRUE(
      moxfault::WaitForStdout(*process_, "failed to read request: message length invalid", 5s))
      << process_->out();
  ASSERT_TRUE(NormalCalls(client_).has_value());

  const double sent = static_cast<double>(kPeers) * kSent;
  const double grew = static_cast<double>(peak - before);
  Figure("half_frames_announced", static_cast<double>(kPeers * kAnnounced) / (1 << 20), "MiB");
  Figure("half_frames_sent", sent / (1 << 20), "MiB");
  Figure("half_frames_rss_growth", grew / (1 << 20), "MiB");
  Figure("half_frames_address_space_growth", static_cast<double>(vm_peak - vm_before) / (1 << 20),
         "MiB");
  // Generous (allocator slack, doubling buffers, ASan's redzones), yet a process that reserved
  // what was announced would have grown by 200 MiB: in resident memory if it filled what it
  // reserved, in address space if it left it untouched.
  EXPECT_LT(grew, 4 * sent + (32 << 20));
  EXPECT_LT(static_cast<double>(vm_peak - vm_before), 8 * sent + (96 << 20));
}

// Ten thousand idle connections cost a few KiB each, and a client that connects after them is
// served at once.
TEST_F(FaultTest, TenThousandIdleConnections) {
  constexpr long kIdle = 10000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < static_cast<rlim_t>(kIdle + 1000)) {
    GTEST_SKIP() << "the hard limit of open files is " << lim.rlim_max << ", " << kIdle + 1000
                 << " are needed";
  }
  // The service inherits the limit.
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? kIdle + 1000 : lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_NO_FATAL_FAILURE(StartService("io_threads: 2\nworkers: 2\n"));
  ASSERT_TRUE(NormalCalls(client_).has_value());
  const long fds_before = moxfault::FdCount(process_->Pid());
  const long before = moxfault::RssBytes(process_->Pid());

  const auto t0 = Clock::now();
  std::vector<int> idle;
  idle.reserve(kIdle);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(rpc_port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (long i = 0; i < kIdle; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << "socket " << i;
    idle.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "connect " << i;
  }
  // Accepted when the service holds a descriptor for each.
  long fds = 0;
  const auto deadline = Clock::now() + 20s;
  while ((fds = moxfault::FdCount(process_->Pid())) < fds_before + kIdle &&
         Clock::now() < deadline) {
    moxfault::Pump(*process_, 10ms);
  }
  const auto accepted = Clock::now() - t0;
  EXPECT_GE(fds, fds_before + kIdle);

  const auto t1 = Clock::now();
  tessel::ClientPtr late = Dial();
  ASSERT_NE(late, nullptr);
  const auto took = NormalCalls(late);
  const auto served = Clock::now() - t1;
  ASSERT_TRUE(took.has_value()) << process_->err();
  ASSERT_TRUE(NormalCalls(client_).has_value());
  (void)late->Close();

  const long per = (moxfault::RssBytes(process_->Pid()) - before) / kIdle;
  for (int fd : idle) {
    ::close(fd);
  }
  Figure("idle_connections", kIdle, "");
  Figure("idle_connections_accepted_in", Ms(accepted), "ms");
  Figure("bytes_per_idle_connection", static_cast<double>(per), "B");
  Figure("late_client_dial_and_calls", Ms(served), "ms");
  EXPECT_LT(served, 2s);
  // About 3.5 KiB measured; ASan's allocator takes several times that.
  EXPECT_LT(per, kSanitized ? 64 * 1024 : 16 * 1024);
}

// A client that pipelines calls and never reads the replies stalls itself only: once its
// replies fill what the process queues for it, its requests wait in its own socket, the
// process's memory stays bounded, and another client on the same, only event loop is served as
// fast as before.
TEST_F(FaultTest, ClientThatNeverReadsStallsOnlyItself) {
  ASSERT_NO_FATAL_FAILURE(StartService("io_threads: 1\nworkers: 2\n"));
  ASSERT_TRUE(NormalCalls(client_).has_value());
  const long before = moxfault::RssBytes(process_->Pid());

  // Each call asks for an application of 60 KiB; its reply, "app not exist: " and that name,
  // is as long.
  RawConn stalled(rpc_port_);
  const int small = 64 * 1024;
  ::setsockopt(stalled.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const Bytes frame =
      moxfault::CallFrame("moxname", "GetName", moxfault::DataBody(std::string(60 * 1024, 'x')), 1);
  std::size_t written = 0;
  std::size_t pending = 0;  // bytes of the current frame still to write
  auto last_progress = Clock::now();
  const auto until = Clock::now() + 8s;
  Clock::duration slowest{};
  int normal = 0;
  while (Clock::now() - last_progress < 500ms && Clock::now() < until) {
    if (pending == 0) {
      pending = frame.size();
    }
    const Bytes rest(frame.end() - static_cast<std::ptrdiff_t>(pending), frame.end());
    const std::size_t n = stalled.WriteSome(rest);
    if (n > 0) {
      written += n;
      pending -= n;
      last_progress = Clock::now();
    } else {
      const auto took = NormalCalls(client_);
      ASSERT_TRUE(took.has_value()) << process_->err();
      slowest = std::max(slowest, *took);
      ++normal;
      moxfault::Pump(*process_, 5ms);
    }
  }
  ASSERT_LT(Clock::now(), until) << "the process read without end from a peer that never reads";
  // Stalled now: the process has stopped reading it; others are served as before.
  const long stalled_rss = moxfault::RssBytes(process_->Pid());
  Clock::duration stalled_slowest{};
  for (int i = 0; i < 20; ++i) {
    const auto took = NormalCalls(client_);
    ASSERT_TRUE(took.has_value()) << process_->err();
    stalled_slowest = std::max(stalled_slowest, *took);
  }
  tessel::ClientPtr other = Dial();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(NormalCalls(other).has_value());
  (void)other->Close();

  Figure("never_reading_client_bytes_taken", static_cast<double>(written) / (1 << 20), "MiB");
  Figure("never_reading_client_rss_growth", static_cast<double>(stalled_rss - before) / (1 << 20),
         "MiB");
  Figure("normal_calls_while_it_filled", normal, "");
  Figure("slowest_normal_call_while_it_filled", Ms(slowest), "ms");
  Figure("slowest_normal_call_once_stalled", Ms(stalled_slowest), "ms");
  EXPECT_LT(stalled_slowest, 1s);
  // The replies it does not read are bounded by the queue of its connection (4 MiB) plus the
  // socket buffers, whatever it sends. ASan keeps what was freed in its quarantine (256 MiB by
  // default) on top of that.
  EXPECT_LT(stalled_rss - before, (kSanitized ? 64l + 256 : 64l) << 20);
}

// The HTTP "/reload" with MariaDB stopped fails with its panic record and drops that request;
// the old tables stay (the names loaded before are still handed out, the row added meanwhile is
// not), and once MariaDB runs again the next reload loads it. "Reload" over RPC with MariaDB
// stopped answers the query's error, logged at error: the old tables stay, the service goes on
// serving and stays registered.
TEST_F(FaultTest, MysqlStoppedDuringReload) {
  moxfault::PrivateMysql db;
  mox_test::Admin admin(db.Facts());
  ASSERT_NO_FATAL_FAILURE(
      StartService("io_threads: 2\nworkers: 2\n", db.Yaml(), admin, db.Facts().database));
  std::string err;
  const namepb::Data first = Call(client_, "GetName", {"game", ""}, err);
  ASSERT_EQ(err, "");
  admin.Exec("INSERT INTO " + db.Facts().database + "." + table_ + " VALUES (103, 'g_3')");

  ASSERT_TRUE(db.Stop());
  const auto t0 = Clock::now();
  EXPECT_EQ(moxtest::HTTPGet(http_port_, "/reload"), std::nullopt);
  const auto failed_in = Clock::now() - t0;
  ASSERT_TRUE(process_->WaitForStderr("failed to query game (g_) names: ")) << process_->err();
  const auto records = moxtest::Records(process_->err());
  ASSERT_FALSE(records.empty());
  const auto panic = std::find_if(records.begin(), records.end(), [](const nlohmann::json& r) {
    return r.value("msg", "").starts_with("failed to query game (g_) names: ");
  });
  ASSERT_NE(panic, records.end());
  EXPECT_EQ((*panic)["level"], "panic");
  EXPECT_FALSE(process_->Ended());
  // The old table: the other loaded name, then no more (g_3 was not loaded).
  const namepb::Data second = Call(client_, "GetName", {"game", ""}, err);
  EXPECT_EQ(err, "");
  EXPECT_NE(second.Name, first.Name);
  Call(client_, "GetName", {"game", ""}, err);
  EXPECT_EQ(err, "no name available");

  ASSERT_TRUE(db.Start());
  EXPECT_EQ(moxtest::HTTPGet(http_port_, "/reload"), std::optional<std::string>("done"))
      << process_->err();
  EXPECT_EQ(Call(client_, "GetName", {"game", ""}, err).Name, "g_3") << err;
  Figure("http_reload_failed_in", Ms(failed_in), "ms");

  ASSERT_TRUE(db.Stop());
  Call(client_, "Reload", {}, err);
  EXPECT_TRUE(err.starts_with("failed to query game (g_) names: ")) << err;
  const auto logged = [&] {
    const auto now = moxtest::Records(process_->err());
    return std::any_of(now.begin(), now.end(), [&](const nlohmann::json& r) {
      return r.value("level", "") == "error" && r.value("msg", "") == err;
    });
  };
  for (const auto end = Clock::now() + 10s; !logged() && Clock::now() < end;) {
    moxfault::Pump(*process_, 20ms);
  }
  EXPECT_TRUE(logged()) << process_->err();
  EXPECT_FALSE(process_->Ended());
  // The old table: g_3 goes back and is handed out again.
  Call(client_, "PutName", {"game", "g_3"}, err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(Call(client_, "GetName", {"game", ""}, err).Name, "g_3") << err;
  EXPECT_FALSE(platform_.Sim().InstancesOf("moxname").empty());
}

// MariaDB frozen with more reloads pending ("/reload" and RPC "Reload") than there are workers:
// they wait for their turn, and the work that must run on time does not wait with them. A name
// whose recycle falls due meanwhile is freed on time, and a join sent meanwhile confirms its
// name at once.
TEST_F(FaultTest, PendingReloadsLeaveRecyclesAndJoinsOnTime) {
  moxfault::PrivateMysql db;
  mox_test::Admin admin(db.Facts());
  ASSERT_NO_FATAL_FAILURE(StartService("io_threads: 2\nworkers: 2\nrecycle_timeout: 2\n",
                                       db.Yaml(10), admin, db.Facts().database, 3));
  ASSERT_TRUE(db.Freeze());
  const auto t0 = Clock::now();
  std::vector<std::future<std::optional<std::string>>> http;
  std::vector<std::future<std::string>> rpc;
  for (int i = 0; i < 2; ++i) {
    http.push_back(
        std::async(std::launch::async, [&] { return moxtest::HTTPGet(http_port_, "/reload"); }));
    rpc.push_back(std::async(std::launch::async, [&] {
      // Its answer comes once the server thaws.
      tessel::ClientPtr c = Dial(60s);
      std::string e = "no client";
      if (c) {
        Call(c, "Reload", {}, e);
        (void)c->Close();
      }
      return e;
    }));
  }
  // The first reload waits on the frozen server (the first line is the start-up's).
  while (moxfault::Count(process_->err(), "init names (false) ...") < 2 &&
         Clock::now() - t0 < 10s) {
    moxfault::Pump(*process_, 5ms);
  }
  ASSERT_EQ(moxfault::Count(process_->err(), "init names (false) ..."), 2) << process_->err();
  // Let the other reloads reach the service and queue up behind it.
  moxfault::Pump(*process_, 300ms);

  std::string err;
  const namepb::Data recycled = Call(client_, "GetName", {"game", ""}, err);
  ASSERT_EQ(err, "");
  const auto handed = Clock::now();
  const namepb::Data joined = Call(client_, "GetName", {"game", ""}, err);
  ASSERT_EQ(err, "");
  const std::string joined_id = "10" + joined.Name.substr(2);
  const std::string recycled_id = "10" + recycled.Name.substr(2);
  ASSERT_EQ(platform_.Center().Command("join " + joined_id + " 4").rfind("ok", 0), 0u);
  const auto join_sent = Clock::now();
  EXPECT_TRUE(process_->WaitForStderr(
      "game name: [" + joined_id + "] " + joined.Name + " successfully connected", 3s))
      << process_->err();
  const auto confirmed_in = Clock::now() - join_sent;
  EXPECT_TRUE(
      process_->WaitForStderr("recycle game name: [" + recycled_id + "] " + recycled.Name, 5s))
      << process_->err();
  const auto recycled_in = Clock::now() - handed;
  // Both came while the first reload still waited on the frozen server.
  EXPECT_EQ(process_->err().find("failed to query game (g_) names: "), std::string::npos);
  EXPECT_LT(confirmed_in, 2s);
  EXPECT_LT(recycled_in, 4s);

  db.Thaw();
  for (auto& f : http) {
    (void)f.get();
  }
  for (auto& f : rpc) {
    const std::string e = f.get();
    EXPECT_TRUE(e.empty() || e.starts_with("failed to query game (g_) names: ")) << e;
  }
  EXPECT_FALSE(process_->Ended());
  ASSERT_TRUE(NormalCalls(client_).has_value());
  Figure("join_confirmed_in_with_reloads_pending", Ms(confirmed_in), "ms");
  Figure("recycle_done_in_with_reloads_pending", Ms(recycled_in), "ms");
}

// SIGTERM while an RPC Reload waits on a frozen MariaDB (its read time-out far away), with Nacos
// answering or frozen too: the process still ends within 3 s, orderly ("shutdown!!!!!", status
// 0; deregistered where Nacos answers); the call that waits is left behind, unanswered.
class SigtermDuringFrozenReloadTest : public FaultTest, public testing::WithParamInterface<bool> {};

TEST_P(SigtermDuringFrozenReloadTest, EndsWithinThreeSeconds) {
  const bool nacos_frozen = GetParam();
  {
    moxfault::PrivateMysql db;
    mox_test::Admin admin(db.Facts());
    ASSERT_NO_FATAL_FAILURE(
        StartService("io_threads: 2\nworkers: 2\n", db.Yaml(30), admin, db.Facts().database));
    ASSERT_TRUE(db.Freeze());
    auto pending = std::async(std::launch::async, [&] {
      tessel::ClientPtr c = Dial(10s);
      std::string e = "no client";
      if (c) {
        Call(c, "Reload", {}, e);
        (void)c->Close();
      }
      return e;
    });
    ASSERT_TRUE(process_->WaitForStderr("init names (false) ...", 10s)) << process_->err();
    while (moxfault::Count(process_->err(), "init names (false) ...") < 2) {
      ASSERT_TRUE(process_->Pump(5s)) << process_->err();
    }
    moxfault::Pump(*process_, 200ms);
    if (nacos_frozen) {
      platform_.Sim().Freeze();
    }
    const auto t0 = Clock::now();
    process_->Signal(SIGTERM);
    const int status = process_->Exit(10s);
    const auto took = Clock::now() - t0;
    if (nacos_frozen) {
      platform_.Sim().Thaw();
    }
    EXPECT_EQ(status, 0) << process_->err();
    EXPECT_LT(took, 3s) << process_->err();
    EXPECT_NE(process_->err().find("shutdown!!!!!"), std::string::npos) << process_->err();
    if (!nacos_frozen) {
      EXPECT_TRUE(platform_.Sim().InstancesOf("moxname").empty());
    }
    db.Thaw();
    const std::string e = pending.get();
    EXPECT_NE(e, "") << "the reload cannot have succeeded on a frozen database";
    Figure(nacos_frozen ? "sigterm_with_a_reload_on_a_frozen_database_and_nacos"
                        : "sigterm_with_a_reload_on_a_frozen_database",
           Ms(took), "ms");
  }
}

INSTANTIATE_TEST_SUITE_P(Nacos, SigtermDuringFrozenReloadTest, testing::Bool(),
                         [](const auto& p) { return p.param ? "Frozen" : "Answering"; });

// With MariaDB frozen and `read_timeout: 1`, the HTTP "/reload" fails after its time-out with
// the panic record instead of hanging; names are served all the while the reload waits, and the
// reload after the thaw works.
TEST_F(FaultTest, MysqlFrozenReloadTimesOut) {
  moxfault::PrivateMysql db;
  mox_test::Admin admin(db.Facts());
  ASSERT_NO_FATAL_FAILURE(
      StartService("io_threads: 2\nworkers: 2\n", db.Yaml(1), admin, db.Facts().database));
  ASSERT_TRUE(NormalCalls(client_).has_value());
  admin.Exec("INSERT INTO " + db.Facts().database + "." + table_ + " VALUES (103, 'g_3')");

  ASSERT_TRUE(db.Freeze());
  const auto t0 = Clock::now();
  auto reload =
      std::async(std::launch::async, [&] { return moxtest::HTTPGet(http_port_, "/reload"); });
  // The reload has begun when its line is there (the first one is the start-up's).
  while (moxfault::Count(process_->err(), "init names (false) ...") < 2 &&
         Clock::now() - t0 < 10s) {
    moxfault::Pump(*process_, 5ms);
  }
  ASSERT_EQ(moxfault::Count(process_->err(), "init names (false) ..."), 2) << process_->err();
  Clock::duration slowest{};
  int calls = 0;
  while (process_->err().find("failed to query game (g_) names: ") == std::string::npos &&
         Clock::now() - t0 < 20s) {
    const auto took = NormalCalls(client_);
    ASSERT_TRUE(took.has_value()) << process_->err();
    slowest = std::max(slowest, *took);
    ++calls;
    moxfault::Pump(*process_, 20ms);
  }
  const auto failed_in = Clock::now() - t0;
  ASSERT_NE(process_->err().find("failed to query game (g_) names: "), std::string::npos)
      << process_->err();
  EXPECT_EQ(reload.get(), std::nullopt);
  EXPECT_GE(failed_in, 900ms);
  EXPECT_LT(failed_in, 15s);
  EXPECT_GT(calls, 0);
  EXPECT_LT(slowest, 1s);

  db.Thaw();
  EXPECT_EQ(moxtest::HTTPGet(http_port_, "/reload"), std::optional<std::string>("done"))
      << process_->err();
  std::string err;
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.insert(Call(client_, "GetName", {"game", ""}, err).Name);
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(names, (std::set<std::string>{"g_1", "g_2", "g_3"}));
  Figure("frozen_reload_failed_in", Ms(failed_in), "ms");
  Figure("calls_served_while_it_waited", calls, "");
  Figure("slowest_call_while_it_waited", Ms(slowest), "ms");
}

// Nacos stopped for a while: the failed heartbeat is logged, names are served meanwhile, and
// once Nacos runs again (empty) the instance is registered again and the log says after how
// many failed heartbeats.
TEST_F(FaultTest, NacosStoppedAndStarted) {
  ASSERT_NO_FATAL_FAILURE(StartService("io_threads: 2\nworkers: 2\n", SharedDatabaseYaml(), admin(),
                                       mox_test::Mysql().database, 2,
                                       {"--beat-interval-ms", "200"}));
  const auto instance = platform_.Sim().InstancesOf("moxname");
  ASSERT_EQ(instance.size(), 1u);
  // The first beat (5 s after the registration) brings the server's shorter beat period.
  ASSERT_TRUE(nacossim::Process::WaitUntil(
      [&] {
        const auto reqs = platform_.Sim().Requests();
        return reqs.is_array() && std::any_of(reqs.begin(), reqs.end(), [](const auto& r) {
                 return r.value("path", "").ends_with("/instance/beat");
               });
      },
      10s));

  platform_.Sim().Stop();
  const auto stopped = Clock::now();
  ASSERT_TRUE(moxfault::WaitForStdout(*process_, "tessel.registry.nacos: heartbeat of ", 5s))
      << process_->out();
  EXPECT_NE(process_->out().find("failed"), std::string::npos) << process_->out();
  // Down for a while: several beats fail; serving goes on.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(NormalCalls(client_).has_value()) << process_->err();
    moxfault::Pump(*process_, 100ms);
  }
  const auto down = Clock::now() - stopped;

  ASSERT_TRUE(platform_.Sim().Restart()) << platform_.Sim().LastError();
  const auto restarted = Clock::now();
  ASSERT_TRUE(platform_.WaitRegistered("moxname", 15s)) << process_->out();
  const auto back_in = Clock::now() - restarted;
  const auto again = platform_.Sim().InstancesOf("moxname");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].value("ip", ""), instance[0].value("ip", ""));
  EXPECT_EQ(again[0].value("port", 0), instance[0].value("port", 0));
  ASSERT_TRUE(moxfault::WaitForStdout(*process_, "failed heartbeats", 5s)) << process_->out();
  const std::string& out = process_->out();
  const auto at = out.rfind(" again after ", out.find("failed heartbeats"));
  ASSERT_NE(at, std::string::npos) << out;
  const int failures = std::atoi(out.c_str() + at + 13);
  EXPECT_GE(failures, 1) << out;
  ASSERT_TRUE(NormalCalls(client_).has_value());
  Figure("nacos_down_for", Ms(down), "ms");
  Figure("failed_heartbeats", failures, "");
  Figure("instance_back_after_restart_in", Ms(back_in), "ms");
}

struct BadCenterFrame {
  std::string name;
  moxfault::CenterFrame frame;
  bool ends;         // the link ends (and with it the process, status 0) or the frame is dropped
  std::string text;  // what the error record says, for a link that ends
};

void PrintTo(const BadCenterFrame& c, std::ostream* os) { *os << c.name; }

class CenterFrameTest : public FaultTest, public testing::WithParamInterface<BadCenterFrame> {};

// A frame that can never become valid ends the center link with its error record, and so the
// process, with status 0 after "moxname center closed,exit"; a piece without sizes or a message
// without a handler is dropped, and the link goes on: a join after it still confirms a name.
TEST_P(CenterFrameTest, EndsTheLinkOrIsDropped) {
  const BadCenterFrame& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartService("io_threads: 2\nworkers: 2\nrecycle_timeout: 30\n"));
  std::string err;
  const namepb::Data got = Call(client_, "GetName", {"game", ""}, err);
  ASSERT_EQ(err, "");
  const std::string reply = platform_.Center().Command("raw " + moxfault::Hex(c.frame.Encode()));
  ASSERT_EQ(reply.rfind("ok", 0), 0u) << reply;
  if (c.ends) {
    ASSERT_TRUE(process_->WaitForStderr("moxname center closed,exit")) << process_->err();
    const auto t0 = Clock::now();
    EXPECT_EQ(process_->Exit(), 0) << process_->err();
    const auto ended_in = Clock::now() - t0;
    Figure("exit_after_center_closed", Ms(ended_in), "ms");
    // An orderly end that waits for nobody: deregistered, and gone at once.
    EXPECT_LT(ended_in, 5s);
    EXPECT_TRUE(platform_.Sim().InstancesOf("moxname").empty());
    const auto records = moxtest::Records(process_->err());
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const nlohmann::json& r) {
      return r.value("level", "") == "error" &&
             r.value("msg", "").find(c.text) != std::string::npos;
    })) << process_->err();
    process_.reset();
    return;
  }
  const std::string id = got.Name == "g_1" ? "101" : "102";
  ASSERT_EQ(platform_.Center().Command("join " + id + " 4").rfind("ok", 0), 0u);
  EXPECT_TRUE(
      process_->WaitForStderr("game name: [" + id + "] " + got.Name + " successfully connected"))
      << process_->err();
  ASSERT_TRUE(NormalCalls(client_).has_value());
  EXPECT_FALSE(process_->Ended());
}

moxfault::CenterFrame Frame(moxfault::CenterFrame f) { return f; }

INSTANTIATE_TEST_SUITE_P(
    Table, CenterFrameTest,
    testing::Values(
        BadCenterFrame{"LengthZero", Frame({.len = 0, .body = Bytes(8, 1)}), true,
                       "message length error"},
        BadCenterFrame{"LengthBelowItsHeader", Frame({.len = 5}), true,
                       "message length error: 5 is shorter than its 8 header bytes"},
        BadCenterFrame{"OffsetBelowHeader", Frame({.offset = 4, .body = Bytes(4, 1)}), true,
                       "message offset error: 4"},
        BadCenterFrame{
            "StrayContinuationPiece",
            Frame({.body = Bytes(100, 1), .piece = true, .message_size = 300, .index = 1}), true,
            "subpack guid error [0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0] != "
            "[1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1], total length: 136"},
        BadCenterFrame{"PieceOfAHugeMessage",
                       Frame({.body = Bytes(100, 1), .piece = true, .message_size = 0xFFFFFFF0}),
                       true, "is larger than 1048576"},
        BadCenterFrame{"BadCompressedBody",
                       Frame({.id = 0x7006, .flag = 0x48, .body = Bytes(20, 0xEE)}), true,
                       "failed to unpack body"},
        BadCenterFrame{"PieceWithoutSize", Frame({.body = Bytes(100, 1), .piece = true}), false,
                       ""},
        BadCenterFrame{"MessageWithoutHandler", Frame({.id = 0x7FF0, .body = Bytes(50, 1)}), false,
                       ""}),
    [](const auto& p) { return p.param.name; });

// A split message whose last piece never comes holds what its pieces brought (at most the
// largest message the link takes, 1 MiB), and the link goes on meanwhile: a join between the
// pieces confirms a name, and RPC is served.
TEST_F(FaultTest, CenterPieceStreamThatNeverCompletes) {
  ASSERT_NO_FATAL_FAILURE(StartService("io_threads: 2\nworkers: 2\nrecycle_timeout: 30\n"));
  std::string err;
  const namepb::Data got = Call(client_, "GetName", {"game", ""}, err);
  ASSERT_EQ(err, "");
  const long before = moxfault::RssBytes(process_->Pid());

  constexpr std::uint32_t kAnnounced = 1u << 20;
  constexpr std::size_t kPiece = 6000;
  constexpr int kPieces = 160;  // 960,000 bytes: never the whole message
  std::uint32_t index = 0;
  for (int batch = 0; batch < kPieces / 10; ++batch) {
    Bytes frames;
    for (int i = 0; i < 10; ++i, ++index) {
      const Bytes f = moxfault::CenterFrame{.body = Bytes(kPiece, static_cast<std::uint8_t>(index)),
                                            .piece = true,
                                            .guid = 7,
                                            .message_size = kAnnounced + 8,
                                            .index = index}
                          .Encode();
      frames.insert(frames.end(), f.begin(), f.end());
    }
    const std::string reply = platform_.Center().Command("raw " + moxfault::Hex(frames));
    ASSERT_EQ(reply.rfind("ok", 0), 0u) << reply;
    if (batch == kPieces / 20) {
      const std::string id = got.Name == "g_1" ? "101" : "102";
      ASSERT_EQ(platform_.Center().Command("join " + id + " 4").rfind("ok", 0), 0u);
      EXPECT_TRUE(process_->WaitForStderr("game name: [" + id + "] " + got.Name +
                                          " successfully connected"))
          << process_->err();
    }
  }
  // RPC is served, and the process goes on.
  ASSERT_TRUE(NormalCalls(client_).has_value());
  moxfault::Pump(*process_, 200ms);
  EXPECT_FALSE(process_->Ended()) << process_->err();
  const long grew = moxfault::RssBytes(process_->Pid()) - before;
  Figure("piece_stream_sent", static_cast<double>(kPieces * kPiece) / 1024, "KiB");
  Figure("piece_stream_rss_growth", static_cast<double>(grew) / 1024, "KiB");
  EXPECT_LT(grew, 16l << 20);
}

}  // namespace
