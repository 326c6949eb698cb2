#pragma once

// What "/status" and "/readyz" read, gathered by the process's owner as the parts start: the
// pool from the start, the center link once it is registered, Nacos once the RPC service is
// made (through the kit's registry), and the stop once a stop reason came. Collect makes the
// record from them; a source not set yet reads as down. Thread-safe: the setters come from the
// start-up thread, Collect from the administration port's loop (the links only) or the short lane
// (the names too).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/http_status.hpp"
#include "config/config.hpp"
#include "mox/link.hpp"

namespace app {

class NamePool;

// The configuration as /status shows it: addresses, names and sizes; never `maindb.pass`,
// `center.password` or the administration key, only whether a key is asked for.
status::ConfigSummary SummaryOf(const config::Config& cfg);

// The center link's record for the status, from its snapshot.
status::CenterStatus CenterStatusOf(const mox::LinkStatus& s);

class StatusSources {
 public:
  StatusSources(std::shared_ptr<NamePool> pool, std::shared_ptr<const config::Config> cfg,
                std::chrono::system_clock::time_point started);

  // The center link's snapshot; cleared (empty) before the link goes.
  void SetCenter(std::function<status::CenterStatus()> center);
  void SetStopping();

  status::Report Collect(const status::Query& q) const;

 private:
  const std::shared_ptr<NamePool> pool_;
  const status::ConfigSummary summary_;
  const std::map<std::string, std::string> apps_;
  const std::chrono::system_clock::time_point started_;
  mutable std::mutex mu_;
  std::function<status::CenterStatus()> center_;
  bool stopping_ = false;
};

}  // namespace app
