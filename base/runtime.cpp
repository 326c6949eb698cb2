#include "base/runtime.hpp"

#include <algorithm>
#include <cstdio>

namespace base {

namespace {

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

unsigned IoThreads(const Runtime::Options& o) {
  return o.io_threads != 0 ? o.io_threads : std::max(2u, Cores());
}

unsigned WorkerThreads(const Runtime::Options& o) {
  return o.worker_threads != 0 ? o.worker_threads : std::max(8u, 4 * Cores());
}

[[maybe_unused]] const bool kLineBuffered = [] {
  LineBufferStdout();
  return true;
}();

}  // namespace

Runtime::Runtime(Options options)
    : guard_(asio::make_work_guard(io_)), workers_(WorkerThreads(options)) {
  const unsigned n = IoThreads(options);
  io_threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    io_threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { Stop(); }

Runtime& Runtime::Get() {
  static Runtime runtime;
  return runtime;
}

void Runtime::Stop() {
  std::call_once(stopped_, [this] { StopOnce(); });
}

void Runtime::StopOnce() {
  guard_.reset();
  io_.stop();
  for (auto& t : io_threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  workers_.stop();
  workers_.join();
}

void LineBufferStdout() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

}  // namespace base
