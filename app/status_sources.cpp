#include "app/status_sources.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/names/name_pool.hpp"
#include "app/probes.hpp"
#include "manager/manager.hpp"
#include "xlog/xlog.hpp"

namespace app {

namespace {

status::UsedName::State StateOf(const UsedName& n) {
  if (n.Assigning) {
    return status::UsedName::State::kAssigning;
  }
  switch (n.How) {
    case UsedHow::kJoined:
      return status::UsedName::State::kJoined;
    case UsedHow::kCenter:
      return status::UsedName::State::kMarked;
    case UsedHow::kHandedOut:
    case UsedHow::kUnknown:
      break;
  }
  return status::UsedName::State::kUsed;
}

}  // namespace

status::ConfigSummary SummaryOf(const config::Config& cfg) {
  status::ConfigSummary s;
  s.name = cfg.Name;
  s.port = cfg.Port;
  s.httpport = cfg.HTTPPort;
  s.server_table_name = cfg.ServerTableName;
  s.recycle_timeout = cfg.RecycleTimeout;
  if (cfg.Nacos) {
    s.nacos = fmt::format("{}:{} ({})", cfg.Nacos->IP, cfg.Nacos->Port, cfg.Nacos->NamesapceID);
  }
  if (cfg.MainDB && !cfg.MainDB->Host.empty()) {
    s.maindb = fmt::format("{}:{}/{}", cfg.MainDB->Host, cfg.MainDB->Port, cfg.MainDB->Dbname);
  }
  if (cfg.Center) {
    s.center = fmt::format("{}:{} as {}", cfg.Center->IP, cfg.Center->Port, cfg.Center->Name);
  }
  s.http_token = !cfg.HTTPToken.empty();
  return s;
}

StatusSources::StatusSources(std::shared_ptr<NamePool> pool,
                             std::shared_ptr<const config::Config> cfg,
                             std::chrono::system_clock::time_point started)
    : pool_(std::move(pool)), summary_(SummaryOf(*cfg)), apps_(cfg->Apps), started_(started) {}

void StatusSources::SetCenter(std::function<status::CenterStatus()> center) {
  std::lock_guard lock(mu_);
  center_ = std::move(center);
}

void StatusSources::SetStopping() {
  std::lock_guard lock(mu_);
  stopping_ = true;
}

status::Report StatusSources::Collect(const status::Query& q) const {
  status::Report r;
  r.version = manager::GetBuildInfo();
  r.started = started_;
  r.now = std::chrono::system_clock::now();
  r.config = summary_;
  r.config.loglevel = xlog::GetLevel();
  {
    // Under the lock: the owner clears the center's source before the link goes.
    std::lock_guard lock(mu_);
    r.stopping = stopping_;
    if (center_) {
      r.center = center_();
    }
  }
  if (const auto nacos = NacosHealth()) {
    r.nacos.registered = nacos->registered > 0;
    r.nacos.last_beat_answered = nacos->lastBeatAnswered;
    r.nacos.beats_failed = nacos->beatsFailed;
  }
  if (!pool_) {
    return r;
  }
  r.loaded = pool_->Loaded();
  if (!q.apps) {
    return r;
  }
  // Steady-clock instants of the pool as wall-clock ones.
  const auto steady_now = std::chrono::steady_clock::now();
  const auto wall = [&](std::chrono::steady_clock::time_point t) {
    return r.now + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - steady_now);
  };
  pool_->Census([&](const AppCensus& c) {
    if (q.app && *q.app != c.App) {
      return;
    }
    status::AppStatus a;
    a.app = c.App;
    if (const auto it = apps_.find(c.App); it != apps_.end()) {
      a.prefix = it->second;
    }
    a.total = c.Total;
    a.free = c.Free;
    a.used = c.Used;
    a.assigning = c.Assigning;
    r.apps.push_back(std::move(a));
  });
  for (status::AppStatus& a : r.apps) {
    // Being assigned: the used names whose watch still waits. The census counts the waiting
    // watches, which include those of names given back (PutName, a leave) before their time
    // ran out; those names are free.
    a.assigning = 0;
    a.names.reserve(a.used);
    pool_->VisitUsed(a.app, [&](const UsedName& n) {
      status::UsedName u;
      u.ID = n.ID;
      u.Name = std::string(n.Name);
      u.state = StateOf(n);
      if (n.Assigning) {
        ++a.assigning;
        u.since = wall(n.Since);
        u.deadline = wall(n.Deadline);
      }
      a.names.push_back(std::move(u));
    });
  }
  return r;
}

status::CenterStatus CenterStatusOf(const mox::LinkStatus& s) {
  status::CenterStatus c;
  c.up = s.up;
  c.registered = s.registered;
  if (s.keepAliveRtt.count() >= 0) {
    c.keepalive_rtt = std::chrono::duration_cast<std::chrono::milliseconds>(s.keepAliveRtt);
  }
  return c;
}

}  // namespace app
