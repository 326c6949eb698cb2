#include "app/center_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/center_handler.hpp"
#include "app/names/name_pool_fixture_test.hpp"
#include "base/bridge.hpp"
#include "tools/center-sim/center_sim_driver.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using mox_test::CenterSim;
using test_support::Logs;
using ::testing::HasSubstr;
using Row = NameState;

// A port nothing listens on: bound once, then released.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The start function against the substitute center, with a pool over the test's own table.
class CenterLinkTest : public test_support::NamePoolFixture {
 protected:
  void SetUp() override {
    NamePoolFixture::SetUp();
    sim.emplace();
    Seed({{"1001", "t-1"}, {"1002", "t-2"}, {"2001", "w-1"}});
    Configure({{"t", "t-"}, {"w", "w-"}}, 60);
    EXPECT_FALSE(pool->InitNames());
    section.IP = "127.0.0.1";
    section.Port = sim->Port();
    section.Name = "moxname";
    section.Version = 3;
    section.Password = "secret";
  }

  void TearDown() override {
    link.reset();
    sim.reset();
    NamePoolFixture::TearDown();
  }

  // With the pool's own change handler unless given another.
  base::Error Start(std::shared_ptr<mox::ServerChangeNotifyHandle> handle = nullptr) {
    auto started = StartCenterLink(
        rt, section, handle ? std::move(handle) : std::make_shared<CenterHandle>(pool),
        [this](const base::Error& e) {
          closeErrors.push_back(e);
          EXPECT_FALSE(pool->InitNames(true));
        },
        [this] {
          if (closedCalls++ == 0) {
            closed.set_value();
          }
        });
    if (!started) {
      return started.error();
    }
    link = std::move(*started);
    return {};
  }

  bool Used(const std::string& app, std::uint32_t id, bool want) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    do {
      for (const NameState& s : pool->Names(app)) {
        if (s.ID == id && s.Used == want) {
          return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  base::Runtime rt{{.loops = 2, .workers = 2}};
  std::optional<CenterSim> sim;
  config::CenterSection section;
  std::unique_ptr<mox::Link> link;
  std::vector<base::Error> closeErrors;
  std::promise<void> closed;
  std::atomic<int> closedCalls{0};
};

// The registration goes out as the 163-byte frame of a type-4 server with the name cut to 40
// UTF-16 units and the password padded with zero units; a handshake that arrives while the
// registration waits for its reply marks that server's name used; the reply's server ID and
// settings are kept.
TEST_F(CenterLinkTest, RegistersAndTakesHandshakesDuringTheWait) {
  section.Name = std::string(45, 'n') + "abcde";
  section.Password = "hello";
  ASSERT_EQ(sim->Command("register serverid=77 delay=500"), "ok");
  auto started = std::async(std::launch::async, [this] { return Start(); });
  auto reg = sim->WaitEvent("event register");
  ASSERT_TRUE(reg.has_value());
  ASSERT_THAT(sim->Command("handshake 1001 4 16777343 9000"), HasSubstr("ok"));
  ASSERT_FALSE(started.get());
  EXPECT_TRUE(Used("t", 1001, true));

  EXPECT_EQ(CenterSim::Field(*reg, "size"), "155");
  EXPECT_EQ(CenterSim::Field(*reg, "len"), "163");
  EXPECT_EQ(CenterSim::Field(*reg, "flag"), "64");
  EXPECT_EQ(CenterSim::Field(*reg, "offset"), "8");
  EXPECT_EQ(CenterSim::Field(*reg, "type"), "4");
  EXPECT_EQ(CenterSim::Field(*reg, "ip"), "0");
  EXPECT_EQ(CenterSim::Field(*reg, "version"), "3");
  EXPECT_EQ(CenterSim::Field(*reg, "need"), "1");
  EXPECT_EQ(CenterSim::Field(*reg, "name"), std::string(40, 'n'));
  std::string nUnits;
  for (int i = 0; i < 40; ++i) {
    nUnits += "6e00";
  }
  EXPECT_EQ(CenterSim::Field(*reg, "name_units"), nUnits);
  EXPECT_EQ(CenterSim::Field(*reg, "password_units"),
            "680065006c006c006f00" + std::string(15 * 4, '0'));
  EXPECT_EQ(link->CurrentServerID(), 77u);
  EXPECT_EQ(mox::FromUTF16(link->Host().server.CenterServerPass), "center");
  EXPECT_EQ(mox::FromUTF16(link->Host().server.DBServerIP), "127.0.0.1");
  EXPECT_EQ(link->Host().server.ServerName.size(), 40u);
  EXPECT_TRUE(closeErrors.empty());
}

// Joins end the watch of a name just handed out, also when split into pieces and masked or
// substituted; a leave frees the name; a join with ServerID 0 is logged and dropped.
TEST_F(CenterLinkTest, JoinsAndLeavesDriveThePool) {
  ASSERT_FALSE(Start());
  auto name = Get("t");
  ASSERT_EQ(name, "t-1");
  EXPECT_EQ(pool->WatchCount(), 1u);
  ASSERT_THAT(sim->Command("join 1001 4"), HasSubstr("ok"));
  EXPECT_TRUE(pool->WaitWatches(0, 5s));
  EXPECT_TRUE(Used("t", 1001, true));

  ASSERT_THAT(sim->Command("join 2001 9 0 0 mask mix split=5"), HasSubstr("ok"));
  EXPECT_TRUE(Used("w", 2001, true));
  ASSERT_THAT(sim->Command("leave 1001 4 route"), HasSubstr("ok"));
  EXPECT_TRUE(Used("t", 1001, false));

  Logs logs;
  ASSERT_THAT(sim->Command("join 0 4"), HasSubstr("ok"));
  ASSERT_THAT(sim->Command("join 1002 4"), HasSubstr("ok"));
  EXPECT_TRUE(Used("t", 1002, true));
  for (int i = 0; i < 500 && !logs.Has("error", "from center server error: &{0 4 0 0}"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(logs.Has("error", "from center server error: &{0 4 0 0}"));
  EXPECT_EQ(closedCalls.load(), 0);
}

// The pool's change handler with one kind of notification made slow: it sleeps before passing
// a join (or a leave) on, and records the kinds in the order they reached the pool.
class SlowHandle : public mox::ServerChangeNotifyHandle {
 public:
  SlowHandle(std::shared_ptr<NamePool> pool, bool slowJoins, std::chrono::microseconds delay)
      : inner_(std::move(pool)), slowJoins_(slowJoins), delay_(delay) {}

  base::Error OnHandshake(mox::Socket* s, const mox::CommonServer& server) override {
    return OnJoin(s, server);
  }
  base::Error OnJoin(mox::Socket* s, const mox::CommonServer& server) override {
    if (slowJoins_) {
      std::this_thread::sleep_for(delay_);
    }
    base::Error e = inner_.OnJoin(s, server);
    Record('j');
    return e;
  }
  base::Error OnLeave(mox::Socket* s, const mox::MsgCommonServerLeavePlatform& server) override {
    if (!slowJoins_) {
      std::this_thread::sleep_for(delay_);
    }
    base::Error e = inner_.OnLeave(s, server);
    Record('l');
    return e;
  }

  // The kinds in the order they were applied, once `count` have been (at most 30 s).
  std::optional<std::string> Applied(std::size_t count) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return applied_.size() >= count; })) {
      return std::nullopt;
    }
    return applied_;
  }

 private:
  void Record(char kind) {
    std::lock_guard lock(mu_);
    applied_ += kind;
    cv_.notify_all();
  }

  CenterHandle inner_;
  const bool slowJoins_;
  const std::chrono::microseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string applied_;
};

// A center that sends join, leave, join, leave ... of one server in one burst leaves its name
// as the last notification says, whichever kind is slow to handle: the notifications reach the
// pool one after another in the order they were sent.
TEST_F(CenterLinkTest, BurstOfJoinsAndLeavesEndsInTheLastState) {
  struct Case {
    const char* what;
    std::uint32_t count;  // odd: ends with a join
    bool slowJoins;
    bool used;  // the state the last notification leaves
  };
  const std::vector<Case> cases = {
      {"ends with a leave, joins slow", 400, true, false},
      {"ends with a join, leaves slow", 401, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    link.reset();
    // The burst must reach this case's connection only: wait until the center saw the last go.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (sim->Command("connections") != "ok connections=0" &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(sim->Command("connections"), "ok connections=0");
    ASSERT_FALSE(pool->InitNames(true));  // every name free
    auto handle = std::make_shared<SlowHandle>(pool, c.slowJoins, 500us);
    ASSERT_FALSE(Start(handle));
    ASSERT_EQ(sim->Command(fmt::format("burst 1001 4 {}", c.count)),
              fmt::format("ok sent=1 count={}", c.count));
    auto applied = handle->Applied(c.count);
    ASSERT_TRUE(applied.has_value());
    std::string sent;
    for (std::uint32_t i = 0; i < c.count; ++i) {
      sent += i % 2 == 0 ? 'j' : 'l';
    }
    EXPECT_EQ(*applied, sent);
    bool found = false;
    for (const NameState& s : pool->Names("t")) {
      if (s.ID == 1001) {
        found = true;
        EXPECT_EQ(s.Used, c.used);
      }
    }
    EXPECT_TRUE(found);
  }
}

// After a registration, the center closing the connection, or sending a frame that can never be
// valid, logs "<name> center closed,exit" and calls the owner's callback once; Stop does
// neither.
TEST_F(CenterLinkTest, EndOfConnectionEndsTheLink) {
  for (const char* command : {"close", "raw 0000ffff00000008", "stop"}) {
    SCOPED_TRACE(command);
    closed = std::promise<void>();
    closedCalls = 0;
    ASSERT_FALSE(Start());
    Logs logs;
    if (std::string(command) == "stop") {
      link->Stop();
      link->Stop();
      EXPECT_TRUE(sim->WaitEvent("event closed").has_value());
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(closedCalls.load(), 0);
      EXPECT_FALSE(logs.Has("info", "moxname center closed,exit"));
      continue;
    }
    ASSERT_THAT(sim->Command(command), HasSubstr("ok"));
    ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(logs.Has("info", "moxname center closed,exit")) << logs.Text();
    EXPECT_EQ(closedCalls.load(), 1);
    link.reset();
  }
}

// The link's status: up and registered once the start has returned, no keep-alive answered
// yet (the first beat goes out after 10 s); down, still registered, once the center closed.
TEST_F(CenterLinkTest, StatusFollowsTheConnection) {
  ASSERT_FALSE(Start());
  mox::LinkStatus st = link->Status();
  EXPECT_TRUE(st.up);
  EXPECT_TRUE(st.registered);
  EXPECT_LT(st.keepAliveRtt.count(), 0);
  EXPECT_EQ(st.keepAlivesAnswered, 0u);
  ASSERT_THAT(sim->Command("close"), HasSubstr("ok"));
  ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  st = link->Status();
  EXPECT_FALSE(st.up);
  EXPECT_TRUE(st.registered);
}

// A refused registration reloads the pool with the reconnect flag, then fails with the result;
// the close callback gets the very error the start returns. A center that closes before its
// reply fails at once with "client closed", one that never answers with "register server
// timeout" after 5 s.
TEST_F(CenterLinkTest, FailedRegistrations) {
  struct Case {
    const char* answer;
    const char* error;
    std::chrono::milliseconds least, most;
  };
  const std::vector<Case> cases = {
      {"register result=5 action=reply", "register err, result: 5", 0ms, 3000ms},
      {"register action=close", "client closed", 0ms, 3000ms},
      {"register action=silent", "register server timeout", 4900ms, 8000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    closeErrors.clear();
    ASSERT_EQ(sim->Command(c.answer), "ok");
    Logs logs;
    const auto t0 = std::chrono::steady_clock::now();
    const base::Error err = Start();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_GE(took, c.least);
    EXPECT_LE(took, c.most);
    ASSERT_EQ(closeErrors.size(), 1u);
    EXPECT_TRUE(closeErrors[0] == err);
    EXPECT_TRUE(logs.Has("info", "init names (true) ..."));
  }
}

// A reply of exactly its 17-byte head registers with every setting 0.
TEST_F(CenterLinkTest, ReplyWithoutSettings) {
  ASSERT_EQ(sim->Command("register settings="), "ok");
  ASSERT_FALSE(Start());
  EXPECT_EQ(link->CurrentServerID(), 0u);
  EXPECT_TRUE(link->Host().server.CenterServerPass.empty());
  EXPECT_EQ(link->Host().server.MaxClient, 0);
}

// With connect_retry_count 2 and nothing listening, three attempts are made back to back and
// the last error is returned; a negative count is refused before any attempt, and so is a start
// on an event loop (it would wait there).
TEST_F(CenterLinkTest, DialAttempts) {
  const int port = ClosedPort();
  mox::Link l(rt);
  std::vector<base::Error> seen;
  l.SetDialObserver([&](const base::Error& e) { seen.push_back(e); });
  mox::Config c = CenterConfig(section);
  c.Port = port;
  c.ConnectRetryCount = 2;
  const auto t0 = std::chrono::steady_clock::now();
  const base::Error err = l.Init(c, xlog::exposeLogger, mox::ServerTypeLogin);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(err == seen.back());
  EXPECT_EQ(err.Text(), fmt::format("dial tcp 127.0.0.1:{}: connect: Connection refused", port));

  section.ConnectRetryCount = -1;
  const base::Error negative = Start();
  EXPECT_THAT(negative.Text(), HasSubstr("connect_retry_count is -1"));

  section.ConnectRetryCount = 0;
  std::promise<base::Error> onLoop;
  asio::post(rt.Loop(0), [&] { onLoop.set_value(Start()); });
  auto f = onLoop.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get().Is(base::ErrOnLoop));

  EXPECT_EQ(sim->Command("connections"), "ok connections=0");
  EXPECT_TRUE(sim->Events().empty());
  EXPECT_TRUE(closeErrors.empty());
}

}  // namespace
}  // namespace app
