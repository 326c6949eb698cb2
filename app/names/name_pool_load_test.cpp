// Loads with the applications' queries side by side: the same tables and the same log records
// in the same order as one query after the other, also when a query fails part-way (the
// applications before it get their new tables, it and those after keep their old ones).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/names/name_pool.hpp"
#include "app/names/name_pool_fixture_test.hpp"
#include "base/runtime.hpp"
#include "xlog/test_clock.hpp"

namespace {

using ::testing::ElementsAreArray;

constexpr int kApps = 10;
constexpr int kFailing = 5;

// Rows of application i in load `version`: version 2 has other IDs and names, so a table that
// took it shows. One application repeats a name (a warn record), one has an empty prefix (an
// error record, never queried).
struct Store {
  std::atomic<int> version{1};
  std::atomic<bool> fail{false};
  int width = 1;
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  int maxInFlight = 0;
  int started = 0;

  std::expected<app::NameRows, base::Error> Rows(const std::string&, const std::string& prefix) {
    const int i = std::stoi(prefix.substr(1));
    {
      std::unique_lock lock(mu);
      ++inFlight;
      ++started;
      maxInFlight = std::max(maxInFlight, inFlight);
      cv.notify_all();
      // The first two queries wait for each other when two may run at once: the load must run
      // them side by side to get on (bounded, so a load that does not fails the checks below).
      if (width > 1 && started <= 2) {
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return started >= 2; });
      }
    }
    std::expected<app::NameRows, base::Error> out{app::NameRows()};
    if (fail && i == kFailing) {
      out = std::unexpected(base::Error("boom"));
    } else {
      const int v = version;
      for (int k = 1; k <= 3; ++k) {
        const int id = v * 1000 + i * 10 + k;
        out->push_back(app::NameRow{id, fmt::format("{}{}-{}", prefix, v, i == 3 ? 1 : k)});
      }
    }
    std::lock_guard lock(mu);
    --inFlight;
    return out;
  }
};

std::map<std::string, std::string> Apps() {
  std::map<std::string, std::string> apps;
  for (int i = 0; i < kApps; ++i) {
    apps[fmt::format("app{}", i)] = i == 7 ? "" : fmt::format("p{}-", i);
  }
  return apps;
}

struct Outcome {
  std::vector<std::pair<std::string, std::string>> records;  // level, message
  std::vector<std::vector<app::NameState>> tables;
  std::string failure;
  int maxInFlight = 0;
};

// Every record in a sampling window of its own, so that repeated runs in one process (which log
// the same lines hundreds of times a second) compare whole logs: while one is alive, the
// sampler's clock steps a second ahead at every record. It stays ahead by what it stepped once
// the guard is gone (it never goes back, which would stretch the window open then).
struct UnsampledLog {
  UnsampledLog() {
    stepping = true;
    xlog::internal::SetTickClockForTest(&Tick);
  }
  ~UnsampledLog() { stepping = false; }
  static std::chrono::steady_clock::time_point Tick() {
    const auto ahead = stepping ? ++seconds : seconds.load();
    return std::chrono::steady_clock::now() + std::chrono::seconds(ahead);
  }
  static inline std::atomic<bool> stepping{false};
  static inline std::atomic<std::int64_t> seconds{0};
};

// A first load, then a reload whose query of app5 fails.
Outcome LoadTwice(int width) {
  const UnsampledLog unsampled;
  base::Runtime rt({.loops = 1, .workers = 2});
  Store store;
  store.width = width;
  app::NamePool::Options o;
  o.recycle_timeout = std::chrono::hours(1);
  o.apps = Apps();
  o.parallel_queries = width;
  o.source = [&store](const std::string& app, const std::string& prefix) {
    return store.Rows(app, prefix);
  };
  auto pool = app::NamePool::Create(rt, std::move(o));
  Outcome out;
  moxtest::LogCapture logs;
  EXPECT_FALSE(pool->InitNames());
  store.version = 2;
  store.fail = true;
  out.failure = pool->InitNames().Text();
  for (const auto& line : logs.Lines()) {
    out.records.emplace_back(line.level, line.msg);
  }
  for (int i = 0; i < kApps; ++i) {
    out.tables.push_back(pool->Names(fmt::format("app{}", i)));
  }
  out.maxInFlight = store.maxInFlight;
  pool->Close();
  return out;
}

TEST(NamePoolLoadTest, SideBySideQueriesLoadAsOneAfterTheOther) {
  const Outcome serial = LoadTwice(1);
  EXPECT_EQ(serial.maxInFlight, 1);
  EXPECT_EQ(serial.failure, "failed to query app5 (p5-) names: boom");
  // Before the failing application: the reload's rows; from it on: the first load's.
  for (int i = 0; i < kApps; ++i) {
    SCOPED_TRACE(i);
    if (i == 7) {
      EXPECT_TRUE(serial.tables[i].empty());
      continue;
    }
    ASSERT_EQ(serial.tables[i].size(), 3u);
    EXPECT_EQ(serial.tables[i][0].ID,
              static_cast<std::uint32_t>((i < kFailing ? 2 : 1) * 1000 + i * 10 + 1));
  }
  for (const int width : {2, 4, 16}) {
    SCOPED_TRACE(width);
    const Outcome side = LoadTwice(width);
    EXPECT_GE(side.maxInFlight, 2);
    EXPECT_LE(side.maxInFlight, width);
    EXPECT_EQ(side.failure, serial.failure);
    EXPECT_THAT(side.records, ElementsAreArray(serial.records));
    EXPECT_EQ(side.tables, serial.tables);
  }
}

}  // namespace

// A source that throws fails a side-by-side load at its application, as a failed query does,
// instead of ending the process from a query thread.
TEST(NamePoolLoadTest, SourceThatThrowsFailsTheLoad) {
  base::Runtime rt({.loops = 1, .workers = 2});
  app::NamePool::Options o;
  o.recycle_timeout = std::chrono::hours(1);
  o.apps = {{"a", "a-"}, {"b", "b-"}, {"c", "c-"}};
  o.parallel_queries = 4;
  o.source = [](const std::string& app,
                const std::string& prefix) -> std::expected<app::NameRows, base::Error> {
    if (app == "b") {
      throw std::runtime_error("no memory left");
    }
    app::NameRows rows;
    rows.push_back(app::NameRow{1, prefix + "1"});
    return rows;
  };
  auto pool = app::NamePool::Create(rt, std::move(o));
  const base::Error err = pool->InitNames();
  EXPECT_EQ(err.Text(), "failed to query b (b-) names: no memory left");
  EXPECT_EQ(pool->Names("a").size(), 1u);
  EXPECT_TRUE(pool->Names("c").empty());
}
