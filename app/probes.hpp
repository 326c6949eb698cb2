#pragma once

// Read-only probes of the process for metrics and status pages: when the process started, what
// it was built from, and how its Nacos registration fares. The pool's own probes are
// NamePool::Census and NamePool::VisitUsed, the center link's mox::Link::Status. None of them
// waits on a peer or a loop. Thread-safe.

#include <chrono>
#include <optional>

#include "tessel/registry/nacos/naming_client.hpp"

namespace app {

// When the process started (its static initialisation), by the system clock.
std::chrono::system_clock::time_point ProcessStartTime();

// The build texts of manager, each empty when the build could not tell.
struct BuildInfo {
  const char* BuildTime;
  const char* GitBranch;
  const char* GitCommitHash;
  const char* ToolchainVersion;
};
BuildInfo Build();

// The Nacos registration of the service kit's registry; none before the kit has made one, or
// when its registry is not a Nacos one.
std::optional<tessel::nacos::NamingHealth> NacosHealth();

}  // namespace app
