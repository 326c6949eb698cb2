#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "manager/manager.hpp"

namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool IsDigits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The build line carries a well-formed time, a full commit hash (or nothing) and the toolchain.
TEST(BuildInfo, LineHasTheFourTextsInOrder) {
  const std::string time = manager::BuildTime;
  ASSERT_EQ(time.size(), 19u) << time;
  EXPECT_TRUE(IsDigits(time, 0, 4) && time[4] == '-' && IsDigits(time, 5, 2) && time[7] == '-' &&
              IsDigits(time, 8, 2) && time[10] == ' ' && IsDigits(time, 11, 2) && time[13] == ':' &&
              IsDigits(time, 14, 2) && time[16] == ':' && IsDigits(time, 17, 2))
      << time;
  const std::string hash = manager::GitCommitHash;
  EXPECT_TRUE(hash.empty() || (hash.size() == 40 &&
                               hash.find_first_not_of("0123456789abcdef") == std::string::npos))
      << hash;
  EXPECT_EQ(hash.empty(), std::string(manager::GitBranch).empty());
  EXPECT_FALSE(std::string(manager::ToolchainVersion).empty());
  EXPECT_EQ(manager::GetBuildInfo(), "Build time: " + time + ", Git branch: " + manager::GitBranch +
                                         ", Git commit hash: " + hash +
                                         ", Toolchain version: " + manager::ToolchainVersion);
}

// A source tree that is not a checkout gives empty git texts and does not fail the build.
TEST(BuildInfo, SourceOutsideACheckoutGivesEmptyTexts) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("manager_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "src");
  const auto out = dir / "build_info.cpp";
  const std::string cmd =
      std::string("\"") + MOX_CMAKE_COMMAND + "\" -DSOURCE_DIR=" + (dir / "src").string() +
      " -DOUTPUT=" + out.string() + " \"-DTOOLCHAIN=GNU 1.2\" -P \"" + MOX_BUILD_INFO_SCRIPT + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string text = ReadFile(out);
  std::filesystem::remove_all(dir);
  EXPECT_NE(text.find("GitBranch = R\"mox()mox\""), std::string::npos) << text;
  EXPECT_NE(text.find("GitCommitHash = R\"mox()mox\""), std::string::npos) << text;
  EXPECT_NE(text.find("ToolchainVersion = R\"mox(GNU 1.2)mox\""), std::string::npos) << text;
}

}  // namespace
