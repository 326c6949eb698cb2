/*
 * Turns each record into one finished line, then hands it to the current output under a mutex that
 * output swaps also take. Formatting happens before the lock, so threads wait for each other only
 * while a line is written.
 */
#include "tessel/logger.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tessel {

namespace {

void writeStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string_view LogLevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "[DEBUG]";
    case LogLevel::kInfo:
      return "[INFO]";
    case LogLevel::kError:
      return "[ERROR]";
  }
  return "[ERROR]";
}

DefaultLogger::DefaultLogger() : stdout_(writeStdout) {}

DefaultLogger::DefaultLogger(Output output) : stdout_(std::move(output)) {}

void DefaultLogger::Log(LogLevel level, std::string_view text) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  // `tm` counts years from 1900 and months from 0: 124 and 0 print as 2024/01.
  const std::string line = fmt::format(
      "{:04}/{:02}/{:02} {:02}:{:02}:{:02} {} {}\n", local.tm_year + 1900, local.tm_mon + 1,
      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, LogLevelTag(level), text);
  // The output runs under this non-recursive mutex, so it must not log to or swap the same logger.
  // An empty output drops the line.
  std::lock_guard lock(mu_);
  if (stdout_) {
    stdout_(line);
  }
}

DefaultLogger::Output DefaultLogger::SetOutput(Output output) {
  std::lock_guard lock(mu_);
  std::swap(stdout_, output);
  return output;
}

DefaultLogger& logger() {
  static DefaultLogger instance;
  return instance;
}

}  // namespace tessel
