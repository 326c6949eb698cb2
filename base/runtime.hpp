#pragma once

// The process's runtime: one event loop (an io_context) per I/O thread, and two worker lanes
// that never share threads:
// - the blocking lane (`Blocking`, `workers` threads) for work that may wait on MySQL or another
//   peer: reloads, RPC methods registered as blocking, name look-ups. Jobs beyond its threads
//   wait in its queue, holding no thread;
// - the short lane (`Short`, `Work`) for work that must run on time: recycles, center message
//   handlers, closes. Nothing that may wait on MySQL goes there, so a frozen database can fill
//   the blocking lane but never delay a recycle or a join.
// A connection, timer or signal set lives on one loop for its whole life, so its state needs no
// lock; a worker never waits on a socket and posts its result back to a loop.
//
// One object owns it: the service's owner in the binary, a fixture in a test. While it lives it
// may be installed as the process's runtime (`Install`), which is what `Get` returns.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/asio.hpp"

namespace base {

class Runtime {
 public:
  struct Options {
    unsigned loops = 0;          // 0: the CPUs in the process's affinity mask, at least 1
    unsigned workers = 0;        // the blocking lane's threads; 0: as many as the loops, at least 2
    unsigned short_workers = 0;  // the short lane's threads; 0: as many as the loops, at least 2
  };

  explicit Runtime(Options options);
  Runtime() : Runtime(Options{}) {}
  ~Runtime();  // Stop
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The installed runtime; without one, a runtime made on first use that lives until exit (for
  // tests and tools that do not make their own). Thread-safe.
  static Runtime& Get();
  // Makes `rt` the one `Get` returns until `Uninstall`; the caller keeps owning it.
  static void Install(Runtime* rt);
  static void Uninstall(Runtime* rt);

  std::size_t Loops() const { return loops_.size(); }
  asio::io_context& Loop(std::size_t i) { return *loops_[i % loops_.size()]; }
  // The loops in turn: where a new connection goes.
  asio::io_context& NextLoop();
  // Loop 0: process-wide timers and signals live here.
  asio::io_context& Io() { return *loops_[0]; }
  asio::io_context::executor_type IoExecutor() { return loops_[0]->get_executor(); }
  // True on a thread that runs one of this runtime's loops.
  bool OnLoop() const;
  // True on a thread that runs a loop of any runtime.
  static bool OnAnyLoop();

  using LaneExecutor = asio::thread_pool::executor_type;

  // The blocking lane: work that may wait on MySQL or another peer.
  asio::thread_pool& Workers() { return workers_; }
  std::size_t WorkerCount() const { return worker_count_; }
  LaneExecutor BlockingExecutor() { return workers_.get_executor(); }
  // Runs fn on the blocking lane. Thread-safe; never blocks.
  template <class Fn>
  void Blocking(Fn&& fn) {
    asio::post(workers_, std::forward<Fn>(fn));
  }

  // The short lane: work that runs for a few steps and must run on time. A strand over this
  // executor (asio::make_strand(rt.Short())) runs its jobs one after another, in order.
  LaneExecutor Short() { return short_.get_executor(); }
  std::size_t ShortCount() const { return short_count_; }
  // Runs fn on the short lane. Thread-safe; never blocks.
  template <class Fn>
  void Work(Fn&& fn) {
    asio::post(short_, std::forward<Fn>(fn));
  }

  // Stops the loops and both lanes and joins every thread. Idempotent; not from a thread of
  // this runtime.
  void Stop();
  // The same, but a lane job still running after `lanes` (one waiting on a frozen database)
  // is left running: false then, and the runtime must outlive the process (the owner ends the
  // process without destroying it).
  bool StopWithin(std::chrono::milliseconds lanes);

  // The CPUs this process may run on (its affinity mask), at least 1.
  static unsigned AvailableCpus();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::size_t worker_count_;
  asio::thread_pool workers_;
  std::size_t short_count_;
  asio::thread_pool short_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
};

// Makes standard output line-buffered, so that its lines appear at once even on a pipe.
void LineBufferStdout();

}  // namespace base
