#include "tessel/filter/graceful/graceful.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <csignal>
#include <deque>
#include <mutex>

#include "base/asio.hpp"
#include "base/runtime.hpp"

namespace tessel::graceful {

// The four signals, caught on loop 0 for as long as the filter lives. Each arrival goes to the
// oldest serve call still waiting for its first event, or is dropped. The pending wait keeps
// the set alive; Stop cancels it on its loop.
class Graceful::Signals : public std::enable_shared_from_this<Signals> {
 public:
  using Handler = std::function<void(int signo)>;

  explicit Signals(asio::io_context& loop) : set_(loop, SIGHUP, SIGQUIT, SIGTERM) {
    set_.add(SIGINT);
  }

  void Arm() {
    set_.async_wait([self = shared_from_this()](const base::error_code& ec, int signo) {
      if (ec) {
        return;
      }
      {
        // Held while the handler runs, so that Stop cannot return during it.
        std::lock_guard lock(self->mu_);
        if (!self->waiting_.empty()) {
          Handler h = std::move(self->waiting_.front());
          self->waiting_.pop_front();
          h(signo);
        }
      }
      self->Arm();
    });
  }

  // `h` gets the next signal, once. Thread-safe.
  void Watch(Handler h) {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(h));
  }

  // No handler runs after this returns; the set is cancelled on its loop.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      waiting_.clear();
    }
    asio::post(set_.get_executor(), [self = shared_from_this()] {
      base::error_code ignored;
      self->set_.cancel(ignored);
    });
  }

 private:
  asio::signal_set set_;
  std::mutex mu_;
  std::deque<Handler> waiting_;
};

Graceful::Graceful(CloseFn close, std::function<void()> on_close)
    : Server(std::move(close)), OnClose(std::move(on_close)) {}

Graceful::~Graceful() {
  if (signals_) {
    signals_->Stop();
  }
}

ServeFunc Graceful::FilterServe(ServeFunc next) {
  return [this, next = std::move(next)](const std::string& network,
                                        const std::string& address) -> ServeOutcomePtr {
    if (!signals_) {
      signals_ = std::make_shared<Signals>(base::Runtime::Get().Io());
      signals_->Arm();
    }
    auto out = std::make_shared<ServeOutcome>();
    // The first event decides: the serve result, or a signal.
    auto first = std::make_shared<std::atomic<bool>>(false);
    // Caught before serving starts, so that none that arrives once the port is open can still
    // end the process.
    signals_->Watch([this, out, first](int signo) {
      if (first->exchange(true)) {
        return;
      }
      if (signo == SIGHUP) {
        out->Set({});
        return;
      }
      // Closing waits for calls in progress: a worker does it, not the loop.
      base::Runtime::Get().Work([this, out] {
        if (Server) {
          if (base::Error err = Server(); err) {
            out->Set(err);
            return;
          }
        }
        if (OnClose) {
          OnClose();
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
