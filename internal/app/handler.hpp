#pragma once

// The name service's RPC receiver: "GetName", "PutName" and "Reload" over the name pool it
// serves. It holds no state of its own; every call goes to the pool. Thread-safe.
//
// GetName and PutName take only the pool's short locks and run on the connection's event loop;
// Reload queries MySQL and is registered as a method that may block (the worker pool runs it).

#include <memory>

#include "base/error.hpp"
#include "internal/app/name_pool.hpp"
#include "pkg/namepb/moxname.hpp"
#include "tessel/context.hpp"
#include "tessel/server.hpp"

namespace app {

class Handle {
 public:
  explicit Handle(std::shared_ptr<NamePool> pool) : pool_(std::move(pool)) {}

  // Hands out a free name of `arg.App`: the reply is {App, Name}. "app name empty",
  // "app not exist: <app>" or "no name available".
  base::Error GetName(const tessel::Context& ctx, const namepb::Data& arg, namepb::Data* reply);
  // Frees a used name of `arg.App`; the reply stays empty. "param invalid" or
  // "app not exist: <app>"; a name that is unknown or already free succeeds.
  base::Error PutName(const tessel::Context& ctx, const namepb::Data& arg, namepb::Data* reply);
  // Reloads the pool from the database; the argument is not used and the reply stays empty.
  base::Error Reload(const tessel::Context& ctx, const namepb::Data& arg, namepb::Data* reply);

 private:
  std::shared_ptr<NamePool> pool_;
};

// The receiver with its method table, for `tessel::Server::Register`.
tessel::Receiver NewHandleReceiver(std::shared_ptr<Handle> handle);

}  // namespace app
