#include "xlog/xlog.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/die.hpp"
#include "xlog/json.hpp"
#include "xlog/test_clock.hpp"

namespace xlog {
namespace {

using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// What a child process left behind: its exit status (-1 when a signal ended it), everything
// it wrote to standard error, and that output split into JSON records and other lines.
struct Child {
  int status = -1;
  std::string err;
  std::vector<ordered_json> records;
  std::vector<std::string> other_lines;
};

// Runs `body` in a forked child whose standard error is a pipe read here, so the log's real
// output and the real exit status are what the test sees. Every test logs in a child of its
// own, which therefore starts with the log's start state (threshold info, fresh counters).
// `killed`: the child kills itself, so its last line may be cut (kept in `other_lines`).
Child RunInChild(const std::function<void()>& body, bool killed = false) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    body();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  close(fds[1]);
  Child c;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    c.err.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  c.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  if (killed && !c.err.empty() && c.err.back() != '\n') {
    const std::size_t cut = c.err.rfind('\n') + 1;  // npos + 1 == 0
    c.other_lines.push_back(c.err.substr(cut));
    c.err.resize(cut);
  }
  std::size_t start = 0;
  while (start < c.err.size()) {
    std::size_t end = c.err.find('\n', start);
    if (end == std::string::npos) {
      end = c.err.size();
    }
    std::string line = c.err.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("{")) {
      auto rec = ordered_json::parse(line, nullptr, false);
      EXPECT_FALSE(rec.is_discarded()) << "not a JSON record: " << line.substr(0, 300);
      c.records.push_back(std::move(rec));
    } else {
      c.other_lines.push_back(std::move(line));
    }
  }
  return c;
}

std::vector<std::string> Keys(const ordered_json& rec) {
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) {
    keys.push_back(it.key());
  }
  return keys;
}

std::vector<std::string> Messages(const Child& c) {
  std::vector<std::string> msgs;
  for (const auto& r : c.records) {
    msgs.push_back(r.value("msg", ""));
  }
  return msgs;
}

struct ThresholdCase {
  const char* name;
  std::function<void()> set;  // run before the record, on another thread
  std::function<void()> log;
  const char* level;  // of the record; nullptr when it must be dropped
};

// The threshold starts at info and SetLevel, called from any thread, moves it for both handles.
TEST(XlogThresholdTest, FiltersBothHandles) {
  const ThresholdCase cases[] = {
      {"debug before any SetLevel", nullptr, [] { Debugf("starting {}", 1); }, nullptr},
      {"info before any SetLevel", nullptr, [] { Info("starting"); }, "info"},
      {"info at warn", [] { SetLevel(WarnLevel); }, [] { Infof("n={}", 1); }, nullptr},
      {"expose info at warn", [] { SetLevel(WarnLevel); }, [] { exposeLogger.Info("x"); }, nullptr},
      {"warn at warn", [] { SetLevel(WarnLevel); }, [] { Warn("w"); }, "warn"},
      {"expose warn at warn", [] { SetLevel(WarnLevel); }, [] { exposeLogger.Warnf("{}", 2); },
       "warn"},
      {"debug at debug", [] { SetLevel(DebugLevel); }, [] { exposeLogger.Debug("d"); }, "debug"},
      {"error at fatal", [] { SetLevel(FatalLevel); }, [] { Errorf("e"); }, nullptr},
      {"dpanic at fatal", [] { SetLevel(FatalLevel); }, [] { Write(DPanicLevel, "d", {}); },
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = RunInChild([&] {
      if (tc.set) {
        std::thread(tc.set).join();
      }
      tc.log();
    });
    EXPECT_EQ(c.status, 0);
    if (tc.level == nullptr) {
      EXPECT_TRUE(c.records.empty()) << c.err;
    } else {
      ASSERT_EQ(c.records.size(), 1u) << c.err;
      EXPECT_EQ(c.records[0]["level"], tc.level);
    }
  }
}

struct PanicCase {
  const char* name;
  std::function<void()> log;
  int status;
  const char* level;  // of the record; nullptr when none is written
  const char* msg;
  bool report;  // an abnormal-end report with the message follows
};

// Panic ends the process with status 2 even when the threshold holds its record back, fatal
// with status 1; dpanic is written like an error record and the process goes on.
TEST(XlogPanicTest, EndsTheProcess) {
  const PanicCase cases[] = {
      {"panic", [] { Panic("boom ", 7); }, 2, "panic", "boom 7", true},
      {"panicf on expose", [] { exposeLogger.Panicf("boom {}", 8); }, 2, "panic", "boom 8", true},
      {"panic held back by threshold",
       [] {
         SetLevel(FatalLevel);
         Panicf("quiet {}", 9);
       },
       2, nullptr, "quiet 9", true},
      {"fatal", [] { Write(FatalLevel, "fatal end", {}); }, 1, "fatal", "fatal end", false},
      {"dpanic",
       [] {
         Write(DPanicLevel, "odd", {});
         Info("after");
       },
       0, "dpanic", "odd", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = RunInChild(tc.log);
    EXPECT_EQ(c.status, tc.status) << c.err;
    if (tc.level == nullptr) {
      EXPECT_TRUE(c.records.empty()) << c.err;
    } else {
      ASSERT_GE(c.records.size(), 1u) << c.err;
      EXPECT_EQ(c.records[0]["level"], tc.level);
      EXPECT_EQ(c.records[0]["msg"], tc.msg);
      EXPECT_TRUE(c.records[0].contains("stacktrace"));
    }
    if (tc.report) {
      ASSERT_FALSE(c.other_lines.empty()) << c.err;
      EXPECT_EQ(c.other_lines[0], std::string("panic: ") + tc.msg);
    } else {
      EXPECT_TRUE(c.other_lines.empty()) << c.err;
    }
  }
}

// Inside a RecoverScope a panic throws PanicError with the message, whether or not its record
// was written, and the process goes on; after the scope a panic ends the process again.
TEST(XlogPanicTest, RecoverScopeTurnsPanicIntoException) {
  auto c = RunInChild([] {
    for (std::int8_t level : {InfoLevel, FatalLevel}) {
      SetLevel(level);
      try {
        RecoverScope scope;
        Panicf("handler {}", static_cast<int>(level));
      } catch (const PanicError& e) {
        std::fprintf(stderr, "recovered: %s\n", e.what());
      }
    }
    SetLevel(InfoLevel);
    Panic("unrecovered");
  });
  EXPECT_EQ(c.status, 2);
  EXPECT_EQ(Messages(c), (std::vector<std::string>{"handler 0", "unrecovered"}));
  ASSERT_GE(c.other_lines.size(), 3u) << c.err;
  EXPECT_EQ(c.other_lines[0], "recovered: handler 0");
  EXPECT_EQ(c.other_lines[1], "recovered: handler 5");
  EXPECT_EQ(c.other_lines[2], "panic: unrecovered");
}

// A PanicError that escapes a thread ends the process with status 2 and a report, not with the
// default terminate (abort).
TEST(XlogPanicTest, EscapedPanicErrorExitsWithTwo) {
  auto c = RunInChild([] { std::thread([] { throw PanicError("escaped"); }).join(); });
  EXPECT_EQ(c.status, 2) << c.err;
  EXPECT_THAT(c.err, HasSubstr("panic: escaped\n"));
}

std::atomic<std::int64_t> fake_tick_ns{1'000'000'000};
std::chrono::steady_clock::time_point FakeTick() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fake_tick_ns.load()));
}

// Within one second the first 100 records of a message are written, then only the 200th,
// 300th, ...; another message counts on its own, and a new second starts over.
TEST(XlogSamplingTest, FirstHundredThenEveryHundredth) {
  auto c = RunInChild([] {
    internal::SetTickClockForTest(FakeTick);
    auto same = [](int n) {
      for (int i = 0; i < n; ++i) {
        Info("same");
      }
    };
    same(100);
    Info("mark 100");
    same(1);  // the 101st
    Info("mark 101");
    same(98);  // up to the 199th
    Info("mark 199");
    same(1);  // the 200th
    same(99);
    exposeLogger.Info("same");  // the 300th: both handles share the counters
    fake_tick_ns += 999'999'999;
    same(1);  // 301st, still in the window
    fake_tick_ns += 1;
    same(1);  // opens a new window
  });
  EXPECT_EQ(c.status, 0);
  std::vector<std::string> want(100, "same");
  for (const char* m : {"mark 100", "mark 101", "mark 199", "same", "same", "same"}) {
    want.push_back(m);
  }
  EXPECT_EQ(Messages(c), want);
}

// Sampling counts per level: info records do not use up the window of the same text at warn.
TEST(XlogSamplingTest, CountsPerLevel) {
  auto c = RunInChild([] {
    internal::SetTickClockForTest(FakeTick);
    for (int i = 0; i < 150; ++i) {
      Info("text");
    }
    Warn("text");
  });
  ASSERT_EQ(c.records.size(), 101u);
  EXPECT_EQ(c.records.back()["level"], "warn");
}

[[gnu::noinline]] void LogErrorHere() {
  Error("line ", __LINE__);
  asm volatile("");
}

[[gnu::noinline]] void LogExposedErrorHere() {
  exposeLogger.Errorf("line {}", __LINE__);
  asm volatile("");
}

// A panic call is the last thing its function does (it does not return).
[[gnu::noinline]] void PanicHere() { Panic("line ", __LINE__); }

// Records from error level on carry a stack trace whose first frame is the function that
// logged ("name", then a tab and file:line of the call); lower records carry none.
TEST(XlogStacktraceTest, StartsAtTheLoggingCall) {
  auto c = RunInChild([] {
    LogErrorHere();
    LogExposedErrorHere();
    try {
      RecoverScope scope;
      PanicHere();
    } catch (const PanicError&) {
    }
    Warn("no trace");
  });
  ASSERT_EQ(c.records.size(), 4u) << c.err;
  const char* functions[] = {"LogErrorHere", "LogExposedErrorHere", "PanicHere"};
  for (int i = 0; i < 3; ++i) {
    const auto& rec = c.records[static_cast<std::size_t>(i)];
    SCOPED_TRACE(rec.dump());
    ASSERT_TRUE(rec.contains("stacktrace"));
    std::string line = rec["msg"].get<std::string>().substr(5);
    std::string trace = rec["stacktrace"];
    auto first_end = trace.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    auto second_end = trace.find('\n', first_end + 1);
    std::string frame = trace.substr(0, first_end);
    std::string where = trace.substr(first_end + 1, second_end - first_end - 1);
    EXPECT_THAT(frame, HasSubstr(functions[i]));
    EXPECT_TRUE(where.starts_with("\t/")) << where;
    EXPECT_TRUE(where.ends_with("xlog/xlog_test.cpp:" + line)) << where;
    EXPECT_THAT(trace, HasSubstr("XlogStacktraceTest_StartsAtTheLoggingCall_Test"));
    EXPECT_THAT(trace, Not(HasSubstr("xlog::Write"))) << trace;
  }
  EXPECT_FALSE(c.records[3].contains("stacktrace"));
}

long RssKb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) {
      break;
    }
  }
  if (f) {
    std::fclose(f);
  }
  return kb;
}

// Stack traces from new threads reuse the process's one symbol table: logging errors from many
// short-lived threads does not keep a copy of the debug information per thread.
TEST(XlogStacktraceTest, NewThreadsShareTheSymbolTable) {
  constexpr int kThreads = 8;
  auto c = RunInChild([] {
    Error("warm up");
    long before = RssKb();
    for (int t = 0; t < kThreads; ++t) {
      std::thread([] { Error("from a new thread"); }).join();
    }
    std::fprintf(stderr, "rss %ld %ld\n", before, RssKb());
  });
  ASSERT_EQ(c.records.size(), static_cast<std::size_t>(kThreads + 1)) << c.err;
  EXPECT_TRUE(c.records.back().contains("stacktrace"));
  ASSERT_EQ(c.other_lines.size(), 1u) << c.err;
  long before = 0;
  long after = 0;
  ASSERT_EQ(std::sscanf(c.other_lines[0].c_str(), "rss %ld %ld", &before, &after), 2);
  EXPECT_LT(after - before, 16 * 1024) << "kB grown over " << kThreads << " threads";
}

// True when `s` has a digit wherever `shape` has a 'd' and the same character elsewhere.
bool HasShape(const std::string& s, std::string_view shape) {
  if (s.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

std::chrono::system_clock::time_point FakeWall() {
  using namespace std::chrono;
  // 02:21:43.1237 UTC, which is 10:21:43.1237 at UTC+8.
  return sys_days{year{2026} / 3 / 4} + hours{2} + minutes{21} + seconds{43} + microseconds{123700};
}

// A record is one object with "level", "ts", "caller", "msg" in this order; "ts" is local time
// with milliseconds truncated, "caller" the directory, file and line of the call of either
// handle, and "f" templates are formatted.
TEST(XlogFormatTest, RecordFields) {
  auto c = RunInChild([] {
    setenv("TZ", "XST-8", 1);
    tzset();
    internal::SetClockForTest(FakeWall);
    Infof("{} get name: {} at {}", "app", "n1", __LINE__);
    exposeLogger.Warn("at ", __LINE__);
    internal::SetClockForTest(nullptr);
    Info("real clock");
  });
  ASSERT_EQ(c.records.size(), 3u) << c.err;
  EXPECT_THAT(c.err, ::testing::StartsWith(R"({"level":"info","ts":"2026-03-04 10:21:43.123",)"));
  for (const auto& rec : c.records) {
    EXPECT_EQ(Keys(rec), (std::vector<std::string>{"level", "ts", "caller", "msg"}));
  }
  EXPECT_EQ(c.records[0]["ts"], "2026-03-04 10:21:43.123");
  EXPECT_EQ(c.records[1]["ts"], "2026-03-04 10:21:43.123");
  std::string msg0 = c.records[0]["msg"];
  ASSERT_TRUE(msg0.starts_with("app get name: n1 at ")) << msg0;
  EXPECT_EQ(c.records[0]["caller"], "xlog/xlog_test.cpp:" + msg0.substr(20));
  std::string msg1 = c.records[1]["msg"];
  EXPECT_EQ(c.records[1]["caller"], "xlog/xlog_test.cpp:" + msg1.substr(3));
  EXPECT_EQ(c.records[1]["level"], "warn");
  EXPECT_TRUE(HasShape(c.records[2]["ts"], "dddd-dd-dd dd:dd:dd.ddd")) << c.records[2]["ts"];
  auto with_trace = RunInChild([] { Error("e"); });
  ASSERT_EQ(with_trace.records.size(), 1u);
  EXPECT_EQ(Keys(with_trace.records[0]),
            (std::vector<std::string>{"level", "ts", "caller", "msg", "stacktrace"}));
}

// Messages reach the record unchanged through JSON escaping; bytes that are not UTF-8 are
// replaced, and neither breaks the line.
TEST(XlogFormatTest, EscapesMessages) {
  const std::string tricky = "quote \" backslash \\ newline \n tab \t ctl \x01 slash / \xc3\xa9";
  auto c = RunInChild([&] {
    Info(tricky);
    Info("bad \xff\xfe utf-8 \xc3");
    Info("next");
  });
  ASSERT_EQ(c.records.size(), 3u) << c.err;
  EXPECT_EQ(c.records[0]["msg"], tricky);
  EXPECT_EQ(c.records[1]["msg"], "bad \xef\xbf\xbd\xef\xbf\xbd utf-8 \xef\xbf\xbd");
  EXPECT_EQ(c.records[2]["msg"], "next");
}

// An info record of about `chunk.size()` times sizeof...(I) bytes: "big T N " and the chunk
// once per I, each a value of its own (a single value is cut at 1 KiB).
template <std::size_t... I>
void LogBig(bool error, int t, int n, std::string_view chunk, std::index_sequence<I...>) {
  if (error) {
    exposeLogger.Error("big ", t, " ", n, " ", ((void)I, chunk)...);
  } else {
    Info("big ", t, " ", n, " ", ((void)I, chunk)...);
  }
}

// "big T N " and 64 chunks of 1000 bytes: 64 kB, more than a batch holds.
void LogBig(bool error, int t, int n) {
  const std::string chunk(1000, static_cast<char>('a' + t));
  LogBig(error, t, n, chunk, std::make_index_sequence<64>());
}

// Parses "big T N " and checks the 64 chunks; the record's thread and number.
std::pair<int, int> CheckBig(const ordered_json& rec) {
  const std::string msg = rec["msg"];
  int t = -1;
  int n = -1;
  int used = 0;
  EXPECT_EQ(std::sscanf(msg.c_str(), "big %d %d %n", &t, &n, &used), 2) << msg.substr(0, 100);
  EXPECT_TRUE(msg.substr(static_cast<std::size_t>(used)) ==
              std::string(64000, static_cast<char>('a' + t)))
      << msg.substr(0, 100);
  return {t, n};
}

class XlogConcurrencyTest : public ::testing::TestWithParam<bool> {
 protected:
  // The child logs through a BatchWriter when the parameter says so.
  static std::unique_ptr<BatchWriter> MaybeBatch() {
    return GetParam() ? std::make_unique<BatchWriter>() : nullptr;
  }
};

// Records of many threads at once come out as whole lines, each one parseable, in each thread's
// order, none lost (records are larger than a pipe holds, so each write blocks part-way).
TEST_P(XlogConcurrencyTest, WholeLines) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 10;
  auto c = RunInChild([] {
    auto batch = MaybeBatch();
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &start] {
        // The first stack trace of a thread loads the debug information; after that all
        // threads log at once.
        LogBig(true, t, 0);
        start.arrive_and_wait();
        for (int i = 1; i < kPerThread; ++i) {
          LogBig(i % 3 == 0, t, i);
        }
      });
    }
    for (auto& th : threads) {
      th.join();
    }
  });
  EXPECT_EQ(c.status, 0);
  std::string others;
  for (const auto& l : c.other_lines) {
    others += l.substr(0, 300) + "\n";
  }
  EXPECT_TRUE(c.other_lines.empty()) << others;
  std::vector<int> next(kThreads, 0);
  for (const auto& rec : c.records) {
    auto [t, n] = CheckBig(rec);
    ASSERT_TRUE(t >= 0 && t < kThreads) << t;
    EXPECT_EQ(n, next[static_cast<std::size_t>(t)]) << "thread " << t;
    next[static_cast<std::size_t>(t)] = n + 1;
  }
  EXPECT_EQ(c.records.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
}

// Records larger than the pipe still come out whole when the output is non-blocking: the
// writer waits for room instead of dropping the rest of the line.
TEST_P(XlogConcurrencyTest, NonBlockingOutput) {
  auto c = RunInChild([&] {
    fcntl(STDERR_FILENO, F_SETFL, fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
    auto batch = MaybeBatch();
    for (int i = 0; i < 5; ++i) {
      LogBig(false, 0, i);
      Infof("small {}", i);
    }
  });
  EXPECT_EQ(c.status, 0);
  EXPECT_TRUE(c.other_lines.empty()) << c.other_lines.front().substr(0, 300);
  ASSERT_EQ(c.records.size(), 10u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(CheckBig(c.records[static_cast<std::size_t>(2 * i)]), std::make_pair(0, i));
    EXPECT_EQ(c.records[static_cast<std::size_t>(2 * i + 1)]["msg"], fmt::format("small {}", i));
  }
}

INSTANTIATE_TEST_SUITE_P(Output, XlogConcurrencyTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Batched" : "Direct"; });

struct JoinCase {
  std::string got;
  std::string want;
};

// Joining puts a blank between two neighbouring values only when neither is a text.
TEST(XlogJoinTest, BlanksBetweenNonTexts) {
  std::string s = "str";
  const char* p = "ptr";
  const JoinCase cases[] = {
      {detail::JoinValues("a"), "a"},
      {detail::JoinValues("a", 1, 2), "a1 2"},
      {detail::JoinValues("a", 1, "b", 2), "a1b2"},
      {detail::JoinValues("x", 1.5, true, 'c'), "x1.5 true c"},
      {detail::JoinValues("x", s, 3, p, 4, 5), "xstr3ptr4 5"},
      {detail::JoinValues("", 1, 2, 3), "1 2 3"},
      {detail::JoinValues("n=", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17),
       "n=1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.got, tc.want);
  }
}

std::string NlohmannString(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string OurString(std::string_view s) {
  std::string out = "prefix";
  internal::AppendJsonString(out, s);
  return out.substr(6);
}

// Our escaper gives nlohmann's bytes: escapes by name and \u00xx, U+007F and valid UTF-8 as
// they are, and one U+FFFD per broken sequence (overlong forms, surrogates, code points past
// U+10FFFF, stray continuation bytes, sequences broken or cut off by the end).
TEST(XlogEscapeTest, MatchesNlohmann) {
  const std::string cases[] = {
      "",
      "plain text / slash",
      "quote \" backslash \\ b \b f \f n \n r \r t \t",
      std::string("nul \0 one \x01 us \x1f del \x7f", 22),
      "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",           // 2, 3 and 4 bytes
      "\xc0\xaf \xc1\xbf \xe0\x80\xaf \xf0\x80\x80\xaf",  // overlong
      "\xed\xa0\x80 \xed\xbf\xbf",                        // surrogates
      "\xf4\x90\x80\x80 \xf5\x80\x80\x80 \xff \xfe",      // past U+10FFFF
      "\x80 \xbf \x80\x80",                               // stray continuations
      "\xc3\x28 \xe2\x82\x28 \xf0\x9f\x98\x28",           // broken by an ASCII byte
      "\xe2\x82\xc3\xa9 \xf0\x9f\xf0\x9f\x98\x80",        // broken by a new lead byte
      "cut off \xf0\x9f\x98",
      "cut off \xe2",
      "\xc3",
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(OurString(tc), NlohmannString(tc)) << testing::PrintToString(tc);
  }
  // Random texts biased towards the bytes that matter: ASCII, controls, lead and continuation
  // bytes, and whole valid sequences.
  std::mt19937 rng(12345);
  const std::string pieces[] = {"\xc3\xa9",
                                "\xe2\x82\xac",
                                "\xf0\x9f\x98\x80",
                                "\xed\x9f\xbf",
                                "\xf4\x8f\xbf\xbf",
                                "\"",
                                "\\",
                                "\n"};
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    const int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) {
      switch (rng() % 5) {
        case 0:
          text += static_cast<char>(0x20 + rng() % 0x60);
          break;
        case 1:
          text += static_cast<char>(rng() % 0x20);
          break;
        case 2:
          text += static_cast<char>(0x80 + rng() % 0x40);
          break;
        case 3:
          text += static_cast<char>(0xC0 + rng() % 0x40);
          break;
        default:
          text += pieces[rng() % std::size(pieces)];
      }
    }
    ASSERT_EQ(OurString(text), NlohmannString(text)) << testing::PrintToString(text);
  }
}

struct CutCase {
  const char* name;
  std::function<void()> log;
  std::string msg;
};

// A value longer than 1 KiB is cut to its first 1024 bytes (fewer when that would split a UTF-8
// sequence) with its whole length noted, in either kind of call; shorter values, numbers, the
// template and values already cut by base::LogValue are as they were.
TEST(XlogFormatTest, CutsLongValues) {
  const std::string k(1024, 'k');
  const std::string long_text = k + "tail";
  const std::string utf8 = std::string(1023, 'u') + "\xc3\xa9" + "more";
  const std::string wide(2000, 'w');
  const CutCase cases[] = {
      {"short values", [] { Infof("{} and {:>4}", std::string(1024, 'x'), 7); },
       std::string(1024, 'x') + " and    7"},
      {"string", [&] { Infof("v={} end", long_text); }, "v=" + k + "...(1028 bytes) end"},
      {"string_view and C string",
       [&] { Infof("{}|{}", std::string_view(long_text), long_text.c_str()); },
       k + "...(1028 bytes)|" + k + "...(1028 bytes)"},
      {"utf-8 kept whole", [&] { Infof("{}", utf8); }, std::string(1023, 'u') + "...(1029 bytes)"},
      {"formatted with a width", [] { Infof("{:>1500}", "x"); },
       std::string(1024, ' ') + "...(1500 bytes)"},
      {"LogValue not cut twice", [&] { Infof("{}", base::LogValue(wide)); },
       std::string(1024, 'w') + "...(2000 bytes)"},
      {"joined values", [&] { Info("first ", long_text, 1, 2); },
       "first " + k + "...(1028 bytes)1 2"},
      {"joined first value", [&] { exposeLogger.Warn(long_text, "!"); }, k + "...(1028 bytes)!"},
      {"a text of our own kept whole", [&] { Infof("list: {}", Whole{wide}); }, "list: " + wide},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = RunInChild(tc.log);
    ASSERT_EQ(c.records.size(), 1u) << c.err;
    EXPECT_EQ(c.records[0]["msg"], tc.msg);
  }
}

std::atomic<std::int64_t> window_tick_ns{0};
// Every record opens a window of its own: sampling drops nothing.
std::chrono::steady_clock::time_point NewWindowEachTime() {
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(window_tick_ns.fetch_add(2'000'000'000)));
}

struct ExitCase {
  const char* name;
  std::function<void(std::unique_ptr<BatchWriter>&)> end;  // after the threads are joined
};

// 8 threads log at once through a BatchWriter, records of many sizes and now and then an error
// (written at once): every record is whole, each thread's records are in its order, and none is
// lost however the process ends in order: the writer's destructor, exit() with the writer still
// there, or Stop and _Exit as `main` does when work is left behind.
TEST(XlogBatchTest, EightThreadsKeepOrderAndLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  const ExitCase cases[] = {
      {"destructor", [](auto& w) { w.reset(); }},
      {"exit", [](auto&) { std::exit(0); }},
      {"stop and _Exit",
       [](auto& w) {
         w->Stop();
         std::_Exit(0);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = RunInChild([&] {
      internal::SetTickClockForTest(NewWindowEachTime);
      auto writer = std::make_unique<BatchWriter>();
      std::latch start(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &start] {
          start.arrive_and_wait();
          for (int i = 0; i < kPerThread; ++i) {
            const std::string pad(static_cast<std::size_t>((i * 37 + t) % 700), 'p');
            if (i % 500 == 499) {
              Errorf("t{} n{} {}", t, i, pad);
            } else if (i % 2 == 0) {
              Infof("t{} n{} {}", t, i, pad);
            } else {
              exposeLogger.Warn("t", t, " n", i, " ", pad);
            }
          }
        });
      }
      for (auto& th : threads) {
        th.join();
      }
      tc.end(writer);
    });
    EXPECT_EQ(c.status, 0);
    EXPECT_TRUE(c.other_lines.empty()) << c.other_lines.front().substr(0, 300);
    std::vector<int> next(kThreads, 0);
    for (const auto& rec : c.records) {
      const std::string msg = rec["msg"];
      int t = -1;
      int n = -1;
      int used = 0;
      ASSERT_EQ(std::sscanf(msg.c_str(), "t%d n%d %n", &t, &n, &used), 2) << msg;
      ASSERT_TRUE(t >= 0 && t < kThreads) << msg;
      EXPECT_EQ(n, next[static_cast<std::size_t>(t)]) << msg;
      EXPECT_EQ(msg.size() - static_cast<std::size_t>(used),
                static_cast<std::size_t>((n * 37 + t) % 700));
      next[static_cast<std::size_t>(t)] = n + 1;
    }
    EXPECT_EQ(c.records.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
  }
}

struct NowCase {
  const char* name;
  std::function<void()> last;     // after the info records, before the kill
  std::vector<std::string> msgs;  // of the records on the file
  const char* other;              // the first line that is not a record, or nullptr
};

// With a BatchWriter, an error record, a panic, a base::Die report and an xlog::Flush are on the
// file when their call returns, with every record logged before them: a SIGKILL right after
// loses none of them; a panic and a Die end the process with status 2 after their report.
TEST(XlogBatchTest, ErrorsAndEndsAreOnTheFileWhenTheCallReturns) {
  const std::vector<std::string> infos = {"i0", "i1", "i2"};
  auto with = [&](std::vector<std::string> more) {
    auto all = infos;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const NowCase cases[] = {
      {"error", [] { Errorf("e{}", 1); }, with({"e1"}), nullptr},
      {"flush", [] { Flush(); }, infos, nullptr},
      {"dpanic", [] { Write(DPanicLevel, "dp", {}); }, with({"dp"}), nullptr},
      {"panic", [] { Panic("boom"); }, with({"boom"}), "panic: boom"},
      {"panic held back",
       [] {
         SetLevel(FatalLevel);
         Panic("quiet");
       },
       infos, "panic: quiet"},
      {"die", [] { base::Die("died\n"); }, infos, "died"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = RunInChild(
        [&] {
          // Never destroyed: only the kill or the end in `last` ends the process.
          new BatchWriter();
          for (const auto& m : infos) {
            Info(m);
          }
          tc.last();
          kill(getpid(), SIGKILL);
        },
        true);
    EXPECT_EQ(Messages(c), tc.msgs) << c.err;
    if (tc.other) {
      EXPECT_EQ(c.status, 2);
      ASSERT_FALSE(c.other_lines.empty()) << c.err;
      EXPECT_EQ(c.other_lines[0], tc.other);
    } else {
      EXPECT_EQ(c.status, -1);
      EXPECT_TRUE(c.other_lines.empty()) << c.err;
    }
  }
}

struct StuckCase {
  const char* name;
  std::chrono::milliseconds before_die;  // after the last record
};

// A Die ends the process with status 2 within a bound even when standard error is a full,
// non-blocking pipe nobody reads: whether Die's own flush meets the full pipe (it comes before
// the batch's time) or the writer thread is stuck on it holding the output.
TEST(XlogBatchTest, DieEndsTheProcessWhenStandardErrorIsFull) {
  const StuckCase cases[] = {
      {"flush on the full pipe", std::chrono::milliseconds(0)},
      {"writer stuck on the full pipe", std::chrono::milliseconds(100)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      dup2(fds[1], STDERR_FILENO);
      close(fds[1]);
      fcntl(STDERR_FILENO, F_SETFL, fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
      const std::string fill(4096, 'x');
      while (::write(STDERR_FILENO, fill.data(), fill.size()) > 0) {
      }
      new BatchWriter();
      Info("held");
      std::this_thread::sleep_for(tc.before_die);
      base::Die("died\n");
    }
    close(fds[1]);
    // The read end stays open and unread until the child has ended.
    int ws = 0;
    pid_t done = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((done = waitpid(pid, &ws, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      ADD_FAILURE() << "the child did not end within 20 s";
    } else {
      EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 2) << ws;
    }
    close(fds[0]);
  }
}

struct KillCase {
  const char* name;
  int threads;
  int per_thread;
};

// The child logs `per_thread` records of one size on each of `threads` threads through a
// BatchWriter, waits `quiet` after the last one, and kills itself with SIGKILL.
Child LogThenKill(const KillCase& tc, std::chrono::milliseconds quiet) {
  return RunInChild(
      [&] {
        internal::SetTickClockForTest(NewWindowEachTime);
        new BatchWriter();
        std::vector<std::thread> threads;
        for (int t = 0; t < tc.threads; ++t) {
          threads.emplace_back([t, &tc] {
            for (int i = 0; i < tc.per_thread; ++i) {
              Infof("t{} n{:06} {}", t, i, std::string_view("padding to a fixed size"));
            }
          });
        }
        for (auto& th : threads) {
          th.join();
        }
        std::this_thread::sleep_for(quiet);
        kill(getpid(), SIGKILL);
      },
      true);
}

// What a killed child left: the bytes of the records it logged but did not leave, and what is
// wrong with those it left (empty when they are, per thread, its first records, whole and in
// order).
struct Left {
  std::size_t lost_bytes = 0;
  std::string fault;
};

Left LeftBehind(const KillCase& tc, const Child& c) {
  if (c.status != -1) {
    return {0, fmt::format("status {}", c.status)};
  }
  if (c.records.empty()) {
    return {0, "no record on the file: " + c.err.substr(0, 300)};
  }
  const std::size_t record_bytes = c.records[0].dump().size() + 1;
  std::vector<int> next(static_cast<std::size_t>(tc.threads), 0);
  std::size_t kept_bytes = 0;
  for (const auto& rec : c.records) {
    int t = -1;
    int n = -1;
    const std::string msg = rec["msg"];
    if (std::sscanf(msg.c_str(), "t%d n%d", &t, &n) != 2 || t < 0 || t >= tc.threads ||
        n != next[static_cast<std::size_t>(t)]) {
      return {0, "out of place: " + msg};
    }
    next[static_cast<std::size_t>(t)] = n + 1;
    kept_bytes += rec.dump().size() + 1;
  }
  return {static_cast<std::size_t>(tc.threads * tc.per_thread) * record_bytes - kept_bytes, ""};
}

// A SIGKILL right after a burst of records loses at most 64 KiB of them (the buffer and the
// batch being written): the records on the file are, per thread, its first ones, whole. The
// kill finds the buffer at any fill, so each case runs five times.
TEST(XlogBatchTest, KillLosesAtMost64KiB) {
  const KillCase cases[] = {
      {"one thread", 1, 20000},
      {"four threads", 4, 5000},
  };
  for (const auto& tc : cases) {
    for (int run = 0; run < 5; ++run) {
      SCOPED_TRACE(fmt::format("{}, run {}", tc.name, run));
      const Child c = LogThenKill(tc, std::chrono::milliseconds(0));
      const Left left = LeftBehind(tc, c);
      EXPECT_EQ(left.fault, "");
      EXPECT_LE(left.lost_bytes, 64u * 1024) << c.records.size() << " records kept";
    }
  }
}

// A SIGKILL 10 ms after the last record loses nothing: a batch is written 5 ms after its first
// record. That needs the writer thread to get the CPU in time, which a loaded machine may deny
// once in a while, so each case has three tries; a writer that waits too long fails all three.
TEST(XlogBatchTest, KillTenMillisecondsLaterLosesNothing) {
  const KillCase cases[] = {
      {"a few records", 1, 20},
      {"four threads", 4, 2000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Left left{SIZE_MAX, ""};
    for (int attempt = 1; attempt <= 3 && (left.lost_bytes != 0 || !left.fault.empty());
         ++attempt) {
      left = LeftBehind(tc, LogThenKill(tc, std::chrono::milliseconds(10)));
      if (left.lost_bytes != 0 || !left.fault.empty()) {
        std::fprintf(stderr, "%s: try %d lost %zu bytes %s\n", tc.name, attempt, left.lost_bytes,
                     left.fault.c_str());
      }
    }
    EXPECT_EQ(left.fault, "");
    EXPECT_EQ(left.lost_bytes, 0u);
  }
}

}  // namespace
}  // namespace xlog
