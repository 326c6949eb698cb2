#include "tessel/filter/graceful/graceful.hpp"

#include <boost/asio/signal_set.hpp>
#include "base/asio.hpp"
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/runtime.hpp"

namespace tessel::graceful {

namespace {

// One serve call's first event: the serve task's result or a signal.
struct FirstEvent {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> result;
  int signal = 0;
  bool served = false;  // the serve task has returned

  bool Happened() const { return result.has_value() || signal != 0; }
};

// The process-wide signal set. It is never destroyed, so the four signals never regain their
// default effect; each arrival goes to the oldest serve call still waiting, or is dropped.
class Signals {
 public:
  static Signals& Get() {
    static Signals* s = new Signals();  // lives as long as the process
    return *s;
  }

  void Watch(std::shared_ptr<FirstEvent> ev) {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(ev));
  }

 private:
  Signals() : set_(base::Runtime::Get().Io(), SIGHUP, SIGQUIT, SIGTERM) {
    set_.add(SIGINT);
    Arm();
  }

  void Arm() {
    set_.async_wait([this](const base::error_code& ec, int signo) {
      if (ec) {
        return;
      }
      std::shared_ptr<FirstEvent> ev;
      {
        std::lock_guard lock(mu_);
        while (!waiting_.empty() && !ev) {
          ev = std::move(waiting_.front());
          waiting_.erase(waiting_.begin());
          std::lock_guard ev_lock(ev->mu);
          if (ev->Happened()) {
            ev.reset();
          }
        }
      }
      if (ev) {
        {
          std::lock_guard ev_lock(ev->mu);
          ev->signal = signo;
        }
        ev->cv.notify_all();
      }
      Arm();
    });
  }

  asio::signal_set set_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FirstEvent>> waiting_;
};

}  // namespace

ServeFunc Graceful::FilterServe(ServeFunc next) {
  return [this, next = std::move(next)](const std::string& network,
                                        const std::string& address) -> base::Error {
    auto ev = std::make_shared<FirstEvent>();
    // The signals are caught before the serve task starts, so that none that arrives once the
    // port is open can still end the process.
    Signals::Get().Watch(ev);
    // The serve task may outlive this call (after SIGHUP it goes on accepting).
    std::thread([ev, next, network, address] {
      base::Error r = next(network, address);
      std::lock_guard lock(ev->mu);
      if (!ev->Happened()) {
        ev->result = std::move(r);
      }
      ev->served = true;
      ev->cv.notify_all();
    }).detach();

    std::unique_lock lock(ev->mu);
    ev->cv.wait(lock, [&] { return ev->Happened(); });
    if (ev->result) {
      return *ev->result;
    }
    const int signo = ev->signal;
    lock.unlock();
    if (signo == SIGHUP) {
      return {};
    }
    if (Server) {
      if (base::Error err = Server(); err) {
        return err;
      }
      // The closed listener ends the accept loop at once; once it has returned, the caller may
      // let the server go.
      lock.lock();
      ev->cv.wait(lock, [&] { return ev->served; });
      lock.unlock();
    }
    if (OnClose) {
      OnClose();
    }
    return {};
  };
}

}  // namespace tessel::graceful
