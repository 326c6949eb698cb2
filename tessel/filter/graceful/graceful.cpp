#include "tessel/filter/graceful/graceful.hpp"

#include <atomic>
#include <csignal>

#include "base/runtime.hpp"

namespace tessel::graceful {

Graceful::Graceful(CloseFn close, std::function<void()> on_close,
                   std::shared_ptr<base::StopSignals> signals)
    : Server(std::move(close)), OnClose(std::move(on_close)), signals_(std::move(signals)) {}

Graceful::~Graceful() {
  if (signals_ && own_signals_) {
    signals_->Stop();
  }
}

ServeFunc Graceful::FilterServe(ServeFunc next) {
  return [this, next = std::move(next)](const std::string& network,
                                        const std::string& address) -> ServeOutcomePtr {
    if (!signals_) {
      signals_ = base::StopSignals::Make(base::Runtime::Get().Io());
      own_signals_ = true;
    }
    auto out = std::make_shared<ServeOutcome>();
    // The first event decides: the serve result, or a signal.
    auto first = std::make_shared<std::atomic<bool>>(false);
    // Watched before serving starts, so that none that arrives once the port is open can still
    // end the process.
    // The owner's signals may outlive the filter: a signal after it went finds nothing to do.
    std::weak_ptr<int> alive = alive_;
    // What the watcher needs is copied now: the filter may be gone when a signal comes.
    signals_->Watch([close = Server, on_close = OnClose, alive, out, first](int signo) {
      if (alive.expired() || first->exchange(true)) {
        return;
      }
      if (signo == SIGHUP) {
        out->Set({});
        return;
      }
      // Closing waits for calls in progress: a worker does it, not the loop.
      base::Runtime::Get().Work([close, on_close, out] {
        if (close) {
          if (base::Error err = close(); err) {
            out->Set(err);
            return;
          }
        }
        if (on_close) {
          on_close();
        }
        out->Set({});
      });
    });
    ServeOutcomePtr served = next(network, address);
    served->Then([out, first](const base::Error& err) {
      if (!first->exchange(true)) {
        out->Set(err);
      }
    });
    return out;
  };
}

}  // namespace tessel::graceful
