#pragma once

// The name service's RPC receiver: "GetName", "PutName" and "Reload" over the name pool it
// serves. It holds no state of its own; every call goes to the pool. Thread-safe.
//
// GetName and PutName take only the pool's short locks and run on the connection's event loop;
// Reload queries MySQL and is registered as a method that may block: it waits in the pool's
// reload queue and runs on the blocking lane. A failed reload answers the query's error.

#include <memory>

#include "app/names/name_pool.hpp"
#include "base/error.hpp"
#include "namepb/moxname.hpp"
#include "tessel/context.hpp"
#include "tessel/server.hpp"

namespace app {

class Metrics;

class Handle {
 public:
  // `metrics`, when given, counts the calls by outcome and times the reloads.
  explicit Handle(std::shared_ptr<NamePool> pool, std::shared_ptr<Metrics> metrics = nullptr)
      : pool_(std::move(pool)), metrics_(std::move(metrics)) {}

  // Hands out a free name of `arg.App`: the reply is {App, Name}. "app name empty",
  // "app not exist: <app>" or "no name available".
  base::Error GetName(const tessel::Context& ctx, const namepb::Data& arg, namepb::Data* reply);
  // Frees a used name of `arg.App`; the reply stays empty. "param invalid" or
  // "app not exist: <app>"; a name that is unknown or already free succeeds.
  base::Error PutName(const tessel::Context& ctx, const namepb::Data& arg, namepb::Data* reply);
  // Reloads the pool from the database; the argument is not used and the reply stays empty. On
  // a failed query it answers "failed to query %s (%s) names: %s" and the old tables stay.
  base::Error Reload(const tessel::Context& ctx, const namepb::Data& arg, namepb::Data* reply);

 private:
  friend tessel::Receiver NewHandleReceiver(std::shared_ptr<Handle> handle);
  std::shared_ptr<NamePool> pool_;
  std::shared_ptr<Metrics> metrics_;
};

// The receiver with its method table, for `tessel::Server::Register`.
tessel::Receiver NewHandleReceiver(std::shared_ptr<Handle> handle);

}  // namespace app
