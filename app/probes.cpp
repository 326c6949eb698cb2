#include "app/probes.hpp"

#include <memory>

#include "manager/manager.hpp"
#include "moxsdk/moxsdk.hpp"
#include "tessel/registry/nacos/nacos.hpp"

namespace app {

namespace {
// Made during static initialisation, before main runs.
const std::chrono::system_clock::time_point kStarted = std::chrono::system_clock::now();
}  // namespace

std::chrono::system_clock::time_point ProcessStartTime() { return kStarted; }

BuildInfo Build() {
  return BuildInfo{manager::BuildTime, manager::GitBranch, manager::GitCommitHash,
                   manager::ToolchainVersion};
}

std::optional<tessel::nacos::NamingHealth> NacosHealth() {
  auto registry = std::dynamic_pointer_cast<tessel::nacos::Registry>(moxsdk::GetRegistry());
  if (!registry) {
    return std::nullopt;
  }
  return registry->Client().Health();
}

}  // namespace app
