#include "tessel/logger.hpp"

#include <cctype>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessel {
namespace {

struct Parsed {
  std::tm local{};
  std::string rest;  // after "date time ", without the line end
};

// Splits "YYYY/MM/DD HH:MM:SS rest\n"; nullopt when the line has another shape.
std::optional<Parsed> parse(const std::string& line) {
  const std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size() + 1 || line.back() != '\n') {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) {
      return std::nullopt;
    }
  }
  Parsed p;
  p.local.tm_year = std::stoi(line.substr(0, 4)) - 1900;
  p.local.tm_mon = std::stoi(line.substr(5, 2)) - 1;
  p.local.tm_mday = std::stoi(line.substr(8, 2));
  p.local.tm_hour = std::stoi(line.substr(11, 2));
  p.local.tm_min = std::stoi(line.substr(14, 2));
  p.local.tm_sec = std::stoi(line.substr(17, 2));
  p.local.tm_isdst = -1;
  p.rest = line.substr(shape.size(), line.size() - shape.size() - 1);
  return p;
}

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

  const char* const rest[] = {"[ERROR] x 5", "[INFO] started names", "[DEBUG] plain"};
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    auto p = parse(lines_[i]);
    ASSERT_TRUE(p.has_value()) << lines_[i];
    EXPECT_EQ(p->rest, rest[i]);
    const std::time_t stamped = std::mktime(&p->local);  // local time, as written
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
  const std::string tail = " " + std::string(64, 'x');
  for (const std::string& line : lines_) {
    auto p = parse(line);
    ASSERT_TRUE(p.has_value()) << line;
    ASSERT_TRUE(p->rest.starts_with("[ERROR] tessel.test: thread ")) << line;
    ASSERT_TRUE(p->rest.ends_with(tail)) << line;
    ASSERT_EQ(p->rest.find('\n'), std::string::npos) << line;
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
