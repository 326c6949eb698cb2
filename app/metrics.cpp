/*
 * Counts what happens to the name pool, the RPC calls and the center's announcements in a
 * Prometheus registry, and renders it as text together with figures read at the moment of the
 * scrape. The constructor registers the families and keeps pointers to their series, which the
 * event methods then update directly. Scrape collects the registry and adds families built from
 * the callbacks in `sources_`, so pool sizes and link states are not stored here. TimedInitNames
 * and the handle made by CountCenterEvents feed reloads and server changes into the same object.
 */
#include "app/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <utility>

#include "app/probes.hpp"
#include "xlog/xlog.hpp"

namespace app {

namespace {

using Seconds = std::chrono::duration<double>;

// Server types up to this one get a series of their own; the rest share "other".
constexpr std::uint32_t kMaxTypeLabel = 32;

// Indexed by the integer value of GetOutcome, so the order must follow the enum; a new outcome
// needs a text here and a larger loop bound in the constructor.
const char* const kGetOutcomes[] = {"handed_out", "no_name_available", "app_not_exist",
                                    "app_name_empty"};
// Indexed by PutOutcome under the same rule.
const char* const kPutOutcomes[] = {"done", "param_invalid", "app_not_exist"};
// Indexed by Trigger, in the constructor as well as in Reloaded.
const char* const kTriggers[] = {"rpc", "http", "center"};
// Matched by text in Called, so a method missing here is not timed.
const char* const kMethods[] = {"GetName", "PutName", "Reload"};

// From a hand-out to its server's join: the server has `recycle_timeout` (15 s by default).
const prometheus::Histogram::BucketBoundaries kJoinBuckets = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                              2.5,  5,     10,   15,  30,   60};
// Upper bounds in seconds, which have to rise strictly. A longer reload than 60 s falls into the
// +Inf bucket that the library adds.
const prometheus::Histogram::BucketBoundaries kReloadBuckets = {
    0.001, 0.005, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
// From 10 microseconds to 10 seconds, finer at the low end: a call of 30 microseconds is counted
// under the bound 0.00005.
const prometheus::Histogram::BucketBoundaries kCallBuckets = {
    0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
    0.01,    0.025,    0.05,    0.1,    0.25,    1,      2.5,   10};

// Prometheus durations are in seconds: 1,500,000 ns becomes 0.0015.
double SecondsOf(std::chrono::nanoseconds d) { return Seconds(d).count(); }

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// Adds one sample; a family with several label sets gets one call for each set.
void AddGauge(prometheus::MetricFamily& f, double value,
              std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  f.metric.push_back(std::move(m));
}

// Sets the total as it was read from a source; nothing accumulates here, since the family is built
// anew for each scrape.
void AddCounter(prometheus::MetricFamily& f, double value) {
  prometheus::ClientMetric m;
  m.counter.value = value;
  f.metric.push_back(std::move(m));
}

}  // namespace

// The registry owns the families and series, and their addresses stay valid while it lives, so
// plain pointers to them can be kept. Creating the series with known labels up front makes them
// show up as 0 before their first event.
Metrics::Metrics(const std::vector<std::string>& apps)
    : registry_(std::make_shared<prometheus::Registry>()) {
  auto& get = prometheus::BuildCounter()
                  .Name("moxname_getname_requests_total")
                  .Help("GetName calls by outcome.")
                  .Register(*registry_);
  for (int i = 0; i < 4; ++i) {
    get_[i] = &get.Add({{"outcome", kGetOutcomes[i]}});
  }
  auto& put = prometheus::BuildCounter()
                  .Name("moxname_putname_requests_total")
                  .Help("PutName calls by outcome.")
                  .Register(*registry_);
  for (int i = 0; i < 3; ++i) {
    put_[i] = &put.Add({{"outcome", kPutOutcomes[i]}});
  }
  auto& reloads = prometheus::BuildCounter()
                      .Name("moxname_reloads_total")
                      .Help("Reloads of the name pool by trigger and outcome.")
                      .Register(*registry_);
  // Slot 0 is success and slot 1 failure; Reloaded picks the slot by the same rule.
  for (int t = 0; t < 3; ++t) {
    reloads_[t][0] = &reloads.Add({{"trigger", kTriggers[t]}, {"outcome", "ok"}});
    reloads_[t][1] = &reloads.Add({{"trigger", kTriggers[t]}, {"outcome", "failed"}});
  }
  reloadSeconds_ = &prometheus::BuildHistogram()
                        .Name("moxname_reload_duration_seconds")
                        .Help("How long a reload of the name pool took.")
                        .Register(*registry_)
                        .Add({}, kReloadBuckets);
  auto& calls =
      prometheus::BuildHistogram()
          .Name("moxname_rpc_duration_seconds")
          .Help(
              "Time the service spends on an RPC call of the name service (its decoding, the "
              "method and its reply), by method.")
          .Register(*registry_);
  for (int i = 0; i < 3; ++i) {
    callSeconds_[i] = &calls.Add({{"method", kMethods[i]}}, kCallBuckets);
  }
  auto& recycles = prometheus::BuildCounter()
                       .Name("moxname_recycles_total")
                       .Help("Handed-out names whose server did not join in time, by application.")
                       .Register(*registry_);
  auto& watchJoins = prometheus::BuildCounter()
                         .Name("moxname_watch_joins_total")
                         .Help("Handed-out names whose server joined in time, by application.")
                         .Register(*registry_);
  auto& handOut = prometheus::BuildHistogram()
                      .Name("moxname_handout_to_join_seconds")
                      .Help("From a GetName hand-out to its server's join, by application.")
                      .Register(*registry_);
  // Only the applications listed here get series; events for another name are dropped later. A
  // name given twice is harmless: Add returns the existing series for equal labels and emplace
  // keeps the first entry.
  for (const std::string& a : apps) {
    PerApp p;
    p.recycles = &recycles.Add({{"app", a}});
    p.watchJoins = &watchJoins.Add({{"app", a}});
    p.handOutToJoin = &handOut.Add({{"app", a}}, kJoinBuckets);
    apps_.emplace(a, p);
  }
  auto& joins = prometheus::BuildCounter()
                    .Name("moxname_center_joins_total")
                    .Help("Servers the center announced as joining or present, by server type.")
                    .Register(*registry_);
  auto& leaves = prometheus::BuildCounter()
                     .Name("moxname_center_leaves_total")
                     .Help("Servers the center announced as leaving, by server type.")
                     .Register(*registry_);
  // The families are kept instead of single series, because the type label is known only when an
  // event arrives.
  joins_ = &joins;
  leaves_ = &leaves;
}

Metrics::~Metrics() = default;

// A plain assignment without a lock, so it has to happen before a scrape can run on another
// thread.
void Metrics::SetSources(Sources sources) { sources_ = std::move(sources); }

// The enum value is the array index, so counting needs no label lookup.
void Metrics::GetName(GetOutcome outcome) { get_[static_cast<int>(outcome)]->Increment(); }

void Metrics::PutName(PutOutcome outcome) { put_[static_cast<int>(outcome)]->Increment(); }

namespace {
// Server types come from the center: a few numbers have series of their own, the rest share one.
std::string TypeLabel(std::uint32_t serverType) {
  // Type 32 keeps its own label and 33 becomes "other", which limits each family to 34 series (0
  // to 32 and "other").
  return serverType <= kMaxTypeLabel ? std::to_string(serverType) : "other";
}
}  // namespace

// Off the loops (the center's handler lane); a series is made on the first event of its type.
void Metrics::Joined(std::uint32_t serverType) {
  // Add finds the series again when the label already exists, so repeated events of one type add
  // up in one series.
  joins_->Add({{"type", TypeLabel(serverType)}}).Increment();
}

void Metrics::Left(std::uint32_t serverType) {
  leaves_->Add({{"type", TypeLabel(serverType)}}).Increment();
}

// The duration is observed for failed reloads too, and the histogram does not tell them apart from
// successful ones.
void Metrics::Reloaded(Trigger trigger, bool ok, std::chrono::nanoseconds took) {
  reloads_[static_cast<int>(trigger)][ok ? 0 : 1]->Increment();
  reloadSeconds_->Observe(SecondsOf(took));
}

// A method that is not in kMethods is ignored without an error.
void Metrics::Called(std::string_view method, std::chrono::nanoseconds took) {
  for (int i = 0; i < 3; ++i) {
    if (method == kMethods[i]) {
      callSeconds_[i]->Observe(SecondsOf(took));
      return;
    }
  }
}

// Null for an application the constructor was not given. Looking it up with find, not operator[],
// keeps unknown names from growing the map.
const Metrics::PerApp* Metrics::App(const std::string& app) const {
  auto it = apps_.find(app);
  return it != apps_.end() ? &it->second : nullptr;
}

void Metrics::Recycled(const std::string& app) {
  if (const PerApp* p = App(app)) {
    p->recycles->Increment();
  }
}

// The count and the duration are recorded together, so the histogram's own count follows the join
// counter.
void Metrics::WatchJoined(const std::string& app, std::chrono::nanoseconds sinceHandOut) {
  if (const PerApp* p = App(app)) {
    p->watchJoins->Increment();
    p->handOutToJoin->Observe(SecondsOf(sinceHandOut));
  }
}

// The observer holds a bare `this`: the Metrics object must outlive each copy of it.
tessel::CallObserver Metrics::CallObserver() {
  return [this](std::string_view method, std::chrono::nanoseconds took) { Called(method, took); };
}

// A source that was not set, or a link source that answers nullopt, leaves its families out of the
// text instead of reporting zeros, so a missing link can be told from one that is down.
std::string Metrics::Scrape() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families = registry_->Collect();

  if (sources_.census) {
    auto total = Family("moxname_pool_names", "Names of an application.", MetricType::Gauge);
    auto free =
        Family("moxname_pool_free_names", "Free names of an application.", MetricType::Gauge);
    auto used =
        Family("moxname_pool_used_names", "Used names of an application (being assigned included).",
               MetricType::Gauge);
    auto assigning = Family("moxname_pool_assigning_names",
                            "Names of an application handed out whose watch still waits for the "
                            "join.",
                            MetricType::Gauge);
    // The callback writes to local families by reference, so it may be called only while the
    // census call is running. Each application adds one sample to each of the four.
    sources_.census([&](const AppCensus& c) {
      AddGauge(total, static_cast<double>(c.Total), {{"app", c.App}});
      AddGauge(free, static_cast<double>(c.Free), {{"app", c.App}});
      AddGauge(used, static_cast<double>(c.Used), {{"app", c.App}});
      AddGauge(assigning, static_cast<double>(c.Assigning), {{"app", c.App}});
    });
    // Moved out only now, when the samples of all applications are in them.
    for (auto* f : {&total, &free, &used, &assigning}) {
      families.push_back(std::move(*f));
    }
  }
  if (sources_.center) {
    if (const std::optional<mox::LinkStatus> st = sources_.center()) {
      auto up =
          Family("moxname_center_up", "1 while the center connection is open.", MetricType::Gauge);
      AddGauge(up, st->up ? 1 : 0);
      families.push_back(std::move(up));
      auto reg = Family("moxname_center_registered", "1 once the center accepted the registration.",
                        MetricType::Gauge);
      AddGauge(reg, st->registered ? 1 : 0);
      families.push_back(std::move(reg));
      auto answered = Family("moxname_center_keepalives_answered_total",
                             "Keep-alives the center answered.", MetricType::Counter);
      AddCounter(answered, static_cast<double>(st->keepAlivesAnswered));
      families.push_back(std::move(answered));
      // A negative round trip stands for no measurement, so the family is omitted instead of
      // showing a time below zero.
      if (st->keepAliveRtt.count() >= 0) {
        auto rtt =
            Family("moxname_center_keepalive_rtt_seconds",
                   "Round trip of the last keep-alive the center answered.", MetricType::Gauge);
        AddGauge(rtt, SecondsOf(st->keepAliveRtt));
        families.push_back(std::move(rtt));
      }
    }
  }
  if (sources_.nacos) {
    if (const std::optional<tessel::nacos::NamingHealth> h = sources_.nacos()) {
      auto reg = Family("moxname_nacos_registered",
                        "1 while the RPC endpoint is registered in Nacos.", MetricType::Gauge);
      // `registered` is compared as a number, so 2 is also reported as 1.
      AddGauge(reg, h->registered > 0 ? 1 : 0);
      families.push_back(std::move(reg));
      auto beat = Family("moxname_nacos_last_beat_answered",
                         "1 when the last Nacos heartbeat (or registration) was answered.",
                         MetricType::Gauge);
      AddGauge(beat, h->lastBeatAnswered ? 1 : 0);
      families.push_back(std::move(beat));
      auto failed = Family("moxname_nacos_beats_failed_total", "Nacos heartbeats that failed.",
                           MetricType::Counter);
      AddCounter(failed, static_cast<double>(h->beatsFailed));
      families.push_back(std::move(failed));
    }
  }
  auto start =
      Family("moxname_process_start_time_seconds",
             "When the process started, in seconds since the Unix epoch.", MetricType::Gauge);
  // An absolute time instead of an up time: the reader subtracts it from the current time, and a
  // changed value reveals a restart.
  AddGauge(start, Seconds(ProcessStartTime().time_since_epoch()).count());
  families.push_back(std::move(start));
  const BuildInfo b = Build();
  auto build =
      Family("moxname_build_info", "What the binary was built from; always 1.", MetricType::Gauge);
  // The facts are in the labels; the constant 1 lets a query multiply other series by this one to
  // attach them.
  AddGauge(build, 1,
           {{"build_time", b.BuildTime},
            {"branch", b.GitBranch},
            {"commit", b.GitCommitHash},
            {"toolchain", b.ToolchainVersion}});
  families.push_back(std::move(build));
  return prometheus::TextSerializer().Serialize(families);
}

// Like InitNames with a measurement around it. The result is recorded before the panic, so a
// failed load is counted too. The steady clock keeps wall clock changes out of the duration.
void TimedInitNames(NamePool& pool, Metrics& metrics, Metrics::Trigger trigger,
                    bool isReconnCenter) {
  const auto start = std::chrono::steady_clock::now();
  base::Error err = pool.InitNames(isReconnCenter);
  metrics.Reloaded(trigger, !err, std::chrono::steady_clock::now() - start);
  if (err) {
    xlog::Panicf("{}", err.Text());
  }
}

namespace {

// Wraps another handle: each event is counted first and then passed on, and the inner handle's
// result is returned unchanged. The count therefore includes events that the inner handle answers
// with an error.
class CountingHandle : public mox::ServerChangeNotifyHandle {
 public:
  CountingHandle(std::shared_ptr<mox::ServerChangeNotifyHandle> inner,
                 std::shared_ptr<Metrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}

  base::Error OnHandshake(mox::Socket* socket, const mox::CommonServer& server) override {
    // Handshakes and joins share one counter, so a server announced both ways counts twice.
    metrics_->Joined(server.ServerType);
    return inner_->OnHandshake(socket, server);
  }
  base::Error OnJoin(mox::Socket* socket, const mox::CommonServer& server) override {
    metrics_->Joined(server.ServerType);
    return inner_->OnJoin(socket, server);
  }
  base::Error OnLeave(mox::Socket* socket,
                      const mox::MsgCommonServerLeavePlatform& server) override {
    metrics_->Left(server.ServerType);
    return inner_->OnLeave(socket, server);
  }

 private:
  // Called without a null check, so both pointers must be set; the wrapper shares ownership of the
  // two objects for its whole life.
  const std::shared_ptr<mox::ServerChangeNotifyHandle> inner_;
  const std::shared_ptr<Metrics> metrics_;
};

}  // namespace

// The result is meant to take the place of `inner`; if both received the events, `inner` would
// handle each one twice.
std::shared_ptr<mox::ServerChangeNotifyHandle> CountCenterEvents(
    std::shared_ptr<mox::ServerChangeNotifyHandle> inner, std::shared_ptr<Metrics> metrics) {
  return std::make_shared<CountingHandle>(std::move(inner), std::move(metrics));
}

}  // namespace app
