#pragma once

// The process log: JSON lines on standard error with a shared threshold, sampling, caller
// locations and, from error level on, stack traces. Thread-safe throughout. Its state needs no
// dynamic initialisation, so other modules may log and set the threshold from their own static
// initialisers.
//
// Calls take fmt-style templates ("{}" placeholders) checked at compile time, and record the
// call site as "caller":
//   xlog::Infof("{} get name: {}", app, name);
//   xlog::Error("apps setting is empty");
//
// A value longer than 1 KiB is cut as base::LogValue cuts it (its first 1024 bytes, then
// "...(N bytes)"), so no caller can make one record huge; the templates are not values.
//
// Records go to standard error one write each, until `main` makes a BatchWriter: from then on
// records below error level are formatted on the calling thread into a buffer that the
// writer's thread writes out in batches, one write each, in the order they were logged.

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "base/log_value.hpp"

namespace xlog {

enum Level : std::int8_t {
  DebugLevel = -1,
  InfoLevel = 0,
  WarnLevel = 1,
  ErrorLevel = 2,
  DPanicLevel = 3,
  PanicLevel = 4,
  FatalLevel = 5,
};

// A template together with the place it was written.
template <class... Args>
struct FormatAt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};
template <class... Args>
using Format = FormatAt<std::type_identity_t<Args>...>;

// The first value of a joining call (Info, Warn, ...) together with the call site.
struct TextAt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> TextAt(
      const S& s, std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// Thrown by a panic-level record only inside a RecoverScope (the HTTP handler wrapper); what()
// is the message. Outside one, a panic-level record ends the process with exit status 2.
class PanicError : public std::exception {
 public:
  explicit PanicError(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// While one is alive on a thread, panic-level records on that thread throw PanicError instead
// of ending the process. Only the HTTP administration handler makes one.
class RecoverScope {
 public:
  RecoverScope();
  ~RecoverScope();
  RecoverScope(const RecoverScope&) = delete;
  RecoverScope& operator=(const RecoverScope&) = delete;
};

// True when the threshold lets a record of this level through (panic and above always "count":
// they are checked here only for writing).
bool Enabled(Level level);

// Writes one record: threshold, sampling, encoding, one write. At panic level it then panics
// (see PanicError), also when the threshold or the sampling held the record back; at fatal
// level it exits with status 1. The message is already formed.
void Write(Level level, std::string_view msg, const std::source_location& loc);

// Sets the shared threshold of both handles at once.
void SetLevel(std::int8_t level);
// The shared threshold in force.
std::int8_t GetLevel();

namespace internal {
struct Batch;
}

// While one lives, records below error level go into a buffer that its thread writes to
// standard error in batches: one write per batch, records in the order they were logged, a
// batch at most 5 ms after its first record or once it holds 16 KiB. Records at error level
// and above, the panic report and a base::Die report are written by their caller, after
// everything buffered before them, before the call returns. The buffer holds at most 32 KiB,
// so at most 64 KiB (that and the batch being written), and, as long as the writer thread gets
// the CPU, at most the last 10 ms of records are not yet on the file when the process is killed. A
// record that finds the buffer full is written by its caller together with the buffer: nothing is
// dropped or reordered, and the caller waits for standard error as every record did without a
// BatchWriter.
//
// One per process, made by `main` (a second one does nothing); Stop before any path that ends
// the process without destructors. A child forked while one lives writes its records itself.
class BatchWriter {
 public:
  BatchWriter();
  ~BatchWriter();  // Stop
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Writes what is buffered and joins the thread; from then on every record is written by its
  // caller. Idempotent.
  void Stop();

 private:
  std::unique_ptr<internal::Batch> batch_;
  std::thread thread_;
};

// Writes what a BatchWriter holds before it returns. Thread-safe.
void Flush();

// A text of the service's own that a record carries whole, however long (the used list after a
// reload). Every other value longer than base::kLogValueLimit is cut.
struct Whole {
  std::string_view text;
};

namespace detail {
// A value as a record shows it: formatted as fmt would, then cut (see the top of this file).
template <class T>
struct Capped {
  const T& value;
};

template <class T>
constexpr bool IsUncut = std::is_arithmetic_v<T> || std::is_same_v<T, std::nullptr_t> ||
                         std::is_same_v<T, base::LogValue> || std::is_same_v<T, Whole> ||
                         (std::is_pointer_v<T> && !std::is_same_v<T, const char*> &&
                          !std::is_same_v<T, char*>);

// Numbers, pointers and LogValues (already cut) pass as they are.
template <class T>
decltype(auto) Cap(const T& v) {
  if constexpr (IsUncut<std::remove_cvref_t<T>>) {
    return (v);
  } else {
    return Capped<T>{v};
  }
}

// Appends `text` cut as base::LogValue cuts it.
fmt::appender AppendCut(fmt::appender out, std::string_view text);

// Joins the values' default text forms: a blank between two neighbours only when neither is a
// text. `rest_is_text` has one flag per value of `rest`. `first` is cut like the others.
void Join(fmt::memory_buffer& out, std::string_view first, fmt::format_args rest,
          const bool* rest_is_text);

template <class T>
constexpr bool IsText =
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v<std::decay_t<T>, char*>;

template <class... Args>
void JoinValuesTo(fmt::memory_buffer& out, std::string_view first, const Args&... rest) {
  static constexpr bool kIsText[sizeof...(Args) + 1] = {IsText<Args>..., false};
  Join(out, first, fmt::make_format_args(Cap(rest)...), kIsText);
}

template <class... Args>
std::string JoinValues(std::string_view first, const Args&... rest) {
  fmt::memory_buffer out;
  JoinValuesTo(out, first, rest...);
  return fmt::to_string(out);
}

template <class... Args>
void FormatTo(fmt::memory_buffer& out, fmt::string_view f, const Args&... args) {
  fmt::vformat_to(fmt::appender(out), f, fmt::make_format_args(Cap(args)...));
}
}  // namespace detail

// A handle on the log. `logger` and `exposeLogger` share output, threshold and sampling; they
// differ only in which call they name as the caller, and since every call records its own
// site here, both name the line that called them.
class Logger {
 public:
  template <class... Args>
  void Debugf(Format<Args...> f, Args&&... args) const {
    Log(DebugLevel, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(Format<Args...> f, Args&&... args) const {
    Log(InfoLevel, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(Format<Args...> f, Args&&... args) const {
    Log(WarnLevel, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Errorf(Format<Args...> f, Args&&... args) const {
    Log(ErrorLevel, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  [[noreturn]] void Panicf(Format<Args...> f, Args&&... args) const {
    Log(PanicLevel, f, std::forward<Args>(args)...);
    std::terminate();  // not reached: Write panics
  }

  template <class... Args>
  void Debug(TextAt first, const Args&... rest) const {
    LogJoin(DebugLevel, first, rest...);
  }
  template <class... Args>
  void Info(TextAt first, const Args&... rest) const {
    LogJoin(InfoLevel, first, rest...);
  }
  template <class... Args>
  void Warn(TextAt first, const Args&... rest) const {
    LogJoin(WarnLevel, first, rest...);
  }
  template <class... Args>
  void Error(TextAt first, const Args&... rest) const {
    LogJoin(ErrorLevel, first, rest...);
  }
  template <class... Args>
  [[noreturn]] void Panic(TextAt first, const Args&... rest) const {
    LogJoin(PanicLevel, first, rest...);
    std::terminate();  // not reached: Write panics
  }

 private:
  // The message is formed on the stack (no allocation below 500 bytes).
  template <class... Args>
  static void Log(Level level, const Format<Args...>& f, Args&&... args) {
    if (level < DPanicLevel && !Enabled(level)) {
      return;
    }
    fmt::memory_buffer msg;
    detail::FormatTo(msg, f.fmt, args...);
    Write(level, std::string_view(msg.data(), msg.size()), f.loc);
  }
  template <class... Args>
  static void LogJoin(Level level, const TextAt& first, const Args&... rest) {
    if (level < DPanicLevel && !Enabled(level)) {
      return;
    }
    fmt::memory_buffer msg;
    detail::JoinValuesTo(msg, first.text, rest...);
    Write(level, std::string_view(msg.data(), msg.size()), first.loc);
  }
};

// `logger` serves the module-level operations below; `exposeLogger` is handed to the center
// link, which logs through it directly.
extern const Logger logger;
extern const Logger exposeLogger;

template <class... Args>
void Debugf(Format<Args...> f, Args&&... args) {
  logger.Debugf<Args...>(f, std::forward<Args>(args)...);
}
template <class... Args>
void Infof(Format<Args...> f, Args&&... args) {
  logger.Infof<Args...>(f, std::forward<Args>(args)...);
}
template <class... Args>
void Warnf(Format<Args...> f, Args&&... args) {
  logger.Warnf<Args...>(f, std::forward<Args>(args)...);
}
template <class... Args>
void Errorf(Format<Args...> f, Args&&... args) {
  logger.Errorf<Args...>(f, std::forward<Args>(args)...);
}
template <class... Args>
[[noreturn]] void Panicf(Format<Args...> f, Args&&... args) {
  logger.Panicf<Args...>(f, std::forward<Args>(args)...);
}
template <class... Args>
void Info(TextAt first, const Args&... rest) {
  logger.Info(first, rest...);
}
template <class... Args>
void Warn(TextAt first, const Args&... rest) {
  logger.Warn(first, rest...);
}
template <class... Args>
void Error(TextAt first, const Args&... rest) {
  logger.Error(first, rest...);
}
template <class... Args>
[[noreturn]] void Panic(TextAt first, const Args&... rest) {
  logger.Panic(first, rest...);
}

}  // namespace xlog

template <>
struct fmt::formatter<xlog::Whole> : fmt::formatter<std::string_view> {
  auto format(const xlog::Whole& w, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(w.text, ctx);
  }
};

// A value's own formatter, with the result cut.
template <class T>
struct fmt::formatter<xlog::detail::Capped<T>> : fmt::formatter<std::remove_cvref_t<T>> {
  auto format(const xlog::detail::Capped<T>& c, fmt::format_context& ctx) const {
    using Text = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<Text, std::string> || std::is_same_v<Text, std::string_view>) {
      if (c.value.size() <= base::kLogValueLimit) {
        return fmt::formatter<Text>::format(c.value, ctx);
      }
    }
    fmt::memory_buffer text;
    fmt::format_context sub(fmt::appender(text), ctx.args(), ctx.locale());
    fmt::formatter<Text>::format(c.value, sub);
    return xlog::detail::AppendCut(ctx.out(), std::string_view(text.data(), text.size()));
  }
};
