#pragma once

// Build information: when and from which source the binary was built. The texts are fixed at
// build time and read-only; safe from any thread.

#include <string>

namespace manager {

// Each is empty when the build could not tell (no git, or the tree is not a checkout).
extern const char* const BuildTime;
extern const char* const GitBranch;
extern const char* const GitCommitHash;
extern const char* const ToolchainVersion;

// "Build time: %s, Git branch: %s, Git commit hash: %s, Toolchain version: %s".
std::string GetBuildInfo();

}  // namespace manager
