#pragma once

// The graceful filter: serving runs in a task of its own while the caller waits for the first
// of its result or a signal. SIGINT, SIGTERM and SIGQUIT close the server (then `OnClose`
// runs); SIGHUP returns at once and leaves the server serving. From the first serve on, these
// four signals no longer end the process; later ones are caught and dropped.
//
// Thread contract: the filter is set up before serving; its serve function blocks its caller,
// which must not be an I/O thread (it runs the server's close).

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
  explicit Graceful(CloseFn close, std::function<void()> on_close = {})
      : Server(std::move(close)), OnClose(std::move(on_close)) {}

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
};

}  // namespace tessel::graceful
