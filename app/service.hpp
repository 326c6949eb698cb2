#pragma once

// The process's owner: made by `main`, it owns the runtime (event loops and workers), the
// process's stopping signals, the database module's worker, the name pool, the center link, the
// HTTP administration and the RPC service. `Run` starts them in the start-up order, pairing
// each start with its stop at once, then waits for one stop reason and stops them in reverse
// order. Nothing else decides when the process ends, except a panic-level record (base::Die).
//
// How each stop reason ends the process:
// - SIGINT, SIGTERM, SIGQUIT (caught once the RPC service starts): the RPC server stops and
//   joins (the calls in flight and their replies get at most 1 s together, the deregistration
//   at most 1.2 s), then the kit's client closes and "shutdown!!!!!" is logged; status 0; a
//   lane job still waiting on its peer is left behind (LeftWorkBehind). A close that fails is a
//   panic-level record (status 2).
// - SIGHUP: status 0 at once; the endpoint is neither closed nor deregistered.
// - the center link's end after its registration: the RPC server stops and joins; status 0.
// - a failed start step, the RPC service's start included: its panic-level record, status 2.
//
// Thread contract: `Run` and `Stop` on the main thread (never on a loop or a worker).

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "app/app.hpp"
#include "base/runtime.hpp"
#include "base/stop_signals.hpp"
#include "tessel/server.hpp"

namespace app {

class StatusSources;
class Metrics;

// Why the process ends: the first of a stopping signal, the center link's end and a failed
// start of the RPC service.
class StopReason {
 public:
  struct Reason {
    int signo = 0;        // the signal; 0: the center link ended, or `failure`
    base::Error failure;  // the RPC service could not start (register, listen)
  };

  // The first reason wins: true for it. Thread-safe; never blocks on anything but the lock.
  bool Set(Reason r);
  std::optional<Reason> Get() const;
  // Blocks until a reason is set.
  Reason Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Reason> reason_;
};

class Service {
 public:
  struct Options {
    base::Runtime::Options runtime;
  };

  explicit Service(Options options);
  Service() : Service(Options{}) {}
  ~Service();  // Stop
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The start-up sequence, serving until a stop reason, and the stop in reverse order; the
  // exit status. A failed step is a panic-level record, which ends the process with status 2.
  int Run();
  // Stops the runtime once Run has stopped everything else. Idempotent.
  void Stop();
  // True when Stop left a job of the worker lanes running (it waits on a peer that does not
  // answer): the caller ends the process at once, without destructors.
  bool LeftWorkBehind() const { return left_behind_; }

  base::Runtime& Runtime() { return *runtime_; }

 private:
  // Ends serving for `r` unless a reason came first; an RPC server that is starting stops
  // there (a registration waiting for Nacos ends after its attempt).
  void End(StopReason::Reason r);
  void OnSignal(int signo);
  // The database worker and the name pool, and their stop.
  void StartNames();
  void StopNames();

  std::unique_ptr<base::Runtime> runtime_;
  std::shared_ptr<Metrics> metrics_;       // fed by the parts below, scraped by "/metrics"
  Names names_;                            // the database handle and the name pool
  std::shared_ptr<StatusSources> status_;  // what /status and /readyz read; set before the link
  std::shared_ptr<base::StopSignals> signals_;
  StopReason stop_;
  bool left_behind_ = false;
  std::atomic<std::int64_t> stopped_at_{0};  // steady-clock nanoseconds of the stop reason
  std::mutex mu_;
  tessel::ServerPtr server_;  // set before it starts
};

}  // namespace app
