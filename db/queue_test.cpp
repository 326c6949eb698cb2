#include "db/queue.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "mysql_fixture.hpp"

namespace db {
namespace {

// Items run in the order they were added, a failing one does not stop the ones after it.
TEST(StatementQueueTest, RunsItemsInOrder) {
  mox_test::Admin admin;
  admin.Exec(
      "USE moxtest; DROP TABLE IF EXISTS dbt_queue;"
      "CREATE TABLE dbt_queue (seq INT AUTO_INCREMENT PRIMARY KEY, v INT)");
  auto h = Database::Open("mysql", mox_test::Mysql().Dsn());
  ASSERT_TRUE(h.has_value());
  Start();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Enqueue({*h, "INSERT INTO dbt_queue (v) VALUES (?)", {i}}));
    if (i == 10) {
      ASSERT_TRUE(Enqueue({*h, "INSERT INTO dbt_no_such_queue VALUES (1)", {}}));
    }
  }
  Queue().Drain();
  auto rows = admin.Query("SELECT v FROM moxtest.dbt_queue ORDER BY seq");
  ASSERT_EQ(rows.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rows[i][0].value_or(""), std::to_string(i));
}

// An idle queue stops at once: its worker sleeps on the condition, not in a poll; after Stop
// nothing more is accepted.
TEST(StatementQueueTest, StopsPromptlyAndRefusesAfterwards) {
  auto q = std::make_unique<StatementQueue>();
  q->Start();
  auto t0 = std::chrono::steady_clock::now();
  q->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_FALSE(q->Enqueue({nullptr, "SELECT 1", {}}));
  q.reset();
}

// The process exits cleanly with the worker running and an item waiting: the worker is joined
// at exit.
TEST(StatementQueueDeathTest, ProcessExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto h = Database::Open("mysql", mox_test::Mysql().Dsn());
        Start();
        Enqueue({*h, "DO SLEEP(0.05)", {}});
        Enqueue({*h, "DO SLEEP(0.05)", {}});
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace db
