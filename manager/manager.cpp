#include "manager/manager.hpp"

#include <fmt/format.h>

namespace manager {

std::string GetBuildInfo() {
  return fmt::format("Build time: {}, Git branch: {}, Git commit hash: {}, Toolchain version: {}",
                     BuildTime, GitBranch, GitCommitHash, ToolchainVersion);
}

}  // namespace manager
