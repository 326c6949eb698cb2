#include "xlog/xlog.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "xlog/test_clock.hpp"

#include "base/die.hpp"

namespace xlog {
namespace {

using WallClock = std::chrono::system_clock;
using TickClock = std::chrono::steady_clock;

// Everything here is constant-initialised, so other modules may log from their own static
// initialisers, before this file's dynamic initialisation has run.
constinit std::atomic<std::int8_t> threshold{InfoLevel};
constinit std::atomic<internal::WallNow> wall_now{nullptr};
constinit std::atomic<internal::TickNow> tick_now{nullptr};
constinit thread_local int recover_depth = 0;
constinit std::mutex output_mu;

constexpr std::array<std::string_view, 7> kLevelNames = {"debug",  "info",  "warn", "error",
                                                         "dpanic", "panic", "fatal"};

// Sampling: per level and message, one window of kSampleTickNs opened by the record that starts
// it; the first kSampleFirst records of a window pass, then every kSampleThereafter-th.
constexpr int kSampleLevels = FatalLevel - DebugLevel + 1;
constexpr std::size_t kSampleCounters = 4096;
constexpr std::uint64_t kSampleFirst = 100;
constexpr std::uint64_t kSampleThereafter = 100;
constexpr std::int64_t kSampleTickNs = 1'000'000'000;

struct SampleCounter {
  std::atomic<std::int64_t> reset_at{0};
  std::atomic<std::uint64_t> count{0};
};
constinit SampleCounter sample_counters[kSampleLevels][kSampleCounters];

WallClock::time_point WallTime() {
  auto now = wall_now.load(std::memory_order_relaxed);
  return now ? now() : WallClock::now();
}

std::int64_t TickNs() {
  auto now = tick_now.load(std::memory_order_relaxed);
  auto t = now ? now() : TickClock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::uint32_t Fnv32a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The number of this record within its counter's window, opening a new window when the last
// one has run out.
std::uint64_t CountInWindow(SampleCounter& c, std::int64_t now_ns) {
  std::int64_t reset_at = c.reset_at.load();
  if (reset_at > now_ns) {
    return c.count.fetch_add(1) + 1;
  }
  c.count.store(1);
  if (!c.reset_at.compare_exchange_strong(reset_at, now_ns + kSampleTickNs)) {
    // Another thread opened the window at the same moment and also set the count to 1.
    return c.count.fetch_add(1) + 1;
  }
  return 1;
}

bool Sampled(Level level, std::string_view msg) {
  if (level < DebugLevel || level > FatalLevel) {
    return true;
  }
  auto& c = sample_counters[level - DebugLevel][Fnv32a(msg) % kSampleCounters];
  std::uint64_t n = CountInWindow(c, TickNs());
  return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
}

void AppendLevelName(std::string& out, Level level) {
  if (level >= DebugLevel && level <= FatalLevel) {
    out += kLevelNames[static_cast<std::size_t>(level - DebugLevel)];
  } else {
    fmt::format_to(std::back_inserter(out), "Level({})", static_cast<int>(level));
  }
}

// "YYYY-MM-DD hh:mm:ss.mmm" in local time, milliseconds truncated.
void AppendTs(std::string& out, WallClock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 ms);
}

// A JSON string; bytes that are not UTF-8 become U+FFFD.
void AppendJsonString(std::string& out, std::string_view s) {
  out +=
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "dir/file.cpp:12": the directory holding the source file, the file, the line.
std::string ShortCaller(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (auto last = file.rfind('/'); last != std::string_view::npos && last > 0) {
    if (auto prev = file.rfind('/', last - 1); prev != std::string_view::npos) {
      file.remove_prefix(prev + 1);
    }
  }
  return fmt::format("{}:{}", file, loc.line());
}

// Frames of the header's logging templates, which sit between the call site and Write (or are
// inlined into the call site).
bool IsLoggingFrame(std::string_view name) {
  static constexpr std::string_view kOps[] = {"Debugf", "Infof", "Warnf", "Errorf", "Panicf",
                                              "Debug",  "Info",  "Warn",  "Error",  "Panic"};
  auto pos = name.find("xlog::");
  if (pos == std::string_view::npos || (pos > 0 && name[pos - 1] != ' ')) {
    return false;
  }
  auto rest = name.substr(pos + 6);
  if (rest.starts_with("Logger::") || rest.starts_with("detail::")) {
    return true;
  }
  for (auto op : kOps) {
    if (rest.starts_with(op) && rest.size() > op.size() &&
        (rest[op.size()] == '<' || rest[op.size()] == '(')) {
      return true;
    }
  }
  return false;
}

void IgnoreSymbolError(void*, const char*, int) {}

struct CallSite {
  std::string function;
  std::string file;
  int line = 0;
};

// Called innermost first for the calls inlined at an address; the last call names the function
// that really holds the code and the line of the call in it.
int OnPcInfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* site = static_cast<CallSite*>(data);
  if (function) {
    site->function = function;
  }
  if (file) {
    site->file = file;
  }
  site->line = line;
  return 0;
}

void OnSymInfo(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  if (symbol) {
    static_cast<CallSite*>(data)->function = symbol;
  }
}

// One symbol table for the whole process, read on first use. Boost.Stacktrace's own lookups
// load one per thread and never free it: tens of MB and a fraction of a second for every
// thread that logs its first error. Lookups hold symbol_mu: the table reads parts of the debug
// information lazily, and error records are rare enough for one lookup at a time.
constinit std::mutex symbol_mu;

backtrace_state* SymbolTable() {
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/0, IgnoreSymbolError, nullptr);
  return state;
}

std::string Demangle(const std::string& name) {
  if (!name.starts_with("_Z")) {
    return name;
  }
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

// The call that returns to `return_address`: the call itself is the byte before it. Looking up
// the return address would name the line after the call, or the next function after a noreturn
// call (a panic at the end of a function). The caller holds symbol_mu.
CallSite Symbolize(const void* return_address) {
  auto pc = reinterpret_cast<std::uintptr_t>(return_address);
  if (pc > 0) {
    --pc;
  }
  CallSite site;
  if (auto* table = SymbolTable()) {
    // The debug information gives the file and line but, for functions of internal linkage,
    // only the bare name; the symbol table has the full one.
    backtrace_pcinfo(table, pc, OnPcInfo, IgnoreSymbolError, &site);
    backtrace_syminfo(table, pc, OnSymInfo, IgnoreSymbolError, &site);
  }
  site.function = site.function.empty() ? fmt::format("{:#x}", pc) : Demangle(site.function);
  return site;
}

// The stack from the frame after the one whose name starts with `from` outward, without the
// logging templates: "function\n\tfile:line" per frame, frames separated by line ends. When no
// frame carries that name (no symbols), the whole stack.
std::string FormatStack(const boost::stacktrace::stacktrace& st, std::string_view from) {
  std::vector<CallSite> sites;
  sites.reserve(st.size());
  {
    std::lock_guard lock(symbol_mu);
    for (const auto& frame : st) {
      sites.push_back(Symbolize(frame.address()));
    }
  }
  std::size_t first = 0;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    if (sites[i].function.starts_with(from)) {
      first = i + 1;
      break;
    }
  }
  while (first < sites.size() && IsLoggingFrame(sites[first].function)) {
    ++first;
  }
  std::string out;
  for (std::size_t i = first; i < sites.size(); ++i) {
    if (i > first) {
      out += '\n';
    }
    fmt::format_to(std::back_inserter(out), "{}\n\t{}:{}", sites[i].function, sites[i].file,
                   sites[i].line);
  }
  return out;
}

// Time and error of a failed write, on the error output (standard error as well), on a line of
// its own. The output lock is held.
void ReportWriteError(int err, bool mid_line) {
  auto t = WallClock::now();
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  char zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  char buf[128];
  auto text = fmt::format("{}{}.{:09} {} write error: write /dev/stderr: {}\n",
                          mid_line ? "\n" : "", date, ns, zone, strerror_r(err, buf, sizeof buf));
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

// The whole text to standard error under the output lock, so that records of different threads
// never interleave. Short writes and interrupts are retried; an output left non-blocking by
// someone else is waited on rather than losing the rest of the record.
void WriteOut(std::string_view text) {
  std::lock_guard lock(output_mu);
  bool mid_line = false;
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd out{STDERR_FILENO, POLLOUT, 0};
        ::poll(&out, 1, -1);
        continue;
      }
      ReportWriteError(errno, mid_line);
      return;
    }
    mid_line = true;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Emit(Level level, std::string_view msg, const std::source_location& loc,
          const std::string* stack) {
  std::string line;
  line.reserve(96 + msg.size() + (stack ? stack->size() : 0));
  line += R"({"level":")";
  AppendLevelName(line, level);
  line += R"(","ts":")";
  AppendTs(line, WallTime());
  line += R"(","caller":)";
  AppendJsonString(line, ShortCaller(loc));
  line += R"(,"msg":)";
  AppendJsonString(line, msg);
  if (stack) {
    line += R"(,"stacktrace":)";
    AppendJsonString(line, *stack);
  }
  line += "}\n";
  WriteOut(line);
}

// The abnormal end of a panic nobody recovers: the report, then exit status 2.
[[noreturn]] void AbnormalEnd(std::string_view msg, const std::string& stack) {
  // Under the output lock, so that no record of another thread cuts into the report.
  WriteOut(fmt::format("panic: {}\n\n{}\n", msg, stack));
  base::Die({});
}

std::terminate_handler previous_terminate = nullptr;

// A PanicError that escapes a thread ends the process like an unrecovered panic; anything
// else goes to the handler that was there before.
[[noreturn]] void OnTerminate() {
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const PanicError& p) {
      boost::stacktrace::stacktrace st;
      AbnormalEnd(p.what(), FormatStack(st, "xlog::(anonymous namespace)::OnTerminate"));
    } catch (...) {
    }
  }
  if (previous_terminate) {
    previous_terminate();
  }
  std::abort();
}

[[maybe_unused]] const bool kTerminateInstalled = [] {
  previous_terminate = std::set_terminate(OnTerminate);
  return true;
}();

}  // namespace

const Logger logger;
const Logger exposeLogger;

RecoverScope::RecoverScope() { ++recover_depth; }
RecoverScope::~RecoverScope() { --recover_depth; }

bool Enabled(Level level) { return level >= threshold.load(std::memory_order_relaxed); }

void SetLevel(std::int8_t level) { threshold.store(level, std::memory_order_relaxed); }

std::int8_t GetLevel() { return threshold.load(std::memory_order_relaxed); }

void Write(Level level, std::string_view msg, const std::source_location& loc) {
  const bool enabled = Enabled(level);
  if (!enabled && level < DPanicLevel) {
    return;
  }
  const bool written = enabled && Sampled(level, msg);
  const bool unrecovered_panic = level == PanicLevel && recover_depth == 0;
  std::string stack;
  if ((written && level >= ErrorLevel) || unrecovered_panic) {
    boost::stacktrace::stacktrace st;
    stack = FormatStack(st, "xlog::Write(");
  }
  if (written) {
    Emit(level, msg, loc, level >= ErrorLevel ? &stack : nullptr);
  }
  if (level == PanicLevel) {
    if (!unrecovered_panic) {
      throw PanicError(std::string(msg));
    }
    AbnormalEnd(msg, stack);
  }
  if (level == FatalLevel) {
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

namespace detail {

std::string Join(std::string_view first, fmt::format_args rest, const bool* rest_is_text) {
  std::string out(first);
  bool prev_is_text = true;
  for (int i = 0;; ++i) {
    auto arg = rest.get(i);
    if (!arg) {
      break;
    }
    if (!prev_is_text && !rest_is_text[i]) {
      out += ' ';
    }
    fmt::vformat_to(std::back_inserter(out), "{}", fmt::format_args(&arg, 1));
    prev_is_text = rest_is_text[i];
  }
  return out;
}

}  // namespace detail

namespace internal {

void SetClockForTest(WallNow now) { wall_now.store(now); }
void SetTickClockForTest(TickNow now) { tick_now.store(now); }

}  // namespace internal

}  // namespace xlog
