// How long loading the pool from MySQL takes with many applications: a table of `--rows` server
// rows (ID, ServerName; the name service's columns) whose names carry 200 prefixes in turn, and
// pools of the first N of those applications, each loaded once (the start) and reloaded
// `--reloads` times, as the service's database name source does it. With `--index 1` the table
// gets an index on ServerName (each LIKE prefix then reads a range), with 0 it has none (each
// query scans the table). `--parallel` is the pool's `parallel_queries` (1: one query after the
// other); the database pool may open as many connections.
//
//   name_pool_db_bench --dsn DSN [--rows R] [--apps 10,50,200] [--index 0|1] [--parallel P]
//                      [--reloads K]
//
// The table `bench_names` is made (or remade, when its row count differs) in the DSN's database.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/names/name_pool.hpp"
#include "base/runtime.hpp"
#include "db/database.hpp"
#include "xlog/xlog.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPrefixes = 200;
constexpr const char* kTable = "bench_names";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Must(const std::expected<db::ExecResult, base::Error>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Text().c_str());
    return false;
  }
  return true;
}

// Makes the table with `rows` rows unless it has them already; sets its index as asked.
bool Prepare(db::Database& d, long rows, bool index) {
  auto count = d.Select(fmt::format("SELECT COUNT(*) AS n FROM {}", kTable));
  if (!count || count->empty() || std::atol(count->front().Get("n").c_str()) != rows) {
    if (!Must(d.Exec(fmt::format("DROP TABLE IF EXISTS {}", kTable)), "drop") ||
        !Must(d.Exec(fmt::format("CREATE TABLE {} (ID VARCHAR(32), ServerName VARCHAR(64)) "
                                 "ENGINE=InnoDB",
                                 kTable)),
              "create")) {
      return false;
    }
    constexpr long kBatch = 10000;
    for (long from = 0; from < rows; from += kBatch) {
      std::string sql = fmt::format("INSERT INTO {} VALUES ", kTable);
      for (long r = from; r < std::min(rows, from + kBatch); ++r) {
        sql += fmt::format("{}('{}', 'g{:03}-{:07}')", r == from ? "" : ",", r + 1, r % kPrefixes,
                           r + 1);
      }
      if (!Must(d.Exec(sql), "insert")) {
        return false;
      }
    }
  }
  auto indexes = d.Select(fmt::format("SHOW INDEX FROM {} WHERE Key_name = 'by_name'", kTable));
  const bool has = indexes && !indexes->empty();
  if (index && !has) {
    return Must(d.Exec(fmt::format("ALTER TABLE {} ADD INDEX by_name (ServerName)", kTable)),
                "add index");
  }
  if (!index && has) {
    return Must(d.Exec(fmt::format("ALTER TABLE {} DROP INDEX by_name", kTable)), "drop index");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dsn;
  long rows = 1'000'000;
  std::vector<int> appCounts = {10, 50, 200};
  bool index = false;
  int parallel = 8;
  int reloads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--dsn") {
      dsn = v;
    } else if (k == "--rows") {
      rows = std::atol(v.c_str());
    } else if (k == "--apps") {
      appCounts.clear();
      std::stringstream in(v);
      for (std::string n; std::getline(in, n, ',');) {
        appCounts.push_back(std::clamp(std::atoi(n.c_str()), 1, kPrefixes));
      }
    } else if (k == "--index") {
      index = v == "1";
    } else if (k == "--parallel") {
      parallel = std::atoi(v.c_str());
    } else if (k == "--reloads") {
      reloads = std::atoi(v.c_str());
    } else {
      dsn.clear();
      break;
    }
  }
  if (dsn.empty() || rows <= 0) {
    std::fprintf(stderr,
                 "usage: name_pool_db_bench --dsn DSN [--rows R] [--apps 10,50,200] "
                 "[--index 0|1] [--parallel P] [--reloads K]\n");
    return 2;
  }
  xlog::SetLevel(xlog::WarnLevel);
  auto opened = db::Database::Open("mysql", dsn);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().Text().c_str());
    return 1;
  }
  db::DatabasePtr d = *opened;
  if (parallel > 0) {
    d->SetMaxOpenConns(parallel);
    d->SetMaxIdleConns(parallel);
  }
  if (!Prepare(*d, rows, index)) {
    return 1;
  }
  base::Runtime rt({.loops = 1, .workers = 2});
  for (const int apps : appCounts) {
    app::NamePool::Options o;
    o.recycle_timeout = std::chrono::hours(1);
    for (int a = 0; a < apps; ++a) {
      o.apps[fmt::format("app{:03}", a)] = fmt::format("g{:03}-", a);
    }
    o.source = app::DatabaseNameSource(d, kTable);
    o.parallel_queries = parallel;
    auto pool = app::NamePool::Create(rt, std::move(o));
    const auto start = Clock::now();
    if (base::Error err = pool->InitNames()) {
      std::fprintf(stderr, "load: %s\n", err.Text().c_str());
      return 1;
    }
    const double startMs = Ms(Clock::now() - start);
    std::vector<double> reloadMs;
    for (int r = 0; r < reloads; ++r) {
      const auto t = Clock::now();
      if (base::Error err = pool->InitNames()) {
        std::fprintf(stderr, "reload: %s\n", err.Text().c_str());
        return 1;
      }
      reloadMs.push_back(Ms(Clock::now() - t));
    }
    std::sort(reloadMs.begin(), reloadMs.end());
    std::printf(
        "rows=%ld index=%d parallel=%d apps=%d names_per_app=%zu load_ms=%.0f "
        "reload_median_ms=%.0f\n",
        rows, index ? 1 : 0, parallel, apps, pool->Names("app000").size(), startMs,
        reloadMs.empty() ? 0.0 : reloadMs[reloadMs.size() / 2]);
    std::fflush(stdout);
    pool->Close();
  }
  return 0;
}
