#include "app/service.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <utility>

#include "app/app.hpp"
#include "app/center_handler.hpp"
#include "app/center_link.hpp"
#include "app/handler.hpp"
#include "app/http_admin.hpp"
#include "app/metrics.hpp"
#include "app/names/name_pool.hpp"
#include "app/plugins.hpp"
#include "app/probes.hpp"
#include "app/status_sources.hpp"
#include "config/config.hpp"
#include "db/queue.hpp"
#include "mox/link.hpp"
#include "moxsdk/moxsdk.hpp"
#include "xlog/xlog.hpp"

namespace app {

bool StopReason::Set(Reason r) {
  {
    std::lock_guard lock(mu_);
    if (reason_) {
      return false;
    }
    reason_ = r;
  }
  cv_.notify_all();
  return true;
}

std::optional<StopReason::Reason> StopReason::Get() const {
  std::lock_guard lock(mu_);
  return reason_;
}

StopReason::Reason StopReason::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return reason_.has_value(); });
  return *reason_;
}

namespace {

// The longest RPC frame the name service reads: its calls and replies are tens of bytes, so a
// peer announcing more is refused from the frame's length.
constexpr std::uint32_t kMaxRPCMessageLength = 4u << 20;

// The plug-ins of the RPC framework and the name service's message, before anything serves.
void RegisterPlugins() { RegisterDefaultPlugins(); }

// Runs `fn` when it goes out of scope, unless dismissed: each start is paired with its stop as
// soon as it has succeeded, so the stops run in reverse order of the starts on every way out.
template <class Fn>
class Defer {
 public:
  explicit Defer(Fn fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (armed_) {
      fn_();
    }
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  void Dismiss() { armed_ = false; }

 private:
  Fn fn_;
  bool armed_ = true;
};

moxsdk::Config RPCConfig() {
  const auto cfg = config::Data();
  moxsdk::Config conf;
  conf.Name = cfg->Name;
  conf.Addr = cfg->Port;
  if (cfg->Nacos) {
    conf.NacosNamesapceID = cfg->Nacos->NamesapceID;
    conf.NacosIP = cfg->Nacos->IP;
    conf.NacosPort = cfg->Nacos->Port;
  }
  return conf;
}

}  // namespace

Service::Service(Options options) : runtime_(std::make_unique<base::Runtime>(options.runtime)) {
  base::Runtime::Install(runtime_.get());
}

Service::~Service() { Stop(); }

void Service::End(StopReason::Reason r) {
  if (!stop_.Set(r)) {
    return;
  }
  if (status_) {
    status_->SetStopping();  // /readyz says so while the port still answers
  }
  stopped_at_ = std::chrono::steady_clock::now().time_since_epoch().count();
  tessel::ServerPtr server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  // Stops accepting, or a registration's tries: the process ends now. After SIGHUP nothing
  // joins it, so nothing is closed or deregistered.
  if (server) {
    server->Stop();
  }
}

void Service::OnSignal(int signo) {
  End({.signo = signo, .failure = {}});
  signals_->Watch([this](int s) { OnSignal(s); });  // later ones are caught and dropped
}

void Service::StartNames() {
  db::Start();
  // The database handle and the loaded name pool, the owner's: handed to the center link, the
  // HTTP administration and the RPC handler, closed by StopNames.
  auto names = Init(*runtime_, *config::Data(), metrics_);
  if (!names) {
    xlog::Panicf("{}", names.error().Text());
  }
  names_ = std::move(*names);
}

void Service::StopNames() {
  // The pool's watch timer lives on a loop, its recycles on the workers.
  if (names_.pool) {
    names_.pool->Close();
  }
  db::Stop();
}

int Service::Run() {
  RegisterPlugins();
  std::vector<std::string> apps;
  for (const auto& [app, prefix] : config::Data()->Apps) {
    apps.push_back(app);
  }
  metrics_ = std::make_shared<Metrics>(apps);
  StartNames();
  Defer undo_names([this] { StopNames(); });

  // The center link: its joins, leaves and handshakes drive the pool; its end after the
  // registration ends the process with status 0.
  const auto cfg = config::Data();
  status_ = std::make_shared<StatusSources>(names_.pool, cfg, ProcessStartTime());
  // The pool's CenterHandle and CenterOnClose, with their events and reloads counted.
  auto link = StartCenterLink(
      *runtime_, cfg->Center.value_or(config::CenterSection{}),
      CountCenterEvents(std::make_shared<CenterHandle>(names_.pool), metrics_),
      [pool = names_.pool, metrics = metrics_](const base::Error&) {
        TimedInitNames(*pool, *metrics, Metrics::Trigger::kCenter, true);
      },
      [this] { End({.signo = 0, .failure = {}}); });
  if (!link) {
    xlog::Panicf("{}", link.error().Text());
  }
  std::unique_ptr<mox::Link> center = std::move(*link);
  status_->SetCenter([link = center.get()] { return CenterStatusOf(link->Status()); });
  Defer undo_center([this, &center] {
    status_->SetCenter({});  // a /status still running on the short lane no longer reads it
    center->Stop();
  });

  // Read by the scrapes of "/metrics", which end with the HTTP administration, before the link
  // and the pool stop.
  metrics_->SetSources(Metrics::Sources{
      // Weakly: the pool tells the metrics of its watches.
      .census =
          [weak = std::weak_ptr<NamePool>(names_.pool)](
              const std::function<void(const AppCensus&)>& visit) {
            if (auto pool = weak.lock()) {
              pool->Census(visit);
            }
          },
      .center = [link = center.get()]() -> std::optional<mox::LinkStatus> {
        return link->Status();
      },
      .nacos = [] { return NacosHealth(); },
  });
  std::unique_ptr<HTTPAdmin> http = StartHTTPAdmin(*runtime_, names_.pool, metrics_, status_);
  Defer undo_http([&http] {
    if (http) {
      http->Stop();
    }
  });

  xlog::Info("starting service");
  moxsdk::Config conf = RPCConfig();
  auto rpc =
      moxsdk::NewService(conf, NewHandleReceiver(std::make_shared<Handle>(names_.pool, metrics_)),
                         {tessel::WithMaxMessageLength(kMaxRPCMessageLength)});
  if (!rpc) {
    xlog::Panicf("{}", rpc.error().Text());
  }
  // The registry and its naming client, whose timers live on a loop, go before the loops stop.
  Defer undo_kit([] { moxsdk::Reset(); });
  {
    std::lock_guard lock(mu_);
    server_ = rpc->server;
  }
  // Stop and Join, for every way out but SIGHUP (dismissed there).
  Defer undo_rpc([&rpc] {
    rpc->server->Stop();
    (void)rpc->server->Join();
  });
  // The stopping signals are caught from here on, as serving starts; before, they have their
  // default effect.
  signals_ = base::StopSignals::Make(runtime_->Io());
  signals_->Watch([this](int signo) { OnSignal(signo); });
  Defer undo_signals([this] { signals_->Stop(); });
  // Registering may wait on Nacos for its request time-out: it runs on the blocking lane, so a
  // stop reason meanwhile is acted on at once (the close does not wait for that attempt). A
  // failure is a stop reason of its own.
  rpc->server->GetTransportServer().SetAbandonRegistration(true);
  rpc->server->SetCallObserver(metrics_->CallObserver());
  if (!stop_.Get()) {
    runtime_->Blocking([this, server = rpc->server, addr = conf.Addr] {
      if (base::Error err = server->Start("tcp", addr); err) {
        End({.signo = 0, .failure = err});  // a stop that came first wins
      }
    });
  }

  const StopReason::Reason reason = stop_.Wait();
  if (reason.failure) {
    xlog::Panicf("{}", reason.failure.Text());
  }
  if (reason.signo == SIGHUP) {
    undo_rpc.Dismiss();
    return 0;
  }
  if (reason.signo == 0) {
    return 0;  // the center link's end: its line is logged; the RPC service closes below
  }
  undo_rpc.Dismiss();
  if (base::Error err = rpc->server->Join(); err) {
    xlog::Panicf("{}", err.Text());
  }
  (void)rpc->client->Close();
  xlog::Info("shutdown!!!!!");
  return 0;
}

void Service::Stop() {
  if (!runtime_) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    server_.reset();
  }
  // The calls in progress had their bound in the RPC server's close; a job still running on a
  // lane now waits on its own peer (a database or a Nacos that does not answer). It gets at
  // most kLaneBound, less when the stop has used its budget (counted from the stop reason),
  // and at least kMinLaneBound.
  constexpr std::chrono::milliseconds kStopBudget{2500};
  constexpr std::chrono::milliseconds kLaneBound{500};
  constexpr std::chrono::milliseconds kMinLaneBound{100};
  std::chrono::milliseconds bound = kLaneBound;
  if (const std::int64_t at = stopped_at_.load(); at != 0) {
    const auto since = std::chrono::steady_clock::now() -
                       std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at));
    bound = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(kStopBudget - since),
                       kMinLaneBound, kLaneBound);
  }
  if (!runtime_->StopWithin(bound)) {
    xlog::Warnf(
        "a job of the worker lanes did not end within {}ms of the stop; the process ends "
        "without it",
        bound.count());
    // It may still use the runtime, the pool and the database handle: they stay until the
    // process ends, which the caller does at once (LeftWorkBehind).
    left_behind_ = true;
    (void)runtime_.release();
    (void)new Names(std::move(names_));
    (void)new std::shared_ptr<StatusSources>(std::move(status_));
    (void)new std::shared_ptr<base::StopSignals>(std::move(signals_));
    return;
  }
  status_.reset();   // it holds the pool too
  names_ = Names{};  // the pool's timer lives on a loop: gone before the runtime
  // The signal set lives on loop 0: it goes before the loops do (a wait still pending keeps it
  // until the loop drops its handler).
  signals_.reset();
  base::Runtime::Uninstall(runtime_.get());
  runtime_.reset();
}

}  // namespace app
