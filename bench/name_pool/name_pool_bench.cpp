// The per-call cost of GetName+PutName for tables of 1,000, 100,000 and 1,000,000 names, the
// memory that 100,000 pending watches take, and the cost of one scrape of the metrics with 10
// applications of 100,000 names each. Tables are made in memory (no MySQL); the log
// threshold is warn, so the per-call info lines are skipped before they are formatted.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <memory>

#include "app/metrics.hpp"
#include "app/names/name_pool.hpp"
#include "base/runtime.hpp"
#include "xlog/xlog.hpp"

namespace {

base::Runtime& Rt() {
  static base::Runtime rt({.loops = 1, .workers = 2});
  return rt;
}

// `apps` applications "bench", "bench1", ... of `names` names each.
std::shared_ptr<app::NamePool> PoolOf(std::int64_t names, std::chrono::milliseconds timeout,
                                      int apps = 1) {
  app::NamePool::Options o;
  o.recycle_timeout = timeout;
  for (int a = 0; a < apps; ++a) {
    const std::string app = a == 0 ? "bench" : fmt::format("bench{}", a);
    o.apps[app] = app + "-";
  }
  o.source = [names](const std::string&,
                     const std::string& prefix) -> std::expected<app::NameRows, base::Error> {
    // IDs apart for each application: the first digit after "bench" picks the range.
    const std::int64_t base = prefix == "bench-" ? 0 : std::stoll(prefix.substr(5)) * names;
    app::NameRows rows(static_cast<std::size_t>(names));
    for (std::int64_t i = 0; i < names; ++i) {
      auto& row = rows[static_cast<std::size_t>(i)];
      row.ID = base + i + 1;
      row.ServerName = fmt::format("{}{:07}", prefix, i + 1);
    }
    return rows;
  };
  auto pool = app::NamePool::Create(Rt(), std::move(o));
  (void)pool->InitNames();
  return pool;
}

// One GetName and the PutName of the name it gave; args: table size, recycle timeout in
// seconds. Every GetName starts a watch. With a 1 s timeout the watches expire while the loop
// runs and their recycles (which find the assignment superseded) compete for the locks on the
// workers; with 3600 s they all stay pending. The count of calls is fixed so that memory stays
// bounded.
void BM_GetPutName(benchmark::State& state) {
  xlog::SetLevel(xlog::WarnLevel);
  auto pool = PoolOf(state.range(0), std::chrono::seconds(state.range(1)));
  const app::CallContext ctx;
  const app::NameArg arg{"bench", ""};
  app::NameArg reply;
  app::NameArg none;
  for (auto _ : state) {
    if (pool->GetName(ctx, arg, reply)) {
      state.SkipWithError("GetName failed");
      break;
    }
    pool->PutName(ctx, reply, none);
  }
  state.SetItemsProcessed(state.iterations());
  pool->Close();
}
BENCHMARK(BM_GetPutName)
    ->ArgsProduct({{1'000, 100'000, 1'000'000}, {1, 3600}})
    ->Iterations(1'000'000)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kNanosecond);

// Heap bytes per pending watch: 100,000 GetName calls whose watches all stay pending, measured
// with mallinfo2 before and after (the entries themselves exist before).
void BM_PendingWatchMemory(benchmark::State& state) {
  xlog::SetLevel(xlog::WarnLevel);
  constexpr std::int64_t kWatches = 100'000;
  double perWatch = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pool = PoolOf(kWatches, std::chrono::hours(1));
    malloc_trim(0);
    const std::size_t before = mallinfo2().uordblks;
    state.ResumeTiming();
    app::NameArg reply;
    for (std::int64_t i = 0; i < kWatches; ++i) {
      if (pool->GetName({}, {"bench", ""}, reply)) {
        state.SkipWithError("GetName failed");
        return;
      }
    }
    state.PauseTiming();
    const std::size_t after = mallinfo2().uordblks;
    perWatch = static_cast<double>(after - before) / static_cast<double>(kWatches);
    if (pool->WatchCount() != static_cast<std::size_t>(kWatches)) {
      state.SkipWithError("watches ended early");
    }
    pool->Close();
    pool.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_watch"] = perWatch;
}
BENCHMARK(BM_PendingWatchMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

// One scrape of the metrics (every counter and histogram, and the census of the pool) with 10
// applications of 100,000 names each, a fifth of them handed out (their watches pending) and a
// tenth of those joined.
void BM_Scrape(benchmark::State& state) {
  xlog::SetLevel(xlog::WarnLevel);
  constexpr int kApps = 10;
  constexpr std::int64_t kNames = 100'000;
  auto pool = PoolOf(kNames, std::chrono::hours(1), kApps);
  std::vector<std::string> apps;
  pool->Census([&](const app::AppCensus& c) { apps.push_back(c.App); });
  auto metrics = std::make_shared<app::Metrics>(apps);
  metrics->SetSources(app::Metrics::Sources{
      .census = [&](const std::function<void(const app::AppCensus&)>& v) { pool->Census(v); },
      .center =
          [] {
            return std::optional<mox::LinkStatus>(mox::LinkStatus{true, true});
          },
      .nacos = {},
  });
  app::NameArg reply;
  for (const std::string& a : apps) {
    for (std::int64_t i = 0; i < kNames / 5; ++i) {
      if (pool->GetName({}, {a, ""}, reply)) {
        state.SkipWithError("GetName failed");
        return;
      }
      metrics->GetName(app::Metrics::GetOutcome::kHandedOut);
    }
  }
  for (std::uint32_t id = 1; id <= kNames / 50; ++id) {
    (void)pool->OnJoin(id);
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = metrics->Scrape();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  pool->Close();
}
BENCHMARK(BM_Scrape)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

// What the metrics add to one GetName over RPC, alone: the call timer's two clock reads and its
// histogram, and the outcome's counter.
void BM_MetricsPerGetName(benchmark::State& state) {
  app::Metrics metrics({"bench"});
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    metrics.GetName(app::Metrics::GetOutcome::kHandedOut);
    metrics.Called("GetName", std::chrono::steady_clock::now() - start);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsPerGetName)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
