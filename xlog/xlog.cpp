#include "xlog/xlog.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "xlog/json.hpp"
#include "xlog/output.hpp"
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

void AppendDigits(std::string& out, long v, int width) {
  char d[20];
  int n = 0;
  do {
    d[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < static_cast<int>(sizeof d));
  for (int i = n; i < width; ++i) {
    out += '0';
  }
  while (n > 0) {
    out += d[--n];
  }
}

// "YYYY-MM-DD hh:mm:ss.mmm" in local time, milliseconds truncated. The local time of a second
// is kept per thread: localtime_r takes a process-wide lock.
void AppendTs(std::string& out, WallClock::time_point t) {
  struct SecondText {
    std::int64_t second = INT64_MIN;
    char text[24] = {};
    std::size_t size = 0;
  };
  constinit thread_local SecondText last;
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  if (secs.count() != last.second) {
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    localtime_r(&tt, &tm);
    auto r = fmt::format_to_n(last.text, sizeof last.text, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec);
    last.size = std::min(r.size, sizeof last.text);
    last.second = secs.count();
  }
  out.append(last.text, last.size);
  AppendDigits(out, static_cast<long>(ms), 3);
}

// "dir/file.cpp:12" as a JSON string: the directory holding the source file, the file, the line.
void AppendCaller(std::string& out, const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (auto last = file.rfind('/'); last != std::string_view::npos && last > 0) {
    if (auto prev = file.rfind('/', last - 1); prev != std::string_view::npos) {
      file.remove_prefix(prev + 1);
    }
  }
  // Escaping "file:line" whole or the file alone before ":line" gives the same bytes: ':' and
  // digits end an unfinished UTF-8 sequence the way the end of the text does.
  internal::AppendJsonString(out, file);
  out.pop_back();
  out += ':';
  AppendDigits(out, static_cast<long>(loc.line()), 1);
  out += '"';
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

// The thread's buffer for a record, kept between records; a thread whose buffer is already
// destroyed (a record from another thread_local's destructor) uses one of its own.
struct LineBuffer {
  std::string text;
  ~LineBuffer() { gone = true; }
  static constinit thread_local bool gone;
};
constinit thread_local bool LineBuffer::gone = false;
thread_local LineBuffer line_buffer;

void Emit(Level level, std::string_view msg, const std::source_location& loc,
          const std::string* stack) {
  std::string own;
  std::string& line = LineBuffer::gone ? own : line_buffer.text;
  line.clear();
  line += R"({"level":")";
  AppendLevelName(line, level);
  line += R"(","ts":")";
  AppendTs(line, WallTime());
  line += R"(","caller":)";
  AppendCaller(line, loc);
  line += R"(,"msg":)";
  internal::AppendJsonString(line, msg);
  if (stack) {
    line += R"(,"stacktrace":)";
    internal::AppendJsonString(line, *stack);
  }
  line += "}\n";
  internal::Put(line, /*now=*/level >= ErrorLevel);
  if (line.capacity() > 64 * 1024) {
    std::string().swap(line);  // a rare huge record does not stay with the thread
  }
}

// The abnormal end of a panic nobody recovers: the report, then exit status 2.
[[noreturn]] void AbnormalEnd(std::string_view msg, const std::string& stack) {
  // After everything logged before it, in one write, so that no record of another thread cuts
  // into the report.
  internal::Put(fmt::format("panic: {}\n\n{}\n", msg, stack), /*now=*/true);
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
  Flush();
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
    Flush();
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

namespace detail {

fmt::appender AppendCut(fmt::appender out, std::string_view text) {
  const std::size_t kept = base::LogValueKept(text);
  out = std::copy_n(text.data(), kept, out);
  if (kept < text.size()) {
    out = fmt::format_to(out, "...({} bytes)", text.size());
  }
  return out;
}

void Join(fmt::memory_buffer& out, std::string_view first, fmt::format_args rest,
          const bool* rest_is_text) {
  AppendCut(fmt::appender(out), first);
  bool prev_is_text = true;
  for (int i = 0;; ++i) {
    auto arg = rest.get(i);
    if (!arg) {
      break;
    }
    if (!prev_is_text && !rest_is_text[i]) {
      out.push_back(' ');
    }
    fmt::vformat_to(fmt::appender(out), "{}", fmt::format_args(&arg, 1));
    prev_is_text = rest_is_text[i];
  }
}

}  // namespace detail

namespace internal {

void SetClockForTest(WallNow now) { wall_now.store(now); }
void SetTickClockForTest(TickNow now) { tick_now.store(now); }

}  // namespace internal

}  // namespace xlog
