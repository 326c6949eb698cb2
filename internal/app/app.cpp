#include <boost/asio/signal_set.hpp>
#include "base/asio.hpp"

#include <csignal>
#include <future>

#include "base/runtime.hpp"
#include "internal/app/app.hpp"
#include "internal/app/http_admin.hpp"
#include "xlog/xlog.hpp"

namespace app {

namespace {

// Serving until a stopping signal (SIGINT, SIGTERM, SIGQUIT or SIGHUP); the process then ends
// with exit status 0. Stands in for the RPC service until it is wired in. Installed before the
// HTTP administration task starts, so that no signal sent once start-up has logged is lost.
class StopSignals {
 public:
  StopSignals() : signals_(base::Runtime::Get().Io(), SIGINT, SIGTERM, SIGQUIT) {
    signals_.add(SIGHUP);
    signals_.async_wait(
        [this](const base::error_code& ec, int signo) { stopped_.set_value(ec ? 0 : signo); });
  }

  // Blocks until one of the signals arrives and returns it.
  int Wait() { return stopped_.get_future().get(); }

 private:
  asio::signal_set signals_;
  std::promise<int> stopped_;
};

}  // namespace

void Run() {
  if (base::Error err = Init()) {
    xlog::Panicf("{}", err.Text());
  }

  // center link starts here

  StopSignals stop;
  const auto http = StartHTTPAdmin(base::Runtime::Get());

  xlog::Info("starting service");
  stop.Wait();
}

}  // namespace app
