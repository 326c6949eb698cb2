#include "internal/app/service.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>

#include "base/asio.hpp"
#include "db/queue.hpp"
#include "internal/app/app.hpp"
#include "internal/app/http_admin.hpp"
#include "internal/app/name_pool.hpp"
#include "xlog/xlog.hpp"

namespace app {

Service::Service(Options options) : runtime_(std::make_unique<base::Runtime>(options.runtime)) {
  base::Runtime::Install(runtime_.get());
}

Service::~Service() { Stop(); }

int Service::Run() {
  db::Start();
  db_started_ = true;
  if (base::Error err = Init()) {
    xlog::Panicf("{}", err.Text());
  }

  // center link starts here

  // Stands in for the RPC service until it is wired in: serving ends with a stopping signal.
  // Caught before the HTTP port opens, so that no signal sent once start-up has logged is lost.
  signals_ = std::make_unique<asio::signal_set>(runtime_->Io(), SIGINT, SIGTERM, SIGQUIT);
  signals_->add(SIGHUP);
  signals_->async_wait([this](const base::error_code& ec, int) {
    if (!ec) {
      RequestExit(0);
    }
  });

  StartHTTPAdmin();

  xlog::Info("starting service");
  return Serve();
}

int Service::Serve() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return exit_.has_value(); });
  return *exit_;
}

void Service::RequestExit(int status) {
  {
    std::lock_guard lock(mu_);
    if (exit_) {
      return;
    }
    exit_ = status;
  }
  cv_.notify_all();
}

void Service::Stop() {
  if (!runtime_) {
    return;
  }
  // The pool's watch timer lives on a loop and its recycles on the workers: it closes first.
  if (std::shared_ptr<NamePool> pool = InstalledPool()) {
    pool->Close();
    InstallPool(nullptr);
  }
  if (db_started_) {
    db::Stop();
    db_started_ = false;
  }
  runtime_->Stop();
  // The loops have ended: what lived on them goes before the loops themselves.
  signals_.reset();
  base::Runtime::Uninstall(runtime_.get());
  runtime_.reset();
}

int Run() {
  Service service;
  const int status = service.Run();
  service.Stop();
  return status;
}

}  // namespace app
