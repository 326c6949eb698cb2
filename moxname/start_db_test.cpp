// The moxname binary against the throwaway MariaDB: a reachable database starts the service,
// an unusable one ends start-up with a panic record.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "moxname/serving_harness.hpp"
#include "mysql_fixture.hpp"

namespace {

using moxtest::Process;
using moxtest::Records;
using moxtest::TempDir;

struct MainDB {
  std::string host;
  std::string port;
  std::string user;
  std::string pass;
  std::string dbname;
};

std::string ConfigWith(const MainDB& d, int rpc_port = moxtest::FreePort()) {
  return "name: moxname\nport: \"" + std::to_string(rpc_port) + "\"\nmaindb:\n  host: \"" + d.host +
         "\"\n  port: \"" + d.port + "\"\n  dbname: \"" + d.dbname + "\"\n  user: \"" + d.user +
         "\"\n  pass: \"" + d.pass + "\"\n  charset: utf8mb4\n  max_idle: 2\n  max_conn: 4\n";
}

MainDB Fixture() {
  const auto& f = mox_test::Mysql();
  return {f.host, std::to_string(f.port), f.user, f.password, f.database};
}

// With maindb pointing at a reachable database the service connects, starts and stops cleanly.
TEST(StartWithDatabase, ConnectsAndServes) {
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  TempDir dir;
  dir.Write("config.yaml", ConfigWith(Fixture()) + platform.Yaml());
  Process p(MOXNAME_BINARY, dir.path());
  ASSERT_TRUE(platform.WaitRegistered("moxname")) << p.err();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Exit(), 0) << p.err();
  for (const auto& r : Records(p.err())) {
    EXPECT_NE(r["level"], "panic") << r.dump();
  }
}

// A names query that fails while the service starts (here: the configured table does not
// exist) ends start-up with the name pool's panic record and exit status 2; the RPC port never
// opens.
TEST(StartWithDatabase, FailedNamesQueryIsAPanic) {
  const int rpc_port = moxtest::FreePort();
  TempDir dir;
  dir.Write("config.yaml", ConfigWith(Fixture(), rpc_port) +
                               "server_table_name: no_such_table\napps:\n  game: g_\n");
  Process p(MOXNAME_BINARY, dir.path());
  EXPECT_FALSE(moxtest::OpenedWhileRunning(p, rpc_port));
  ASSERT_EQ(p.Exit(), 2) << p.err();
  const auto records = Records(p.err());
  ASSERT_FALSE(records.empty()) << p.err();
  const nlohmann::json& last = records.back();
  EXPECT_EQ(last["level"], "panic") << p.err();
  const std::string msg = last.value("msg", "");
  EXPECT_EQ(msg.rfind("failed to query game (g_) names: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("no_such_table"), std::string::npos) << msg;
  EXPECT_EQ(p.err().find("starting service"), std::string::npos) << p.err();
}

struct BadDatabase {
  std::string name;
  void (*spoil)(MainDB&);  // what is wrong with the fixture's settings
  std::string cause;       // part of the driver's text after the prefix
};

void PrintTo(const BadDatabase& c, std::ostream* os) { *os << c.name; }

class BadDatabaseTest : public testing::TestWithParam<BadDatabase> {};

// A database that cannot be opened or pinged ends start-up with the panic record naming host
// and port, followed by the cause, and exit status 2; the RPC port never opens.
TEST_P(BadDatabaseTest, PanicRecordAndStatus2) {
  MainDB d = Fixture();
  GetParam().spoil(d);
  const int rpc_port = moxtest::FreePort();
  TempDir dir;
  dir.Write("config.yaml", ConfigWith(d, rpc_port));
  Process p(MOXNAME_BINARY, dir.path());
  EXPECT_FALSE(moxtest::OpenedWhileRunning(p, rpc_port));
  ASSERT_EQ(p.Exit(), 2) << p.err();
  const std::string prefix = "failed to connection MainDB " + d.host + ":" + d.port + ": ";
  const auto records = Records(p.err());
  const nlohmann::json* panic = nullptr;
  for (const auto& r : records) {
    if (r.value("level", "") == "panic") {
      panic = &r;
    }
  }
  ASSERT_NE(panic, nullptr) << p.err();
  const std::string msg = (*panic)["msg"];
  EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  EXPECT_GT(msg.size(), prefix.size()) << msg;
  EXPECT_NE(msg.find(GetParam().cause, prefix.size()), std::string::npos) << msg;
  EXPECT_EQ(p.err().find("starting service"), std::string::npos) << p.err();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadDatabaseTest,
    testing::Values(BadDatabase{"NothingListens",
                                [](MainDB& d) { d.port = std::to_string(moxtest::FreePort()); },
                                "Can't connect"},
                    BadDatabase{"WrongPassword", [](MainDB& d) { d.pass += "-wrong"; },
                                "Access denied for user"},
                    BadDatabase{"UnknownDatabase", [](MainDB& d) { d.dbname = "no_such_database"; },
                                "no_such_database"},
                    BadDatabase{"MalformedHost", [](MainDB& d) { d.host = "127.0.0.1:3306"; },
                                "invalid DSN: "}),
    [](const auto& tp) { return tp.param.name; });

}  // namespace
