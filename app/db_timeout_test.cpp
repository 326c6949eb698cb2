// A frozen database (its server stopped with SIGSTOP) fails a reload after the read time-out of
// the `maindb` section instead of holding it for as long as the server stays frozen; the old
// tables stay. Runs against a MariaDB of its own, so that freezing it holds up no other test.

#include <signal.h>
#include <sys/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/names/name_pool.hpp"
#include "app/names/name_pool_fixture_test.hpp"
#include "mysql_fixture.hpp"
#include "xlog/xlog.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

const fs::path kScripts =
    fs::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures" / "mysql";

class FrozenDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("np_frozen_" + std::to_string(::getpid()));
    env_ = dir_.string() + ".env";
    const std::string start = "bash " + (kScripts / "start.sh").string() + " " + dir_.string() +
                              " " + env_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(start.c_str()), 0) << start;
    facts_ = mox_test::LoadMysqlFacts(env_);
    std::ifstream in(env_);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("MOX_MYSQL_PID=", 0) == 0) {
        pid_ = std::stoi(line.substr(14));
      }
    }
    ASSERT_GT(pid_, 0);
  }

  void TearDown() override {
    Thaw();
    const std::string stop = "bash " + (kScripts / "stop.sh").string() + " " + dir_.string() + " " +
                             env_ + " >/dev/null 2>&1";
    std::system(stop.c_str());
  }

  // Stops the server and waits until it has stopped: the signal is delivered asynchronously,
  // and a query sent before it takes hold would still be answered.
  void Freeze() {
    ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
    frozen_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (State() != 'T' && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(State(), 'T');
  }
  // The process state letter of /proc/<pid>/stat (the field after the parenthesised name).
  char State() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  }
  void Thaw() {
    if (frozen_) {
      ::kill(pid_, SIGCONT);
      frozen_ = false;
    }
  }

  fs::path dir_;
  std::string env_;
  mox_test::MysqlFacts facts_;
  pid_t pid_ = 0;
  bool frozen_ = false;
};

// With `read_timeout: 1` a reload against the frozen server fails within a few seconds with its
// error, and so does every reload after it (each one on a fresh connection, whose connect is
// bounded too), the second and the tenth alike; the table loaded before stays, and once the
// server runs again the next reload succeeds.
TEST_F(FrozenDatabaseTest, ReloadFailsAfterReadTimeout) {
  {
    mox_test::Admin admin(facts_);
    admin.Exec("USE " + facts_.database +
               "; CREATE TABLE servers (ID VARCHAR(32), ServerName VARCHAR(64)); INSERT INTO "
               "servers VALUES ('1', 'fz-1'), ('2', 'fz-2')");
  }
  config::DatabaseSection d;
  d.Host = facts_.host;
  d.Port = std::to_string(facts_.port);
  d.Dbname = facts_.database;
  d.User = facts_.user;
  d.Pass = facts_.password;
  d.Charset = "utf8mb4";
  d.ReadTimeout = 1;
  d.WriteTimeout = 1;
  auto handle = connMySQL(d);
  ASSERT_TRUE(handle) << handle.error().Text();

  base::Runtime rt({.loops = 1, .workers = 1});
  NamePool::Options o;
  o.recycle_timeout = std::chrono::hours(1);
  o.apps = {{"t", "fz-"}};
  o.source = DatabaseNameSource(*handle, "servers");
  auto pool = NamePool::Create(rt, std::move(o));
  EXPECT_FALSE(pool->InitNames());
  NameArg reply;
  ASSERT_FALSE(pool->GetName({}, {"t", ""}, reply));

  Freeze();
  for (int i = 1; i <= 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const base::Error failed = pool->InitNames();
    const auto took = std::chrono::steady_clock::now() - start;
    // The bound is a second for the read and one for a connect; the rest is slack for a busy
    // machine.
    EXPECT_LT(took, std::chrono::seconds(8)) << "reload " << i;
    EXPECT_TRUE(failed.Text().starts_with("failed to query t (fz-) names: "))
        << "reload " << i << ": " << failed.Text();
  }
  EXPECT_THAT(pool->Names("t"), ::testing::ElementsAre(test_support::Row{1, "fz-1", true},
                                                       test_support::Row{2, "fz-2", false}));
  // Serving goes on meanwhile.
  EXPECT_FALSE(pool->GetName({}, {"t", ""}, reply));

  Thaw();
  EXPECT_FALSE(pool->InitNames());
  EXPECT_THAT(pool->Names("t"), ::testing::ElementsAre(test_support::Row{1, "fz-1", true},
                                                       test_support::Row{2, "fz-2", true}));
  pool->Close();
}

}  // namespace
}  // namespace app
