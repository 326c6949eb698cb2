#include "base/stop_signals.hpp"

#include <boost/asio/post.hpp>

#include <csignal>
#include <utility>

namespace base {

StopSignals::StopSignals(asio::io_context& loop) : set_(loop, SIGHUP, SIGQUIT, SIGTERM) {
  set_.add(SIGINT);
}

StopSignals::~StopSignals() = default;

std::shared_ptr<StopSignals> StopSignals::Make(asio::io_context& loop) {
  std::shared_ptr<StopSignals> s(new StopSignals(loop));
  s->Arm();
  return s;
}

void StopSignals::Arm() {
  // The pending wait keeps the set alive until Stop cancels it.
  set_.async_wait([self = shared_from_this()](const error_code& ec, int signo) {
    if (ec) {
      return;
    }
    {
      std::lock_guard<std::recursive_mutex> lock(self->mu_);
      if (self->stopped_) {
        return;
      }
      if (!self->waiting_.empty()) {
        Watcher w = std::move(self->waiting_.front());
        self->waiting_.pop_front();
        w(signo);
      }
    }
    self->Arm();
  });
}

void StopSignals::Watch(Watcher w) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!stopped_) {
    waiting_.push_back(std::move(w));
  }
}

void StopSignals::Stop() {
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (stopped_) {
      return;
    }
    stopped_ = true;
    waiting_.clear();
  }
  asio::post(set_.get_executor(), [self = shared_from_this()] {
    error_code ignored;
    self->set_.cancel(ignored);
    self->set_.clear(ignored);
  });
}

}  // namespace base
