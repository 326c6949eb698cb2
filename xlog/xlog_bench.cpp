// The cost of one info record as the caller pays it, with standard error on a file of the
// local disk: Google Benchmark's time and CPU per record on the logging threads, and
// "proc_cpu_ns" (CPU of the whole process per record: the writer thread and the kernel's writes
// included). Arg 0: every record written by its caller; arg 1: through a BatchWriter. Sampling
// is switched off (every record opens a window of its own), so every record is written.
//
// The file builds against the log before the BatchWriter too (arg 1 is then left out), for
// before/after figures.
//
//   xlog_bench [--benchmark_filter=...]   (the log file is a temp file, removed at once)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "xlog/test_clock.hpp"
#include "xlog/xlog.hpp"

#if __has_include("xlog/output.hpp")
#define XLOG_BENCH_BATCH 1
#endif

namespace {

std::atomic<std::int64_t> tick_ns{0};
std::chrono::steady_clock::time_point NewWindowEachTime() {
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(tick_ns.fetch_add(2'000'000'000, std::memory_order_relaxed)));
}

double ProcessCpuNs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec)) *
         1e3;
}

#ifdef XLOG_BENCH_BATCH
std::unique_ptr<xlog::BatchWriter> writer;
#endif

void Setup(const benchmark::State& state) {
  // Each run starts on an empty file (O_APPEND: writes follow the truncation).
  if (ftruncate(STDERR_FILENO, 0) != 0) {
    std::perror("ftruncate");
  }
#ifdef XLOG_BENCH_BATCH
  if (state.range(0) == 1) {
    writer = std::make_unique<xlog::BatchWriter>();
  }
#else
  (void)state;
#endif
}

void Teardown(const benchmark::State&) {
#ifdef XLOG_BENCH_BATCH
  writer.reset();
#endif
}

template <class Log>
void Run(benchmark::State& state, Log log) {
  const double cpu_before = state.thread_index() == 0 ? ProcessCpuNs() : 0;
  std::int64_t i = state.thread_index() * 100'000'000;
  for (auto _ : state) {
    log(++i);
  }
  if (state.thread_index() == 0) {
#ifdef XLOG_BENCH_BATCH
    xlog::Flush();
#endif
    state.counters["proc_cpu_ns"] = benchmark::Counter(
        (ProcessCpuNs() - cpu_before) /
        static_cast<double>(state.iterations() * static_cast<std::int64_t>(state.threads())));
  }
}

// The line a GetName logs: "bench get name: bench-0001234".
void BM_GetNameRecord(benchmark::State& state) {
  const std::string app = "bench";
  Run(state, [&](std::int64_t i) { xlog::Infof("{} get name: bench-{:07}", app, i); });
}

// A longer message with a quote, a tab and non-ASCII text, which the escaper must touch.
void BM_LongRecord(benchmark::State& state) {
  const std::string text =
      "a \"peer\" said\tsomething long enough to matter: caf\xc3\xa9 \xe2\x82\xac " +
      std::string(200, 'x');
  Run(state, [&](std::int64_t i) { xlog::Infof("{} call {} from {}", i, text, "10.0.0.1:4000"); });
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgName("batch")->Arg(0);
#ifdef XLOG_BENCH_BATCH
  b->Arg(1);
#endif
  b->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->Setup(Setup)->Teardown(Teardown);
}

BENCHMARK(BM_GetNameRecord)->Apply(Args);
BENCHMARK(BM_LongRecord)->Apply(Args);

}  // namespace

int main(int argc, char** argv) {
  char path[] = "/tmp/xlog_bench.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  unlink(path);
  fcntl(fd, F_SETFL, O_APPEND);
  // The benchmark's own report goes to standard output; the log to the file.
  dup2(fd, STDERR_FILENO);
  close(fd);
  xlog::internal::SetTickClockForTest(NewWindowEachTime);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
