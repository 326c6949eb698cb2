#pragma once

// The framework's own logger: whole lines on standard output,
// "YYYY/MM/DD HH:MM:SS [ERROR] text". Thread-safe: a line is written whole under a lock.
//
//   tessel::logger().Errorf("tessel.Server.serveTransport: failed to read request: {}", text);

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tessel {

enum class LogLevel { kDebug, kInfo, kError };

// "[DEBUG]", "[INFO]", "[ERROR]".
std::string_view LogLevelTag(LogLevel level);

// The logging interface: fmt-style templates, formatted before the line is handed on.
class Logger {
 public:
  virtual ~Logger() = default;

  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::kDebug, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::kError, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::kInfo, fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes one line with the level's tag and the formatted text.
  virtual void Log(LogLevel level, std::string_view text) = 0;
};

// Writes "date time [TAG] text\n" in local time to its output (standard output unless
// replaced).
class DefaultLogger : public Logger {
 public:
  // Receives each whole line, line end included.
  using Output = std::function<void(std::string_view line)>;

  DefaultLogger();
  explicit DefaultLogger(Output output);

  void Log(LogLevel level, std::string_view text) override;

  // Replaces the output and returns the previous one (tests capture lines this way).
  Output SetOutput(Output output);

 private:
  std::mutex mu_;
  Output stdout_;
};

// The one logger of the framework (`logger`).
DefaultLogger& logger();

}  // namespace tessel
