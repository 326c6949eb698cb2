#include "db/database.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "db/db.hpp"
#include "mysql_fixture.hpp"

namespace db {
namespace {

using mox_test::Admin;
using mox_test::Mysql;

DatabasePtr OpenFixture(const std::string& database = "") {
  auto h = Database::Open("mysql", Mysql().Dsn(database));
  EXPECT_TRUE(h.has_value()) << h.error().Text();
  return *h;
}

std::string ConnectionId(Database& h) {
  auto rows = h.Select("SELECT CONNECTION_ID() AS id");
  EXPECT_TRUE(rows.has_value()) << rows.error().Text();
  return rows.has_value() && rows->size() == 1 ? (*rows)[0].Get("id") : "";
}

// Server threads of one database (the tests give each pool test its own), from the admin side.
int ServerConnections(Admin& admin, const std::string& database) {
  auto rows = admin.Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                          database + "'");
  return std::stoi(rows.at(0).at(0).value_or("0"));
}

// Waits for a condition on the server that has no event to wait on (bounded).
template <class F>
bool Eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

// Opening parses only: no connection exists until a statement needs one.
TEST(DatabaseTest, OpenIsLazy) {
  DatabasePtr h = OpenFixture();
  EXPECT_EQ(h->Stats().OpenConnections, 0);
  EXPECT_EQ(h->Type, "mysql");
  ASSERT_FALSE(h->Ping());
  EXPECT_EQ(h->Stats().OpenConnections, 1);
  EXPECT_EQ(h->Stats().Idle, 1);
}

// The handle reaches the server over its unix socket too.
TEST(DatabaseTest, UnixSocket) {
  const auto& f = Mysql();
  auto h = Database::Open("mysql", f.user + ":" + f.password + "@unix(" + f.socket + ")/" +
                                       f.database + "?charset=utf8mb4");
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  auto rows = (*h)->Select("SELECT CURRENT_USER() AS u, DATABASE() AS d");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_EQ((*rows)[0].Get("u"), f.user + "@localhost");
  EXPECT_EQ((*rows)[0].Get("d"), f.database);
}

// A server that does not listen: Open succeeds, Ping and statements return the driver's error.
TEST(DatabaseTest, UnreachableServerIsAnError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  ::close(fd);  // bound, never listened: connecting is refused

  auto h = Database::Open("mysql", "u:p@tcp(127.0.0.1:" + std::to_string(port) + ")/d");
  ASSERT_TRUE(h.has_value());
  base::Error err = (*h)->Ping();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Can't connect"), std::string::npos) << err.Text();
  auto rows = (*h)->Select("SELECT 1");
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ((*h)->Stats().OpenConnections, 0);
}

// Wrong credentials are the server's error with its number.
TEST(DatabaseTest, AccessDenied) {
  mox_test::MysqlFacts f = Mysql();
  f.password += "x";
  auto h = Database::Open("mysql", f.Dsn());
  ASSERT_TRUE(h.has_value());
  base::Error err = (*h)->Ping();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("Error 1045 (28000): Access denied")) << err.Text();
}

// NULL reads as the empty text, a missing column too; of two columns with the same name the
// later one stays; rows come in the server's order.
TEST(DatabaseTest, NullAndDuplicateColumns) {
  Admin admin;
  admin.Exec(
      "USE moxtest; DROP TABLE IF EXISTS dbt_nulls;"
      "CREATE TABLE dbt_nulls (ID INT PRIMARY KEY, ServerName VARCHAR(32) NULL, n INT NULL);"
      "INSERT INTO dbt_nulls VALUES (1, NULL, NULL), (2, 'game-2', 7)");
  DatabasePtr h = OpenFixture();
  auto rows = h->Select(
      "SELECT ID, ServerName, n, 'first' AS dup, 'second' AS dup FROM dbt_nulls ORDER BY ID");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  const OneRow& r1 = (*rows)[0];
  EXPECT_EQ(r1.GetInt("ID"), 1);
  EXPECT_EQ(r1.Get("ServerName"), "");
  EXPECT_TRUE(r1.columns.contains("ServerName"));
  EXPECT_EQ(r1.GetInt("n"), 0);
  EXPECT_EQ(r1.Get("dup"), "second");
  EXPECT_EQ(r1.columns.size(), 4u);
  EXPECT_EQ(r1.Get("nope"), "");
  EXPECT_EQ(r1.GetInt("nope"), 0);
  EXPECT_EQ((*rows)[1].Get("ServerName"), "game-2");
  EXPECT_EQ((*rows)[1].GetInt("n"), 7);

  auto none = h->Select("SELECT ID FROM dbt_nulls WHERE ID > 100");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Binary bytes, NUL and invalid UTF-8 go in as bound arguments and come back byte for byte;
// a text argument cannot change the statement.
TEST(DatabaseTest, OddBytesRoundTrip) {
  Admin admin;
  admin.Exec(
      "USE moxtest; DROP TABLE IF EXISTS dbt_bytes;"
      "CREATE TABLE dbt_bytes (id INT PRIMARY KEY, b VARBINARY(300), s VARCHAR(64));"
      "INSERT INTO dbt_bytes VALUES (1, X'00FF80FE27225C0A1A', 'seeded')");
  DatabasePtr h = OpenFixture();
  const std::string seeded("\x00\xFF\x80\xFE\x27\x22\x5C\x0A\x1A", 9);
  auto rows = h->Select("SELECT b FROM dbt_bytes WHERE id = 1");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Get("b"), seeded);

  std::string odd;
  for (int i = 0; i < 256; ++i) odd.push_back(static_cast<char>(i));
  auto ins = h->Exec("INSERT INTO dbt_bytes (id, b, s) VALUES (?, ?, ?)", 2, odd, "x' OR '1'='1");
  ASSERT_TRUE(ins.has_value()) << ins.error().Text();
  EXPECT_EQ(ins->RowsAffected, 1);
  rows = h->Select("SELECT b, s, HEX(b) AS h FROM dbt_bytes WHERE id = ?", 2);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Get("b"), odd);
  EXPECT_EQ((*rows)[0].Get("s"), "x' OR '1'='1");

  rows = h->Select("SELECT id FROM dbt_bytes WHERE s = ?", "x' OR '1'='1");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].GetInt("id"), 2);
  rows = h->Select("SELECT id FROM dbt_bytes WHERE s = ?", "' OR 1=1 -- ");
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

// Every kind of argument value binds; "?" inside a quoted text stays a character.
TEST(DatabaseTest, ArgumentKinds) {
  DatabasePtr h = OpenFixture();
  auto rows =
      h->Select("SELECT '?' AS q, ? AS i, ? AS u, ? AS b, ? AS d, ? AS s, ? AS z, ? AS big, ? AS f",
                std::int64_t{-5}, std::uint64_t{18446744073709551615ULL}, true, 0.5,
                "\xC3\xA9t\xC3\xA9", nullptr, *BigInt::Parse("1234567890123456789012"), 0.25f);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  const OneRow& r = (*rows)[0];
  EXPECT_EQ(r.Get("q"), "?");
  EXPECT_EQ(r.Get("i"), "-5");
  EXPECT_EQ(r.Get("u"), "18446744073709551615");
  EXPECT_EQ(r.Get("b"), "1");
  EXPECT_EQ(r.Get("d"), "0.5");
  EXPECT_EQ(r.Get("s"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(r.Get("z"), "");
  EXPECT_EQ(r.Get("big"), "1234567890123456789012");
  EXPECT_EQ(r.Get("f"), "0.25");

  auto bad = h->Select("SELECT ?", 1, 2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "sql: expected 1 arguments, got 2");
}

// Exec reports the affected rows and the last insert id; a statement that returns rows leaves
// the connection usable.
TEST(DatabaseTest, ExecResult) {
  Admin admin;
  admin.Exec(
      "USE moxtest; DROP TABLE IF EXISTS dbt_exec;"
      "CREATE TABLE dbt_exec (id INT AUTO_INCREMENT PRIMARY KEY, v INT)");
  DatabasePtr h = OpenFixture();
  h->SetMaxOpenConns(1);
  auto r = h->Exec("INSERT INTO dbt_exec (v) VALUES (?), (?)", 10, 20);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->RowsAffected, 2);
  EXPECT_EQ(r->LastInsertId, 1);
  r = h->Exec("UPDATE dbt_exec SET v = v + 1 WHERE v > ?", 15);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->RowsAffected, 1);
  ASSERT_TRUE(h->Exec("SELECT * FROM dbt_exec").has_value());
  auto rows = h->Select("SELECT SUM(v) AS s FROM dbt_exec");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_EQ((*rows)[0].GetInt("s"), 31);
}

// A procedure call's trailing results are read off, so the connection stays in step and in
// the pool.
TEST(DatabaseTest, ProcedureResultsAreDrained) {
  Admin admin;
  admin.Exec(
      "USE moxtest; DROP PROCEDURE IF EXISTS dbt_proc;"
      "CREATE PROCEDURE dbt_proc() BEGIN SELECT 1 AS a; SELECT 2 AS b; END");
  DatabasePtr h = OpenFixture();
  h->SetMaxOpenConns(1);
  const std::string id = ConnectionId(*h);
  auto rows = h->Select("CALL dbt_proc()");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Get("a"), "1");
  ASSERT_TRUE(h->Exec("CALL dbt_proc()").has_value());
  EXPECT_EQ(ConnectionId(*h), id);
  EXPECT_EQ(h->Stats().BadConnClosed, 0);
}

// A statement the server refuses is its error with number and state; the connection is fine
// and stays in the pool.
TEST(DatabaseTest, ServerErrorKeepsConnection) {
  DatabasePtr h = OpenFixture();
  const std::string id = ConnectionId(*h);
  auto rows = h->Select("SELEC 1");
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(rows.error().Text().starts_with("Error 1064 (42000): ")) << rows.error().Text();
  auto e = h->Exec("INSERT INTO dbt_no_such_table VALUES (1)");
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().Text().starts_with("Error 1146 (42S02): ")) << e.error().Text();
  EXPECT_EQ(ConnectionId(*h), id);
  EXPECT_EQ(h->Stats().BadConnClosed, 0);
}

// A pooled connection killed on the server is dropped and the next statement runs on a new
// one, for queries, writes and Ping alike.
TEST(DatabaseTest, KilledIdleConnectionIsReplaced) {
  Admin admin;
  admin.Exec(
      "USE moxtest; DROP TABLE IF EXISTS dbt_gone;"
      "CREATE TABLE dbt_gone (id INT AUTO_INCREMENT PRIMARY KEY)");
  DatabasePtr h = OpenFixture();
  h->SetMaxIdleConns(1);
  std::string id = ConnectionId(*h);
  ASSERT_FALSE(id.empty());

  admin.Exec("KILL " + id);
  std::string next = ConnectionId(*h);
  EXPECT_FALSE(next.empty());
  EXPECT_NE(next, id);

  admin.Exec("KILL " + next);
  auto w = h->Exec("INSERT INTO dbt_gone VALUES ()");
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  auto count = admin.Query("SELECT COUNT(*) FROM moxtest.dbt_gone");
  EXPECT_EQ(count.at(0).at(0).value_or(""), "1");

  id = ConnectionId(*h);
  admin.Exec("KILL " + id);
  EXPECT_FALSE(h->Ping());
  EXPECT_EQ(h->Stats().BadConnClosed, 3);
  EXPECT_EQ(h->Stats().OpenConnections, 1);
}

// A connection lost while its statement runs is an error (the statement may have run, so it
// is not sent again) and the connection is not pooled.
TEST(DatabaseTest, ConnectionLostDuringStatementIsNotRetried) {
  Admin admin;
  admin.Exec(
      "USE moxtest; DROP TABLE IF EXISTS dbt_lost;"
      "CREATE TABLE dbt_lost (id INT PRIMARY KEY, n INT) ENGINE=InnoDB;"
      "INSERT INTO dbt_lost VALUES (1, 0)");
  Admin locker;
  locker.Exec("USE moxtest; BEGIN; SELECT n FROM dbt_lost WHERE id = 1 FOR UPDATE");

  DatabasePtr h = OpenFixture();
  const std::string id = ConnectionId(*h);
  std::expected<ExecResult, Error> result;
  std::thread t([&] { result = h->Exec("UPDATE dbt_lost SET n = n + 1 WHERE id = 1"); });
  // The update waits for the row lock; then its connection is killed.
  ASSERT_TRUE(Eventually([&] {
    auto rows = admin.Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id +
                            " AND INFO LIKE 'UPDATE dbt_lost%'");
    return rows.at(0).at(0).value_or("0") == "1";
  }));
  admin.Exec("KILL " + id);
  t.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().Text().find("Lost connection"), std::string::npos)
      << result.error().Text();
  locker.Exec("COMMIT");

  auto n = admin.Query("SELECT n FROM moxtest.dbt_lost WHERE id = 1");
  EXPECT_EQ(n.at(0).at(0).value_or(""), "0");
  EXPECT_EQ(h->Stats().OpenConnections, 0);
  EXPECT_EQ(h->Stats().BadConnClosed, 1);
  EXPECT_NE(ConnectionId(*h), id);
}

// With a max open of 3, 20 threads share 3 connections: callers beyond the limit wait, the
// server never sees more than 3, and every statement succeeds.
TEST(DatabaseTest, MaxOpenHonouredUnderConcurrency) {
  Admin admin;
  admin.Exec("CREATE DATABASE IF NOT EXISTS moxtest_pool_open");
  DatabasePtr h = OpenFixture("moxtest_pool_open");
  h->SetMaxOpenConns(3);
  constexpr int kThreads = 20;
  constexpr int kRounds = 5;
  std::mutex mu;
  std::set<std::string> ids;
  std::atomic<int> failures{0};
  std::atomic<int> max_open{0};
  std::atomic<bool> done{false};
  std::atomic<int> server_max{0};
  std::thread watcher([&] {
    while (!done) {
      int n = ServerConnections(admin, "moxtest_pool_open");
      if (n > server_max) server_max = n;
    }
  });
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        auto rows = h->Select("SELECT CONNECTION_ID() AS id, SLEEP(0.01) AS s");
        int open = h->Stats().OpenConnections;
        if (open > max_open) max_open = open;
        if (!rows.has_value() || rows->size() != 1) {
          ++failures;
          continue;
        }
        std::lock_guard lk(mu);
        ids.insert((*rows)[0].Get("id"));
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(ids.size(), 3u);
  EXPECT_LE(max_open, 3);
  EXPECT_LE(server_max, 3);
  EXPECT_GT(h->Stats().WaitCount, 0);
  EXPECT_EQ(h->Stats().InUse, 0);
  EXPECT_LE(h->Stats().Idle, 2);
}

// Connections beyond the max idle are closed when returned; the default keeps 2.
TEST(DatabaseTest, MaxIdleRespected) {
  Admin admin;
  admin.Exec("CREATE DATABASE IF NOT EXISTS moxtest_pool_idle");
  for (int max_idle : {-1, 1, 0}) {
    SCOPED_TRACE(max_idle);
    DatabasePtr h = OpenFixture("moxtest_pool_idle");
    if (max_idle >= 0) h->SetMaxIdleConns(max_idle);
    const int want_idle = max_idle < 0 ? 2 : max_idle;
    // Five statements at once, held on the server by a user lock until all five have begun.
    Admin holder;
    holder.Exec("DO GET_LOCK('dbt_idle_gate', 10)");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 5; ++i) {
      threads.emplace_back([&] {
        auto rows = h->Select(
            "SELECT GET_LOCK('dbt_idle_gate', 30) AS g, RELEASE_LOCK('dbt_idle_gate') AS r");
        if (!rows.has_value() || rows->at(0).Get("g") != "1") ++failures;
      });
    }
    ASSERT_TRUE(Eventually([&] { return h->Stats().InUse == 5; }));
    holder.Exec("DO RELEASE_LOCK('dbt_idle_gate')");
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    DBStats s = h->Stats();
    EXPECT_EQ(s.Idle, want_idle);
    EXPECT_EQ(s.OpenConnections, want_idle);
    EXPECT_EQ(s.MaxIdleClosed, 5 - want_idle);
    EXPECT_TRUE(Eventually([&] {
      return ServerConnections(admin, "moxtest_pool_idle") == want_idle;
    })) << ServerConnections(admin, "moxtest_pool_idle");
  }
}

// Lowering the max open below the idle count closes the extra idle connections.
TEST(DatabaseTest, LoweringLimitsTrimsIdle) {
  DatabasePtr h = OpenFixture();
  h->SetMaxIdleConns(5);
  std::vector<std::thread> threads;
  Admin holder;
  holder.Exec("DO GET_LOCK('dbt_trim_gate', 10)");
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      (void)h->Select("SELECT GET_LOCK('dbt_trim_gate', 30), RELEASE_LOCK('dbt_trim_gate')");
    });
  }
  ASSERT_TRUE(Eventually([&] { return h->Stats().InUse == 4; }));
  holder.Exec("DO RELEASE_LOCK('dbt_trim_gate')");
  for (auto& t : threads) t.join();
  EXPECT_EQ(h->Stats().Idle, 4);
  h->SetMaxOpenConns(2);
  EXPECT_EQ(h->Stats().Idle, 2);
  EXPECT_EQ(h->Stats().OpenConnections, 2);
  h->SetMaxIdleConns(0);
  EXPECT_EQ(h->Stats().OpenConnections, 0);
}

// A connection older than the max lifetime is not used again.
TEST(DatabaseTest, MaxLifetime) {
  DatabasePtr h = OpenFixture();
  h->SetConnMaxLifetime(std::chrono::milliseconds(50));
  const std::string id = ConnectionId(*h);
  // The lifetime is time itself passing; there is no event to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_NE(ConnectionId(*h), id);
  EXPECT_GE(h->Stats().MaxLifetimeClosed, 1);
  h->SetConnMaxLifetime(0);
  const std::string kept = ConnectionId(*h);
  EXPECT_EQ(ConnectionId(*h), kept);
}

// A closed handle refuses work, and a caller waiting for a connection is released with the
// error.
TEST(DatabaseTest, CloseRefusesWork) {
  DatabasePtr h = OpenFixture();
  h->SetMaxOpenConns(1);
  Admin holder;
  holder.Exec("DO GET_LOCK('dbt_close_gate', 10)");
  std::thread busy([&] {
    (void)h->Select("SELECT GET_LOCK('dbt_close_gate', 30), RELEASE_LOCK('dbt_close_gate')");
  });
  ASSERT_TRUE(Eventually([&] { return h->Stats().InUse == 1; }));
  std::expected<Results, Error> waited;
  std::thread waiter([&] { waited = h->Select("SELECT 1"); });
  ASSERT_TRUE(Eventually([&] { return h->Stats().WaitCount == 1; }));
  h->Close();
  waiter.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().Text(), "sql: database is closed");
  holder.Exec("DO RELEASE_LOCK('dbt_close_gate')");
  busy.join();
  EXPECT_EQ(h->Stats().OpenConnections, 0);
  auto rows = h->Select("SELECT 1");
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().Text(), "sql: database is closed");
}

// The builder's statements run on the handle: the SELECT path the name pool uses, and the
// writing kinds with their collected arguments.
TEST(BuilderOnServerTest, AllKindsRun) {
  Admin admin;
  admin.Exec(
      "USE moxtest; DROP TABLE IF EXISTS dbt_servers;"
      "CREATE TABLE dbt_servers (ID INT PRIMARY KEY, ServerName VARCHAR(64), n INT DEFAULT 0);"
      "INSERT INTO dbt_servers (ID, ServerName) VALUES (1, 'game-1'), (2, 'game-2'), (3, 'x-3')");
  DatabasePtr h = OpenFixture();
  auto rows = Select("ID, ServerName")
                  .DB(h)
                  .From("dbt_servers")
                  .Where("ServerName LIKE '" + Quote("game-") + "%'")
                  .Order("ID")
                  .Query();
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].GetInt("ID"), 1);
  EXPECT_EQ((*rows)[1].Get("ServerName"), "game-2");

  rows = Select("ID").DB(h).From("dbt_servers").Where("ID > ?").Limit("1").Query(1);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);

  ASSERT_TRUE(Insert("dbt_servers", {{"ID", 4}, {"ServerName", "it's"}}).DB(h).Exec());
  ASSERT_TRUE(Update("dbt_servers", {{"n", IncVal{-3, ""}}}).DB(h).Where("ID = 4").Exec());
  ASSERT_TRUE(Update("dbt_servers", {{"n", IncVal{5, "ID"}}}).DB(h).Where("ID = 1").Exec());
  ASSERT_TRUE(InsertUpdate("dbt_servers", {{"ID", 2}, {"ServerName", "dup"}},
                           {{"n", IncVal{10, ""}}, {"ServerName", "game-2b"}})
                  .DB(h)
                  .Exec());
  auto r = Delete("dbt_servers").DB(h).Where("ID = 3").Exec();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->RowsAffected, 1);
  EXPECT_FALSE(Delete("dbt_servers").DB(h).Exec().has_value());

  auto all = admin.Query("SELECT ID, ServerName, n FROM moxtest.dbt_servers ORDER BY ID");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0][2].value_or(""), "6");
  EXPECT_EQ(all[1][1].value_or(""), "game-2b");
  EXPECT_EQ(all[1][2].value_or(""), "10");
  EXPECT_EQ(all[2][1].value_or(""), "it's");
  EXPECT_EQ(all[2][2].value_or(""), "-3");
}

// With debug set, Query prints the statement and its arguments to standard error under a date
// and time.
TEST(BuilderOnServerTest, DebugPrintsStatement) {
  DatabasePtr h = OpenFixture();
  testing::internal::CaptureStderr();
  auto rows = Select("? AS a, ? AS b").DB(h).Debug().Query(7, "x");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_EQ((*rows)[0].Get("b"), "x");
  EXPECT_NE(err.find("\n\tSQL prepare statement:\n\t"), std::string::npos) << err;
  EXPECT_NE(err.find("SELECT ? AS a, ? AS b"), std::string::npos) << err;
  EXPECT_NE(err.find("\n\tParams:\n\t"), std::string::npos) << err;
  EXPECT_NE(err.find("[7 x]"), std::string::npos) << err;
  // "YYYY/MM/DD HH:MM:SS " in front.
  ASSERT_GE(err.size(), 20u);
  EXPECT_EQ(err[4], '/');
  EXPECT_EQ(err[13], ':');
}

}  // namespace
}  // namespace db
