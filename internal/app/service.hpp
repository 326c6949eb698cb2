#pragma once

// The process's owner: made by `main`, it owns the runtime (event loops and workers), the
// database module's worker, the name pool, the HTTP administration, the center link and the RPC
// service, starts them in the start-up order and stops them in reverse order. `main` returns
// the status `Run` gives; only a panic ends the process from elsewhere (base::Die).
//
// Thread contract: `Run` and `Stop` on the main thread (never on a loop or a worker).
// `RequestExit` from any thread.

#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "base/runtime.hpp"
#include "internal/app/app.hpp"
#include "internal/app/http_admin.hpp"
#include "pkg/mox/link.hpp"
#include "tessel/server.hpp"

namespace app {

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

  // The start-up sequence, then serving until the service is stopped; the exit status. A failed
  // step is a panic-level record, which ends the process with status 2.
  int Run();
  // Stops every part in reverse order of their start. Idempotent.
  void Stop();
  // Ends serving: `Run` returns `status` (the end of the center link, for one).
  void RequestExit(int status);

  base::Runtime& Runtime() { return *runtime_; }

 private:
  // The RPC service: registered in Nacos, serving until a signal or RequestExit.
  int ServeRPC();

  std::unique_ptr<base::Runtime> runtime_;
  bool db_started_ = false;
  Names names_;  // the database handle and the name pool
  std::unique_ptr<mox::Link> center_;
  std::unique_ptr<HTTPAdmin> http_;

  std::mutex mu_;
  std::optional<int> exit_;
  tessel::ServerPtr server_;
  std::shared_future<void> closing_;  // the close RequestExit began, done once it has ended
};

}  // namespace app
