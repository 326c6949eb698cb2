// Start-up of the name service against the throwaway MariaDB: the MainDB connection, its pool
// settings and the name pool Init makes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "mysql_fixture.hpp"

namespace {

config::DatabaseSection FixtureSection() {
  const auto& f = mox_test::Mysql();
  config::DatabaseSection d;
  d.Host = f.host;
  d.Port = std::to_string(f.port);
  d.Dbname = f.database;
  d.User = f.user;
  d.Pass = f.password;
  d.Charset = "utf8mb4";
  return d;
}

config::Config WithMainDB(std::optional<config::DatabaseSection> d) {
  config::Config c;
  c.MainDB = std::move(d);
  return c;
}

class InitTest : public testing::Test {
 protected:
  base::Runtime rt{{.loops = 1, .workers = 1}};
};

// Without a maindb section, or with an empty host, nothing is connected and Init succeeds.
TEST_F(InitTest, NoHostConnectsNothing) {
  config::DatabaseSection empty_host = FixtureSection();
  empty_host.Host = "";
  for (const auto& section :
       {std::optional<config::DatabaseSection>(), std::optional(empty_host)}) {
    auto names = app::Init(rt, WithMainDB(section));
    ASSERT_TRUE(names) << names.error().Text();
    EXPECT_EQ(names->MainDB, nullptr);
    ASSERT_NE(names->pool, nullptr);
    names->pool->Close();
  }
}

// A reachable database becomes MainDB.
TEST_F(InitTest, ConnectsMainDB) {
  auto names = app::Init(rt, WithMainDB(FixtureSection()));
  ASSERT_TRUE(names) << names.error().Text();
  ASSERT_NE(names->MainDB, nullptr);
  EXPECT_FALSE(names->MainDB->Ping());
  names->pool->Close();
}

// A failed connection names host and port before the driver's cause.
TEST_F(InitTest, FailureNamesHostAndPort) {
  config::DatabaseSection d = FixtureSection();
  d.Pass += "-wrong";
  const auto names = app::Init(rt, WithMainDB(d));
  ASSERT_FALSE(names);
  const auto direct = app::connMySQL(d);
  ASSERT_FALSE(direct);
  EXPECT_EQ(names.error().Text(),
            "failed to connection MainDB " + d.Host + ":" + d.Port + ": " + direct.error().Text());
}

// The pool Init makes is the configuration's: the applications' rows of `server_table_name`,
// loaded once; a first load that fails is Init's error.
TEST_F(InitTest, LoadsThePoolOfTheConfiguration) {
  mox_test::Admin admin;
  const std::string table = mox_test::Mysql().database + ".init_servers";
  admin.Exec("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
             " (ID VARCHAR(32), ServerName VARCHAR(64)); INSERT INTO " + table +
             " VALUES ('1', 'in-1'), ('2', 'in-2'), ('3', 'other-3')");
  config::Config c = WithMainDB(FixtureSection());
  c.ServerTableName = "init_servers";
  c.Apps = {{"t", "in-"}};
  auto names = app::Init(rt, c);
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(names->pool->Names("t").size(), 2u);
  names->pool->Close();

  c.ServerTableName = "no_such_table";
  const auto failed = app::Init(rt, c);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("failed to query t (in-) names: "))
      << failed.error().Text();
  admin.Exec("DROP TABLE " + table);
}

// The section's fields reach the connection as given: user, database and character set.
TEST(ConnMySQL, FieldsReachTheConnection) {
  config::DatabaseSection d = FixtureSection();
  d.Charset = "latin1";
  auto handle = app::connMySQL(d);
  ASSERT_TRUE(handle) << handle.error().Text();
  auto rows = (*handle)->Select(
      "SELECT DATABASE() AS db, @@character_set_client AS cs, CURRENT_USER() AS who");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Get("db"), d.Dbname);
  EXPECT_EQ((*rows)[0].Get("cs"), "latin1");
  EXPECT_EQ((*rows)[0].Get("who").rfind(d.User + "@", 0), 0u) << (*rows)[0].Get("who");
}

struct TimeoutCase {
  const char* name;
  std::int64_t read_timeout;
  std::int64_t write_timeout;
  unsigned int want_read;  // seconds, as the driver holds them
  unsigned int want_write;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class DriverTimeoutTest : public testing::TestWithParam<TimeoutCase> {};

// The section's read and write time-outs reach the driver each on its own; left out, each is 30
// seconds, never none at all.
TEST_P(DriverTimeoutTest, ReachTheDriver) {
  const TimeoutCase& c = GetParam();
  config::DatabaseSection d = FixtureSection();
  d.ReadTimeout = c.read_timeout;
  d.WriteTimeout = c.write_timeout;
  auto handle = app::connMySQL(d);
  ASSERT_TRUE(handle) << handle.error().Text();
  const auto t = (*handle)->Timeouts();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->read, c.want_read);
  EXPECT_EQ(t->write, c.want_write);
}

INSTANTIATE_TEST_SUITE_P(Table, DriverTimeoutTest,
                         testing::Values(TimeoutCase{"Absent", 0, 0, 30, 30},
                                         TimeoutCase{"ReadAndWriteDiffer", 5, 7, 5, 7},
                                         TimeoutCase{"OnlyWrite", 0, 4, 30, 4}),
                         [](const auto& tp) { return tp.param.name; });

struct PoolCase {
  const char* name;
  std::int64_t max_idle;
  std::int64_t max_conn;
  int want_max_open;  // as the pool reports it
  int want_idle;      // idle connections kept after four ran at once
};

void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }

class PoolSettingsTest : public testing::TestWithParam<PoolCase> {};

// max_idle and max_conn set the pool when positive; 0 or less leave its own settings (two idle
// connections, no open limit).
TEST_P(PoolSettingsTest, AppliedOnlyWhenPositive) {
  const PoolCase& c = GetParam();
  const std::string table = std::string("conn_pool_") + c.name;
  mox_test::Admin admin;
  const std::string db = mox_test::Mysql().database;
  admin.Exec("CREATE TABLE IF NOT EXISTS `" + db + "`.`" + table + "` (id INT)");

  config::DatabaseSection d = FixtureSection();
  d.MaxIdleConnection = c.max_idle;
  d.MaxConnection = c.max_conn;
  auto handle = app::connMySQL(d);
  ASSERT_TRUE(handle) << handle.error().Text();
  EXPECT_EQ((*handle)->Stats().MaxOpenConnections, c.want_max_open);

  // Four queries held at once behind a table lock, then released together: the pool keeps as
  // many of the four connections idle as its idle setting allows.
  admin.Exec("LOCK TABLES `" + db + "`.`" + table + "` WRITE");
  std::vector<std::thread> queries;
  for (int i = 0; i < 4; ++i) {
    queries.emplace_back([&] {
      auto r = (*handle)->Select("SELECT id FROM `" + table + "`");
      EXPECT_TRUE(r) << r.error().Text();
    });
  }
  // The server offers no notification for this; it is asked until all four wait, or 20 s pass.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool all_waiting = false;
  while (!all_waiting && std::chrono::steady_clock::now() < deadline) {
    auto waiting = admin.Query(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT id FROM `" +
        table + "`%' AND STATE LIKE 'Waiting for table%'");
    all_waiting = waiting.at(0).at(0).value_or("0") == "4";
    if (!all_waiting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  admin.Exec("UNLOCK TABLES");
  for (auto& t : queries) {
    t.join();
  }
  ASSERT_TRUE(all_waiting) << "the four queries never waited at once";
  EXPECT_EQ((*handle)->Stats().Idle, c.want_idle);
  admin.Exec("DROP TABLE `" + db + "`.`" + table + "`");
}

INSTANTIATE_TEST_SUITE_P(Table, PoolSettingsTest,
                         testing::Values(PoolCase{"Zero", 0, 0, 0, 2},
                                         PoolCase{"Negative", -1, -5, 0, 2},
                                         PoolCase{"Set", 3, 8, 8, 3}),
                         [](const auto& tp) { return tp.param.name; });

}  // namespace
