#include "internal/app/service.hpp"

#include <cstdint>

#include "db/queue.hpp"
#include "internal/app/app.hpp"
#include "internal/app/center_link.hpp"
#include "internal/app/handler.hpp"
#include "internal/app/http_admin.hpp"
#include "internal/app/name_pool.hpp"
#include "internal/app/plugins.hpp"
#include "internal/config/config.hpp"
#include "moxsdk/moxsdk.hpp"
#include "pkg/namepb/moxname.hpp"
#include "tessel/codec/proto/codec.hpp"
#include "tessel/plugins.hpp"
#include "tessel/protocol/tcp/tcp.hpp"
#include "tessel/transport/socket/socket.hpp"
#include "xlog/xlog.hpp"

namespace app {

Service::Service(Options options) : runtime_(std::make_unique<base::Runtime>(options.runtime)) {
  base::Runtime::Install(runtime_.get());
}

Service::~Service() { Stop(); }

namespace {

// The longest RPC frame the name service reads: its calls and replies are tens of bytes, so a
// peer announcing more is refused from the frame's length.
constexpr std::uint32_t kMaxRPCMessageLength = 4u << 20;

// The plug-ins of the RPC framework and the name service's message, before anything serves.
void RegisterPlugins() { RegisterDefaultPlugins(); }

}  // namespace

int Service::Run() {
  RegisterPlugins();
  db::Start();
  db_started_ = true;
  // The database handle and the loaded name pool, the owner's: handed to the center link, the
  // HTTP administration and the RPC handler below, closed in Stop.
  auto names = Init(*runtime_, *config::Data());
  if (!names) {
    xlog::Panicf("{}", names.error().Text());
  }
  names_ = std::move(*names);

  // The center link: its joins, leaves and handshakes drive the pool; its end after the
  // registration ends the process with status 0.
  const auto cfg = config::Data();
  auto link = StartCenterLink(*runtime_, cfg->Center.value_or(config::CenterSection{}), names_.pool,
                              [this] { RequestExit(0); });
  if (!link) {
    xlog::Panicf("{}", link.error().Text());
  }
  center_ = std::move(*link);

  http_ = StartHTTPAdmin(*runtime_, names_.pool);

  xlog::Info("starting service");
  return ServeRPC();
}

int Service::ServeRPC() {
  const auto cfg = config::Data();
  moxsdk::Config conf;
  conf.Name = cfg->Name;
  conf.Addr = cfg->Port;
  if (cfg->Nacos) {
    conf.NacosNamesapceID = cfg->Nacos->NamesapceID;
    conf.NacosIP = cfg->Nacos->IP;
    conf.NacosPort = cfg->Nacos->Port;
  }
  auto handle = std::make_shared<Handle>(names_.pool);
  const base::Error err = moxsdk::QuickServe(
      conf, NewHandleReceiver(handle), [](const base::Error&) { xlog::Info("shutdown!!!!!"); },
      [this](tessel::ServerPtr server) {
        bool ended = false;
        {
          std::lock_guard lock(mu_);
          server_ = server;
          ended = exit_.has_value();
        }
        if (ended) {
          (void)server->Close();  // serving ended before it began: Serve returns at once
        }
      },
      {tessel::WithMaxMessageLength(kMaxRPCMessageLength)});
  std::optional<int> ended;
  std::shared_future<void> closing;
  {
    std::lock_guard lock(mu_);
    ended = exit_;
    closing = closing_;
  }
  if (ended) {
    // Ended by the owner (the center link's end), not by a failure. Serving returns as soon as
    // the close has begun; the close still needs the loops (its deregistration runs on one), so
    // it must end before Stop stops them.
    if (closing.valid()) {
      closing.wait();
    }
    return *ended;
  }
  if (err) {
    xlog::Panicf("{}", err.Text());
  }
  return 0;
}

void Service::RequestExit(int status) {
  tessel::ServerPtr server;
  auto closed = std::make_shared<std::promise<void>>();
  {
    std::lock_guard lock(mu_);
    if (exit_) {
      return;
    }
    exit_ = status;
    server = server_;
    if (server) {
      closing_ = closed->get_future().share();
    }
  }
  if (server) {
    // Closing waits for the calls in progress: a worker does it, whatever thread asked.
    runtime_->Work([server, closed] {
      (void)server->Close();
      closed->set_value();
    });
  }
}

void Service::Stop() {
  if (!runtime_) {
    return;
  }
  // In reverse order of the start: the RPC service (closed by then, or left serving after
  // SIGHUP), the HTTP administration, the center link, the name pool (its watch timer lives on
  // a loop, its recycles on the workers), the database worker; then the Nacos registry and its
  // naming client, whose timers live on a loop, and the runtime itself.
  {
    std::lock_guard lock(mu_);
    server_.reset();
  }
  if (http_) {
    http_->Stop();
  }
  if (center_) {
    center_->Stop();
  }
  if (names_.pool) {
    names_.pool->Close();
  }
  if (db_started_) {
    db::Stop();
    db_started_ = false;
  }
  moxsdk::Reset();
  runtime_->Stop();
  http_.reset();
  center_.reset();
  names_ = Names{};  // the pool's timer lives on a loop: gone before the runtime
  base::Runtime::Uninstall(runtime_.get());
  runtime_.reset();
}

}  // namespace app
