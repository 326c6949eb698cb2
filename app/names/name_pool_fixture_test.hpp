#pragma once

// Test support for the name pool and the HTTP administration tests: a capture of the process log
// that can be read while it goes on, and a fixture with a table of its own in the throwaway
// MariaDB. One thread drives a fixture.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/names/name_pool.hpp"
#include "config/config.hpp"
#include "mysql_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace app {

inline bool operator==(const NameState& a, const NameState& b) {
  return a.ID == b.ID && a.Name == b.Name && a.Used == b.Used;
}
inline void PrintTo(const NameState& s, std::ostream* os) {
  *os << "{" << s.ID << ", " << s.Name << (s.Used ? ", used}" : ", free}");
}

namespace test_support {

using Row = NameState;

// Captures the process log while alive (the shared test support's capture).
using Logs = moxtest::LogCapture;

// Holds the only short-lane worker of a runtime until released, so that recycles queue up
// behind it.
class WorkerBlock {
 public:
  explicit WorkerBlock(base::Runtime& rt) {
    auto released = release_.get_future().share();
    rt.Work([released] { released.wait(); });
  }
  ~WorkerBlock() { Release(); }
  WorkerBlock(const WorkerBlock&) = delete;
  WorkerBlock& operator=(const WorkerBlock&) = delete;
  void Release() {
    if (!done_) {
      done_ = true;
      release_.set_value();
    }
  }

 private:
  std::promise<void> release_;
  bool done_ = false;
};

// A pool over a server table of the test's own in the throwaway MariaDB, on a runtime of the
// test's own with one loop and one worker.
class NamePoolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static db::DatabasePtr shared;  // one handle for every test of the process
    if (!shared) {
      auto handle = db::Database::Open("mysql", mox_test::Mysql().Dsn());
      ASSERT_TRUE(handle.has_value()) << handle.error().Text();
      shared = *handle;
    }
    database = shared;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    table = "np_";
    for (char c : std::string(info->test_suite_name()) + "_" + info->name()) {
      table +=
          std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    }
    admin.emplace();
    admin->Exec("USE " + mox_test::Mysql().database + "; DROP TABLE IF EXISTS " + table +
                "; CREATE TABLE " + table + " (ID VARCHAR(32), ServerName VARCHAR(64))");
    pool = NewPool();
  }

  void TearDown() override {
    for (auto& p : pools_) {
      p->Close();
    }
  }

  // A new pool with the options of the last Configure; rows from `source` when given, else
  // from the test's table through the database's name source.
  std::shared_ptr<NamePool> NewPool(NameSource source = {}) {
    NamePool::Options o = options_;
    o.source = source ? std::move(source) : DatabaseNameSource(database, table);
    auto p = NamePool::Create(*rt, std::move(o));
    pools_.push_back(p);
    return p;
  }

  static std::string Literal(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'' || c == '\\') {
        out += c;
      }
      out += c;
    }
    return out + "'";
  }

  // Appends rows (ID, ServerName) in this order.
  void Seed(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string sql = "INSERT INTO " + table + " VALUES ";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      sql += (i ? ", (" : "(") + Literal(rows[i].first) + ", " + Literal(rows[i].second) + ")";
    }
    admin->Exec(sql);
  }

  // Publishes a configuration and makes `pool` a new pool with these settings.
  void Configure(const std::map<std::string, std::string>& apps, std::int64_t recycleTimeout,
                 std::string httpPort = "") {
    config::Config c;
    c.ServerTableName = table;
    c.Apps = apps;
    c.RecycleTimeout = recycleTimeout;
    c.HTTPPort = std::move(httpPort);
    config::Publish(std::make_shared<const config::Config>(c));
    ConfigureTimeout(apps, std::chrono::seconds(recycleTimeout));
  }
  void ConfigureTimeout(const std::map<std::string, std::string>& apps,
                        std::chrono::milliseconds recycleTimeout) {
    options_.apps = apps;
    options_.recycle_timeout = recycleTimeout;
    pool = NewPool();
  }

  // The name GetName hands out, or nullopt on an error.
  std::optional<std::string> Get(const std::string& app) {
    NameArg reply;
    if (pool->GetName({}, {app, ""}, reply)) {
      return std::nullopt;
    }
    return reply.Name;
  }

  std::vector<NameState> Table(const std::string& app) { return pool->Names(app); }

  // Waits (bounded) until the watch timer has taken every watch off the queue.
  static bool WaitExpired(NamePool& p) {
    for (int i = 0; i < 2000 && p.PendingWatches() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return p.PendingWatches() == 0;
  }

  std::unique_ptr<base::Runtime> rt = std::make_unique<base::Runtime>(
      base::Runtime::Options{.loops = 1, .workers = 1, .short_workers = 1});
  std::string table;
  db::DatabasePtr database;  // on the throwaway MariaDB
  std::optional<mox_test::Admin> admin;
  std::shared_ptr<NamePool> pool;

 private:
  NamePool::Options options_;
  std::vector<std::shared_ptr<NamePool>> pools_;
};

}  // namespace test_support
}  // namespace app
