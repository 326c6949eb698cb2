#pragma once

// The service's metrics in the Prometheus text format (0.0.4), for "/metrics" of the
// administration port. Counters and histograms are fed by the parts that see the events (the
// RPC receiver, the center handler, the pool's watches, the reloads); the gauges are read from
// the probes when a scrape asks for them: the pool's census, the center link, the Nacos
// registration and the process. Names start with "moxname_", in base units (seconds), counters
// end in "_total".
//
// Thread-safe. Feeding a counter or a histogram takes no lock of the pool and never waits on
// anything but a histogram's own short lock; a scrape holds no pool lock longer than one table's
// own and allocates nothing per name.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "app/names/name_pool.hpp"
#include "mox/link.hpp"
#include "mox/server_types.hpp"
#include "tessel/registry/nacos/naming_client.hpp"
#include "tessel/server.hpp"

namespace app {

class Metrics : public NamePoolEvents {
 public:
  // What a scrape reads besides the counters; each may be empty (its gauges are then left out).
  struct Sources {
    std::function<void(const std::function<void(const AppCensus&)>&)> census;
    std::function<std::optional<mox::LinkStatus>()> center;
    std::function<std::optional<tessel::nacos::NamingHealth>()> nacos;
  };

  enum class GetOutcome { kHandedOut, kNoName, kAppNotExist, kAppNameEmpty };
  enum class PutOutcome { kDone, kParamInvalid, kAppNotExist };
  enum class Trigger { kRPC, kHTTP, kCenter };

  // `apps`: the configured applications, whose per-application series exist from the start.
  explicit Metrics(const std::vector<std::string>& apps);
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Before the first scrape.
  void SetSources(Sources sources);

  void GetName(GetOutcome outcome);
  void PutName(PutOutcome outcome);
  // Joins (handshakes alike) and leaves the center announced, by server type.
  void Joined(std::uint32_t serverType);
  void Left(std::uint32_t serverType);
  void Reloaded(Trigger trigger, bool ok, std::chrono::nanoseconds took);
  // One RPC call of a method of the name service, from its request to its reply.
  void Called(std::string_view method, std::chrono::nanoseconds took);

  // NamePoolEvents: a watch ran out without a join; a watch ended by its server's join.
  void Recycled(const std::string& app) override;
  void WatchJoined(const std::string& app, std::chrono::nanoseconds sinceHandOut) override;

  // The text exposition of every metric.
  std::string Scrape() const;

  // What the RPC server tells of every call of the name service (Server::SetCallObserver):
  // each timed by method.
  tessel::CallObserver CallObserver();

 private:
  struct PerApp {
    prometheus::Counter* recycles = nullptr;
    prometheus::Counter* watchJoins = nullptr;
    prometheus::Histogram* handOutToJoin = nullptr;
  };
  const PerApp* App(const std::string& app) const;

  std::shared_ptr<prometheus::Registry> registry_;
  Sources sources_;
  std::map<std::string, PerApp, std::less<>> apps_;  // fixed after construction
  prometheus::Family<prometheus::Counter>* joins_ = nullptr;
  prometheus::Family<prometheus::Counter>* leaves_ = nullptr;
  prometheus::Counter* get_[4] = {};
  prometheus::Counter* put_[3] = {};
  prometheus::Counter* reloads_[3][2] = {};
  prometheus::Histogram* reloadSeconds_ = nullptr;
  prometheus::Histogram* callSeconds_[3] = {};  // GetName, PutName, Reload
};

// InitNames of `pool` whose failure ends the process (a panic-level record with the pool's
// error, as app::InitNames), counted and timed as a reload by `trigger` first.
void TimedInitNames(NamePool& pool, Metrics& metrics, Metrics::Trigger trigger,
                    bool isReconnCenter = false);

// The center's change handler `inner`, with its joins, handshakes and leaves counted by server
// type before they go on to it.
std::shared_ptr<mox::ServerChangeNotifyHandle> CountCenterEvents(
    std::shared_ptr<mox::ServerChangeNotifyHandle> inner, std::shared_ptr<Metrics> metrics);

}  // namespace app
