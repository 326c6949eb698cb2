#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "internal/pkg/manager/manager.hpp"

namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The build line carries a well-formed time, a full commit hash (or nothing) and the toolchain.
TEST(BuildInfo, LineHasTheFourTextsInOrder) {
  const std::string line = manager::GetBuildInfo();
  const std::regex form(
      "Build time: \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}, Git branch: [^,]*, "
      "Git commit hash: ([0-9a-f]{40})?, Toolchain version: .+");
  EXPECT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_EQ(std::string(manager::GitCommitHash).empty(), std::string(manager::GitBranch).empty())
      << line;
}

// A source tree that is not a checkout gives empty git texts and does not fail the build.
TEST(BuildInfo, SourceOutsideACheckoutGivesEmptyTexts) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("manager_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "src");
  const auto out = dir / "build_info.cpp";
  // CMake needs the -D definitions before -P to see them in the script. The toolchain argument is
  // quoted because its value contains a space.
  const std::string cmd =
      std::string("\"") + MOX_CMAKE_COMMAND + "\" -DSOURCE_DIR=" + (dir / "src").string() +
      " -DOUTPUT=" + out.string() + " \"-DTOOLCHAIN=GNU 1.2\" -P \"" + MOX_BUILD_INFO_SCRIPT + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string text = ReadFile(out);
  // The text is already in memory, so the directory goes before the checks and a failed one leaves
  // nothing behind.
  std::filesystem::remove_all(dir);
  EXPECT_NE(text.find("GitBranch = R\"mox()mox\""), std::string::npos) << text;
  EXPECT_NE(text.find("GitCommitHash = R\"mox()mox\""), std::string::npos) << text;
  EXPECT_NE(text.find("ToolchainVersion = R\"mox(GNU 1.2)mox\""), std::string::npos) << text;
}

}  // namespace
