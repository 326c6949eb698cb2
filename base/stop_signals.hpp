#pragma once

// The process's stopping signals, SIGHUP, SIGINT, SIGQUIT and SIGTERM, caught on one event loop
// from the moment a `StopSignals` is made until it stops: while it lives they no longer end the
// process. Each arrival goes to the oldest watcher still waiting (each watcher gets one signal),
// or is dropped when none waits. The process's owner makes one and hands it to whatever reacts
// to signals (its own stop reason, the graceful filter of a library caller).
//
// Thread contract: `Watch` and `Stop` from any thread; a watcher runs on the signal set's loop
// and must not block. No watcher runs once `Stop` has returned.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/asio.hpp"

namespace base {

class StopSignals : public std::enable_shared_from_this<StopSignals> {
 public:
  using Watcher = std::function<void(int signo)>;

  // Catches the four signals on `loop` at once.
  static std::shared_ptr<StopSignals> Make(asio::io_context& loop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // `w` gets the next signal that no older watcher takes, once.
  void Watch(Watcher w);
  // Drops the watchers and stops catching (the signals keep their default effect again).
  void Stop();

 private:
  explicit StopSignals(asio::io_context& loop);
  void Arm();

  asio::signal_set set_;
  // Held while a watcher runs, so that Stop cannot return during it; a watcher may Watch again.
  std::recursive_mutex mu_;
  std::deque<Watcher> waiting_;
  bool stopped_ = false;
};

}  // namespace base
