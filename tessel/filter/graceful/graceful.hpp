#pragma once

// The graceful filter: the serve chain still blocks its caller until the first of its result
// or a signal. SIGINT, SIGTERM and SIGQUIT close the server (then `OnClose` runs); SIGHUP
// returns at once and leaves the server serving. From the first serve on, these four signals no
// longer end the process; later ones are caught and dropped.
//
// The signals come from the process's owner (`base::StopSignals`, given at construction); a
// filter given none catches them itself on loop 0 of the runtime from its first serve on, and
// stops catching when it goes. The close runs on a worker. No thread of its own.
//
// Thread contract: the filter is set up before serving; its serve function blocks its caller,
// which must not be an event loop.

#include <functional>
#include <memory>
#include <utility>

#include "base/error.hpp"
#include "base/stop_signals.hpp"
#include "tessel/filter.hpp"

namespace tessel::graceful {

class Graceful : public ServerFilter {
 public:
  using CloseFn = std::function<base::Error()>;

  // `close` closes the server (for the RPC server: its Close); `on_close` runs after a
  // successful close. `signals`: the owner's; empty: the filter's own.
  explicit Graceful(CloseFn close, std::function<void()> on_close = {},
                    std::shared_ptr<base::StopSignals> signals = {});
  ~Graceful() override;

  // Closes `server` through its Close; the filter does not keep the server alive.
  template <class S>
  static std::shared_ptr<Graceful> For(const std::shared_ptr<S>& server,
                                       std::function<void()> on_close = {},
                                       std::shared_ptr<base::StopSignals> signals = {}) {
    std::weak_ptr<S> weak = server;
    return std::make_shared<Graceful>(
        [weak]() -> base::Error {
          if (auto s = weak.lock()) {
            return s->Close();
          }
          return {};
        },
        std::move(on_close), std::move(signals));
  }

  CloseFunc FilterClose(CloseFunc next) override { return next; }
  RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) override { return next; }
  ServeFunc FilterServe(ServeFunc next) override;
  ServeTransportFunc FilterServeTransport(ServeTransportFunc next) override { return next; }

  CloseFn Server;
  std::function<void()> OnClose;

 private:
  std::shared_ptr<base::StopSignals> signals_;
  bool own_signals_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // watched weakly by its watchers
};

}  // namespace tessel::graceful
