// The moxname binary serving: names asked for over RPC as a game server asks for them, the
// center substitute's joins and its end, and a Nacos that cannot be reached at start. Against
// the throwaway MariaDB, the Nacos substitute and the center substitute.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <ostream>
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

namespace {

using moxtest::Accepts;
using moxtest::Process;
using moxtest::TempDir;
using namespace std::chrono_literals;

// The service's database settings in the throwaway MariaDB, with one application `game`.
std::string DatabaseYaml(const std::string& table) {
  const auto& f = mox_test::Mysql();
  return "server_table_name: " + table + "\napps:\n  game: \"g_\"\nmaindb:\n  host: \"" + f.host +
         "\"\n  port: \"" + std::to_string(f.port) + "\"\n  dbname: \"" + f.database +
         "\"\n  user: \"" + f.user + "\"\n  pass: \"" + f.password + "\"\n  charset: utf8mb4\n";
}

class ServeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { app::RegisterDefaultPlugins(); }

  // Seeds the table and starts the service with `extra` settings; the service is serving when
  // this returns.
  void StartService(const std::string& extra = "recycle_timeout: 30\n") {
    ASSERT_TRUE(platform_.Start()) << platform_.LastError();
    admin_.Exec("USE " + mox_test::Mysql().database + "; DROP TABLE IF EXISTS " + table_ +
                "; CREATE TABLE " + table_ +
                " (ID BIGINT PRIMARY KEY, ServerName VARCHAR(64)); INSERT INTO " + table_ +
                " VALUES (101, 'g_1'), (102, 'g_2')");
    rpc_port_ = moxtest::FreePort();
    http_port_ = moxtest::FreePort();
    dir_.Write("config.yaml", "name: moxname\nport: \"" + std::to_string(rpc_port_) +
                                  "\"\nhttpport: \"127.0.0.1:" + std::to_string(http_port_) +
                                  "\"\n" + DatabaseYaml(table_) + extra + platform_.Yaml());
    process_.emplace(MOXNAME_BINARY, dir_.path());
    ASSERT_TRUE(platform_.WaitRegistered("moxname")) << process_->err();
    const auto instances = platform_.Sim().InstancesOf("moxname");
    ASSERT_EQ(instances.size(), 1u) << instances.dump();
    EXPECT_EQ(instances[0].value("port", 0), rpc_port_) << instances.dump();
    ASSERT_TRUE(moxtest::WaitAccepts(rpc_port_)) << process_->err();
    tessel::ClientConfig config;
    config.service = "moxname";
    auto client = tessel::Client::Dial("127.0.0.1:" + std::to_string(rpc_port_), config);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = *client;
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

  // The reply of `method` with `arg`; its error text in `err`.
  namepb::Data Call(const std::string& method, const namepb::Data& arg, std::string& err) {
    namepb::Data reply;
    err = client_->Call(method, &arg, &reply).Text();
    return reply;
  }

  // A table of the test's own: the tests run in parallel, each with its service.
  const std::string table_ = moxtest::TableOfThisTest("serve");
  mox_test::Admin admin_;
  moxtest::Platform platform_;
  TempDir dir_;
  std::optional<Process> process_;
  tessel::ClientPtr client_;
  int rpc_port_ = 0;
  int http_port_ = 0;
};

// GetName hands out each free name once, then "no name available"; the center's join for the
// record's ID confirms the name; PutName frees a name for the next caller; a call without an
// application gets "app name empty".
TEST_F(ServeTest, NamesOverRPC) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::string err;
  const namepb::Data first = Call("GetName", {"game", ""}, err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(first.App, "game");
  const namepb::Data second = Call("GetName", {"game", ""}, err);
  ASSERT_EQ(err, "");
  EXPECT_NE(first.Name, second.Name);
  Call("GetName", {"game", ""}, err);
  EXPECT_EQ(err, "no name available");
  ASSERT_TRUE(process_->WaitForStderr("game get name: " + first.Name)) << process_->err();

  const std::string id = first.Name == "g_1" ? "101" : "102";
  EXPECT_EQ(platform_.Center().Command("join " + id + " 4").rfind("ok", 0), 0u);
  ASSERT_TRUE(
      process_->WaitForStderr("game name: [" + id + "] " + first.Name + " successfully connected"))
      << process_->err();

  const namepb::Data put = Call("PutName", {"game", second.Name}, err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(put.App, "");
  EXPECT_TRUE(process_->WaitForStderr("game put name: " + second.Name)) << process_->err();
  EXPECT_EQ(Call("GetName", {"game", ""}, err).Name, second.Name);
  EXPECT_EQ(err, "");

  Call("GetName", {"", ""}, err);
  EXPECT_EQ(err, "app name empty");
}

// A handed-out name whose server never joins goes back to the pool once recycle_timeout has
// passed, and not before; one whose server joined in time stays used. (2 s: the join must come
// before the first watch expires, also on a loaded machine.)
TEST_F(ServeTest, NameWithoutJoinIsRecycled) {
  ASSERT_NO_FATAL_FAILURE(StartService("recycle_timeout: 2\n"));
  const auto id = [](const std::string& name) {
    return std::string(name == "g_1" ? "101" : "102");
  };
  std::string err;
  const namepb::Data joined = Call("GetName", {"game", ""}, err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(platform_.Center().Command("join " + id(joined.Name) + " 4").rfind("ok", 0), 0u);
  ASSERT_TRUE(process_->WaitForStderr("game name: [" + id(joined.Name) + "] " + joined.Name +
                                      " successfully connected"))
      << process_->err();

  const auto asked = std::chrono::steady_clock::now();
  const namepb::Data left = Call("GetName", {"game", ""}, err);
  ASSERT_EQ(err, "");
  Call("GetName", {"game", ""}, err);
  ASSERT_EQ(err, "no name available");
  ASSERT_TRUE(process_->WaitForStderr("recycle game name: [" + id(left.Name) + "] " + left.Name))
      << process_->err();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(process_->err().find("recycle game name: [" + id(joined.Name) + "]"), std::string::npos)
      << process_->err();

  EXPECT_EQ(Call("GetName", {"game", ""}, err).Name, left.Name);
  EXPECT_EQ(err, "");
  Call("GetName", {"game", ""}, err);
  EXPECT_EQ(err, "no name available");
}

// A leave of a joined server frees its name, which the next GetName hands out again.
TEST_F(ServeTest, LeaveFreesTheName) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::string err;
  const namepb::Data first = Call("GetName", {"game", ""}, err);
  ASSERT_EQ(err, "");
  const std::string id = first.Name == "g_1" ? "101" : "102";
  EXPECT_EQ(platform_.Center().Command("join " + id + " 4").rfind("ok", 0), 0u);
  ASSERT_TRUE(
      process_->WaitForStderr("game name: [" + id + "] " + first.Name + " successfully connected"))
      << process_->err();
  const namepb::Data second = Call("GetName", {"game", ""}, err);
  ASSERT_EQ(err, "");
  Call("GetName", {"game", ""}, err);
  ASSERT_EQ(err, "no name available");

  EXPECT_EQ(platform_.Center().Command("leave " + id + " 4").rfind("ok", 0), 0u);
  ASSERT_TRUE(process_->WaitForStderr("game server [" + id + "]" + first.Name + " leave"))
      << process_->err();
  EXPECT_EQ(Call("GetName", {"game", ""}, err).Name, first.Name);
  EXPECT_EQ(err, "");
}

// Reload over RPC, also with "tessel_ignore_reply" (no reply, the reload still runs), and
// "/reload" over HTTP pick up rows added to the table meanwhile.
TEST_F(ServeTest, ReloadOverRPCAndHTTP) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::string err;
  Call("GetName", {"game", ""}, err);
  Call("GetName", {"game", ""}, err);
  Call("GetName", {"game", ""}, err);
  ASSERT_EQ(err, "no name available");

  admin_.Exec("INSERT INTO " + mox_test::Mysql().database + "." + table_ + " VALUES (103, 'g_3')");
  Call("Reload", {}, err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(Call("GetName", {"game", ""}, err).Name, "g_3");

  admin_.Exec("INSERT INTO " + mox_test::Mysql().database + "." + table_ + " VALUES (104, 'g_4')");
  const namepb::Data none;
  auto quiet = client_->Go("Reload", &none, {{"tessel_ignore_reply", ""}});
  EXPECT_FALSE(quiet->Wait());
  ASSERT_TRUE(process_->WaitForStderr("app: game has 4 names")) << process_->err();
  EXPECT_EQ(Call("GetName", {"game", ""}, err).Name, "g_4");
  EXPECT_EQ(err, "");

  // A row added and a row deleted: the deleted name is gone, also for a caller returning it.
  admin_.Exec("INSERT INTO " + mox_test::Mysql().database + "." + table_ +
              " VALUES (105, 'g_5'); DELETE FROM " + mox_test::Mysql().database + "." + table_ +
              " WHERE ID = 102");
  const auto body = moxtest::HTTPGet(http_port_, "/reload");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "done");
  EXPECT_EQ(Call("GetName", {"game", ""}, err).Name, "g_5");
  Call("PutName", {"game", "g_2"}, err);
  EXPECT_EQ(err, "");
  Call("GetName", {"game", ""}, err);
  EXPECT_EQ(err, "no name available");
}

class ServeHandshakeTest : public ServeTest, public testing::WithParamInterface<bool> {};

// A handshake for a server already on the platform marks its name used, so that GetName never
// hands it out: one that the center sends while the registration waits for its reply, and one
// that it sends right after the reply.
TEST_P(ServeHandshakeTest, MarksNameUsed) {
  const bool after_reply = GetParam();
  ASSERT_TRUE(platform_.Start()) << platform_.LastError();
  admin_.Exec("USE " + mox_test::Mysql().database + "; DROP TABLE IF EXISTS " + table_ +
              "; CREATE TABLE " + table_ +
              " (ID BIGINT PRIMARY KEY, ServerName VARCHAR(64)); INSERT INTO " + table_ +
              " VALUES (201, 'g_a'), (202, 'g_b')");
  // Either the substitute answers the registration after a pause, and the handshake goes out
  // once the registration has arrived; or it follows the reply on its own.
  ASSERT_EQ(platform_.Center()
                .Command(after_reply ? "register handshake=201:4" : "register delay=300")
                .rfind("ok", 0),
            0u);
  rpc_port_ = moxtest::FreePort();
  dir_.Write("config.yaml", "name: moxname\nport: \"" + std::to_string(rpc_port_) + "\"\n" +
                                DatabaseYaml(table_) + platform_.Yaml());
  process_.emplace(MOXNAME_BINARY, dir_.path());
  ASSERT_TRUE(platform_.Center().WaitEvent("event register").has_value()) << process_->err();
  if (!after_reply) {
    EXPECT_EQ(platform_.Center().Command("handshake 201 4").rfind("ok", 0), 0u);
  }
  ASSERT_TRUE(process_->WaitForStderr("game server [201]g_a join")) << process_->err();
  ASSERT_TRUE(platform_.WaitRegistered("moxname")) << process_->err();
  ASSERT_TRUE(moxtest::WaitAccepts(rpc_port_)) << process_->err();
  tessel::ClientConfig config;
  config.service = "moxname";
  auto client = tessel::Client::Dial("127.0.0.1:" + std::to_string(rpc_port_), config);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  client_ = *client;
  std::string err;
  EXPECT_EQ(Call("GetName", {"game", ""}, err).Name, "g_b");
  Call("GetName", {"game", ""}, err);
  EXPECT_EQ(err, "no name available");
}

INSTANTIATE_TEST_SUITE_P(When, ServeHandshakeTest, testing::Values(false, true),
                         [](const auto& tp) {
                           return std::string(tp.param ? "RightAfterTheReply" : "DuringTheWait");
                         });

struct StopSignal {
  std::string name;
  int signo;
};

void PrintTo(const StopSignal& c, std::ostream* os) { *os << c.name; }

class ServeSignalTest : public ServeTest, public testing::WithParamInterface<StopSignal> {};

// A connection that holds half a frame, open on the RPC port (-1 when it cannot connect).
int HalfFrame(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const unsigned char head[] = {0xAC, 0xDF, 0x00};  // the start of a frame header
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, head, sizeof head, MSG_NOSIGNAL) != sizeof head) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stopping signal ends a service that still has clients: one that made a call and keeps its
// connection, some that sent half a frame and stay silent, and more that keep coming while the
// process ends (connections accepted after the signal must not outlive what they read with).
// SIGTERM closes in order ("shutdown!!!!!", deregistered), SIGHUP ends it at once, leaving it
// registered; both with status 0 and neither waiting for the clients.
TEST_P(ServeSignalTest, EndsWithClientsConnected) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::string err;
  EXPECT_NE(Call("GetName", {"game", ""}, err).Name, "");
  ASSERT_EQ(err, "");
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(HalfFrame(rpc_port_));
    ASSERT_GE(fds.back(), 0);
  }

  std::atomic<bool> ended = false;
  std::thread late([&] {
    // One a millisecond, at most 1000.
    for (int i = 0; i < 1000 && !ended; ++i) {
      const int fd = HalfFrame(rpc_port_);
      if (fd < 0) {
        break;  // the port is gone: the process has ended
      }
      fds.push_back(fd);
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto signalled = std::chrono::steady_clock::now();
  process_->Signal(GetParam().signo);
  const int status = process_->Exit(10s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ended = true;
  late.join();
  for (int fd : fds) {
    ::close(fd);
  }
  ASSERT_EQ(status, 0) << process_->err();
  EXPECT_LT(took, 5s);
  const bool orderly = GetParam().signo != SIGHUP;
  EXPECT_EQ(process_->err().find("shutdown!!!!!") != std::string::npos, orderly) << process_->err();
  EXPECT_EQ(platform_.Sim().InstancesOf("moxname").empty(), orderly);
  process_.reset();
}

INSTANTIATE_TEST_SUITE_P(Signals, ServeSignalTest,
                         testing::Values(StopSignal{"SIGTERM", SIGTERM},
                                         StopSignal{"SIGHUP", SIGHUP}),
                         [](const auto& tp) { return tp.param.name; });

// The center closing the link after the registration ends the process with status 0, after
// "<name> center closed,exit", where the name is the one the service registered under on the
// center, not its RPC name; at once, while a handed-out name is still waiting for its join.
TEST_F(ServeTest, CenterCloseEndsTheProcess) {
  platform_.SetCenterName("login-7");
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::string err;
  Call("GetName", {"game", ""}, err);  // its watch waits 30 s and holds nothing up
  ASSERT_EQ(err, "");
  const auto registered = platform_.Center().WaitEvent("event register");
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(mox_test::CenterSim::Field(*registered, "name"), "login-7") << *registered;
  EXPECT_EQ(platform_.Center().Command("close").rfind("ok", 0), 0u);
  ASSERT_EQ(process_->Exit(10s), 0) << process_->err();
  const auto records = moxtest::Records(process_->err());
  ASSERT_FALSE(records.empty()) << process_->err();
  EXPECT_EQ(records.back().value("msg", ""), "login-7 center closed,exit") << process_->err();
  EXPECT_EQ(records.back().value("level", ""), "info") << process_->err();
  EXPECT_EQ(process_->err().find("shutdown!!!!!"), std::string::npos) << process_->err();
  EXPECT_FALSE(Accepts(rpc_port_));
  process_.reset();
}

// What a caller sends is cut in the log at 1 KiB, its whole length noted: 2,000 PutName calls
// with 30 KB names on one connection add a few MB to the process log (not 60 MB), and calls
// to a service of that length leave cut lines in the framework's log; the replies stay whole.
TEST_F(ServeTest, LongCallerValuesAreCutInTheLog) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::string tail(30 * 1024, 'x');
  // Sends `n` calls at once, then reads the service's output until every reply has come, so
  // that the service never waits for a full pipe.
  const auto send = [&](int n, const std::function<namepb::Data(int)>& arg,
                        const std::string& service) {
    std::vector<tessel::Client::CallPtr> calls;
    for (int i = 0; i < n; ++i) {
      const namepb::Data a = arg(i);
      calls.push_back(client_->Go("PutName", &a, {}, service));
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->Done(); }) &&
           std::chrono::steady_clock::now() < deadline) {
      process_->Pump(10ms);
    }
    return calls;
  };

  constexpr int kCalls = 2000;
  const std::size_t errBefore = process_->err().size();
  for (int from = 0; from < kCalls; from += 200) {
    for (const auto& c : send(
             200,
             [&](int i) {
               return namepb::Data{"game", fmt::format("login-{}-{}", from + i, tail)};
             },
             "")) {
      ASSERT_TRUE(c->Done());
      ASSERT_EQ(c->Error().Text(), "");
    }
  }
  std::string err;
  Call("PutName", {"game", "end"}, err);
  ASSERT_EQ(err, "");
  ASSERT_TRUE(process_->WaitForStderr("game put name: end"));
  const std::size_t grown = process_->err().size() - errBefore;
  EXPECT_LT(grown, 4u << 20) << grown << " bytes of log";
  const std::string first = "login-0-" + tail;
  EXPECT_NE(process_->err().find("\"msg\":\"game put name: " + first.substr(0, 1024) + "...(" +
                                 std::to_string(first.size()) + " bytes)\""),
            std::string::npos);

  // The framework's own line of an unknown service.
  const std::string service = "svc-" + tail;
  const std::size_t outBefore = process_->out().size();
  const auto calls = send(
      200,
      [](int) {
        return namepb::Data{"game", "g_1"};
      },
      service);
  for (const auto& c : calls) {
    ASSERT_TRUE(c->Done());
    EXPECT_EQ(c->Error().Text(), "can not find service: " + service);
  }
  const std::string text = "can not find service: " + service;
  const std::string line =
      "tessel.Server.writeErrorResponse: server.requestHandle: " + text.substr(0, 1024) + "...(" +
      std::to_string(text.size()) + " bytes)\n";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (process_->out().find(line) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    process_->Pump(10ms);
  }
  EXPECT_NE(process_->out().find(line), std::string::npos);
  EXPECT_LT(process_->out().size() - outBefore, 1u << 20);
}

// The endpoint is an ephemeral instance: a service killed without deregistering expires in
// Nacos once its beats stop, and a Nacos that restarts empty gets the instance back from the
// beats of a service that goes on serving.
TEST(ServeNacosTest, InstanceExpiresAndComesBack) {
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start({"--unhealthy-after-ms", "1000", "--delete-after-ms", "2000",
                              "--check-interval-ms", "100", "--beat-interval-ms", "500"}))
      << platform.LastError();
  TempDir dir;
  dir.Write("config.yaml",
            "name: moxname\n" + moxtest::RPCPortYaml() + "httpport: \"\"\n" + platform.Yaml());
  Process p(MOXNAME_BINARY, dir.path());
  ASSERT_TRUE(platform.WaitRegistered("moxname")) << p.err();

  // Nacos restarts with nothing registered; the service's beats bring the instance back.
  platform.Sim().Stop();
  ASSERT_TRUE(platform.Sim().Restart()) << platform.Sim().LastError();
  EXPECT_TRUE(platform.WaitRegistered("moxname", 30s)) << p.err();

  p.Signal(SIGKILL);
  EXPECT_EQ(p.Exit(), 128 + SIGKILL);
  EXPECT_TRUE(platform.WaitDeregistered("moxname", 15s));
}

// A Nacos that cannot be reached at start ends the process with a panic record carrying
// "failed to register service", and the RPC port never opens.
TEST(ServeStartTest, UnreachableNacosIsAPanic) {
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  const int nacos_port = moxtest::FreePort();  // nothing listens there
  const int rpc_port = moxtest::FreePort();
  TempDir dir;
  dir.Write("config.yaml", "name: moxname\nport: \"" + std::to_string(rpc_port) +
                               "\"\nnacos:\n  namespaceid: public\n  ip: 127.0.0.1\n  port: " +
                               std::to_string(nacos_port) + "\ncenter:\n  ip: 127.0.0.1\n  port: " +
                               std::to_string(platform.Center().Port()) + "\n  name: moxname\n");
  Process p(MOXNAME_BINARY, dir.path());
  EXPECT_FALSE(moxtest::OpenedWhileRunning(p, rpc_port));
  ASSERT_EQ(p.Exit(), 2) << p.err();
  const auto records = moxtest::Records(p.err());
  ASSERT_FALSE(records.empty()) << p.err();
  EXPECT_EQ(records.back()["level"], "panic") << p.err();
  EXPECT_NE(records.back().value("msg", "").find("failed to register service"), std::string::npos)
      << p.err();
}

}  // namespace
