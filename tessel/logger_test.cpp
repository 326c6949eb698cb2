#include "tessel/logger.hpp"

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessel {
namespace {

// Collects the lines a logger writes.
class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() : logger_([this](std::string_view line) { lines_.emplace_back(line); }) {}

  DefaultLogger logger_;
  std::vector<std::string> lines_;
};

// A line is local date and time, the level's tag and the formatted text: "x {}" with 5 reads
// "YYYY/MM/DD HH:MM:SS [ERROR] x 5".
TEST_F(LoggerTest, LineFormat) {
  const std::time_t before = std::time(nullptr);
  logger_.Errorf("x {}", 5);
  logger_.Infof("started {}", "names");
  logger_.Debugf("plain");
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(lines_.size(), 3u);

  const std::regex shape(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)\n$)");
  const char* const rest[] = {"[ERROR] x 5", "[INFO] started names", "[DEBUG] plain"};
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines_[i], m, shape)) << lines_[i];
    EXPECT_EQ(m[7], rest[i]);
    std::tm local{};
    local.tm_year = std::stoi(m[1]) - 1900;
    local.tm_mon = std::stoi(m[2]) - 1;
    local.tm_mday = std::stoi(m[3]);
    local.tm_hour = std::stoi(m[4]);
    local.tm_min = std::stoi(m[5]);
    local.tm_sec = std::stoi(m[6]);
    local.tm_isdst = -1;
    const std::time_t stamped = std::mktime(&local);  // local time, as written
    EXPECT_GE(stamped, before - 1);
    EXPECT_LE(stamped, after + 1);
  }
}

// Lines from many threads arrive whole and one after another.
TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        logger_.Errorf("tessel.test: thread {} line {} {}", t, i, std::string(64, 'x'));
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  ASSERT_EQ(lines_.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex shape(R"(^\S+ \S+ \[ERROR\] tessel\.test: thread \d line \d+ x{64}\n$)");
  for (const std::string& line : lines_) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
  }
}

// The framework's logger can be pointed elsewhere and back.
TEST(FrameworkLoggerTest, OutputIsReplaceable) {
  std::vector<std::string> lines;
  auto previous = logger().SetOutput([&](std::string_view line) { lines.emplace_back(line); });
  logger().Errorf("tessel.test: {}", "captured");
  logger().SetOutput(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" [ERROR] tessel.test: captured\n"), std::string::npos);
}

}  // namespace
}  // namespace tessel
