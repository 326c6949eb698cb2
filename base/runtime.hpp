#pragma once

// The process-wide runtime: an io_context driven by a few I/O threads (sockets, timers,
// signals) and a worker pool for work that may block (RPC method calls, center message
// handlers, MySQL queries, reloads).

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

class Runtime {
 public:
  struct Options {
    unsigned io_threads = 0;      // 0: one per core, at least 2
    unsigned worker_threads = 0;  // 0: four per core, at least 8
  };

  explicit Runtime(Options options);
  Runtime() : Runtime(Options{}) {}
  ~Runtime();  // stops the io_context and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, made on first use and stopped at exit. Thread-safe.
  static Runtime& Get();

  asio::io_context& Io() { return io_; }
  asio::io_context::executor_type IoExecutor() { return io_.get_executor(); }
  asio::thread_pool& Workers() { return workers_; }

  // Runs fn on the worker pool. Thread-safe; never blocks.
  template <class Fn>
  void Work(Fn&& fn) {
    asio::post(workers_, std::forward<Fn>(fn));
  }

  // Stops the I/O threads and the workers and joins them. Idempotent and thread-safe, but not
  // to be called from a thread of this runtime.
  void Stop();

 private:
  void StopOnce();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool workers_;
  std::vector<std::thread> io_threads_;
  std::once_flag stopped_;
};

// Makes standard output line-buffered, so that its lines appear at once even on a pipe.
// Runs at start-up from a static initialiser of this module; calling it again is harmless.
void LineBufferStdout();

}  // namespace base
