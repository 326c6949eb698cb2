#pragma once

// The graceful filter: the serve chain still blocks its caller until the first of its result
// or a signal. SIGINT, SIGTERM and SIGQUIT close the server (then `OnClose` runs); SIGHUP
// returns at once and leaves the server serving. From the first serve on, these four signals no
// longer end the process; later ones are caught and dropped.
//
// The signals are caught by a signal set on loop 0 of the runtime, which the filter owns (it
// stops catching when the filter goes); the close runs on a worker. No thread of its own.
//
// Thread contract: the filter is set up before serving; its serve function blocks its caller,
// which must not be an event loop.

#include <functional>
#include <memory>
#include <utility>

#include "base/error.hpp"
#include "tessel/filter.hpp"

namespace tessel::graceful {

class Graceful : public ServerFilter {
 public:
  using CloseFn = std::function<base::Error()>;

  // `close` closes the server (for the RPC server: its Close); `on_close` runs after a
  // successful close.
  explicit Graceful(CloseFn close, std::function<void()> on_close = {});
  ~Graceful() override;

  // Closes `server` through its Close; the filter does not keep the server alive.
  template <class S>
  static std::shared_ptr<Graceful> For(const std::shared_ptr<S>& server,
                                       std::function<void()> on_close = {}) {
    std::weak_ptr<S> weak = server;
    return std::make_shared<Graceful>(
        [weak]() -> base::Error {
          if (auto s = weak.lock()) {
            return s->Close();
          }
          return {};
        },
        std::move(on_close));
  }

  CloseFunc FilterClose(CloseFunc next) override { return next; }
  RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) override { return next; }
  ServeFunc FilterServe(ServeFunc next) override;
  ServeTransportFunc FilterServeTransport(ServeTransportFunc next) override { return next; }

  CloseFn Server;
  std::function<void()> OnClose;

 private:
  class Signals;
  std::shared_ptr<Signals> signals_;
};

}  // namespace tessel::graceful
