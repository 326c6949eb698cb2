#include "xlog/xlog.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <latch>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
Child RunInChild(const std::function<void()>& body) {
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

// Records of many threads at once come out as whole lines, each one parseable, none lost
// (records are larger than a pipe holds, so each write blocks part-way).
TEST(XlogConcurrencyTest, WholeLines) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 10;
  constexpr std::size_t kPad = 200'000;
  auto c = RunInChild([] {
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &start] {
        const std::string pad(kPad, static_cast<char>('a' + t));
        // The first stack trace of a thread loads the debug information; after that all
        // threads log at once.
        exposeLogger.Errorf("t{} n{} {}", t, 0, pad);
        start.arrive_and_wait();
        for (int i = 1; i < kPerThread; ++i) {
          if (i % 3 == 0) {
            exposeLogger.Errorf("t{} n{} {}", t, i, pad);
          } else {
            Infof("t{} n{} {}", t, i, pad);
          }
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
  std::set<std::string> seen;
  for (const auto& rec : c.records) {
    std::string msg = rec["msg"];
    auto sp = msg.find(' ', msg.find(' ') + 1);
    std::string head = msg.substr(0, sp);
    int t = std::atoi(head.c_str() + 1);
    EXPECT_TRUE(msg.substr(sp + 1) == std::string(kPad, static_cast<char>('a' + t))) << head;
    seen.insert(head);
  }
  EXPECT_EQ(c.records.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// Records larger than the pipe still come out whole when the output is non-blocking: the
// writer waits for room instead of dropping the rest of the line.
TEST(XlogConcurrencyTest, NonBlockingOutput) {
  const std::string big(200'000, 'x');
  auto c = RunInChild([&] {
    fcntl(STDERR_FILENO, F_SETFL, fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
    for (int i = 0; i < 5; ++i) {
      Infof("{} {}", i, big);
    }
  });
  EXPECT_EQ(c.status, 0);
  EXPECT_TRUE(c.other_lines.empty()) << c.other_lines.front().substr(0, 300);
  ASSERT_EQ(c.records.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(c.records[static_cast<std::size_t>(i)]["msg"] == fmt::format("{} {}", i, big));
  }
}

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

}  // namespace
}  // namespace xlog
