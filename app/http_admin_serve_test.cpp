// The administration port on real sockets without a database: what it answers, its bounds on
// size and time, what slow and idle peers cost, where it listens, and how it stops.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/http_admin.hpp"
#include "app/http_test_client.hpp"
#include "app/names/name_pool_fixture_test.hpp"
#include "xlog/xlog.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Answer;
using test_support::Exchange;
using test_support::GetRequest;
using test_support::Logs;
using test_support::ReadAnswer;
using test_support::Socket;

constexpr char kVersion[] =
    "Build time: t, Git branch: b, Git commit hash: c, Toolchain version: v";

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A reload that blocks until the test opens the gate. Shared with the worker that runs it, and
// opened at the latest by the fixture's tear-down, so that no worker stays blocked.
struct Gate {
  void Enter(bool on_loop) {
    entered_on_loop = on_loop;
    std::call_once(entered_once, [this] { entered_promise.set_value(); });
    opened.wait();
  }
  void Open() {
    std::call_once(open_once, [this] { open_promise.set_value(); });
  }
  bool WaitEntered() { return entered.wait_for(10s) == std::future_status::ready; }

  std::atomic<bool> entered_on_loop{true};
  std::promise<void> entered_promise;
  std::future<void> entered = entered_promise.get_future();
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  std::once_flag entered_once;
  std::once_flag open_once;
};

class HTTPServeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gate->Open();
    admin_http.reset();
  }

  // Serves on `address` with the given options; the runtime and "/version" are the fixture's
  // unless set.
  int Start(HTTPAdmin::Options options = {}, const std::string& address = "127.0.0.1:0") {
    if (options.runtime == nullptr) {
      options.runtime = &rt;
    }
    if (!options.version) {
      options.version = [] { return std::string(kVersion); };
    }
    if (!options.reload) {
      options.reload = [this] { ++reloads; };
    }
    admin_http = std::make_unique<HTTPAdmin>(std::move(options));
    auto port = admin_http->Start(address);
    EXPECT_TRUE(port.has_value()) << port.error().Text();
    return port.value_or(0);
  }

  base::Runtime rt{base::Runtime::Options{.loops = 2}};
  std::optional<base::Runtime> single;  // for a test that wants one loop
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::atomic<int> reloads{0};
  std::unique_ptr<HTTPAdmin> admin_http;
};

struct RouteCase {
  const char* name;
  std::string request;
  int status;
  std::string body;
  bool closes;  // the server ends the connection after the answer
};

// Every method reaches the two paths (the query is not part of the path); any other path is 404
// with an empty body, the profiling pages included; a request that is no HTTP gets 400 and the
// connection ends.
TEST_F(HTTPServeTest, Routes) {
  const int port = Start();
  const std::vector<RouteCase> cases = {
      {"get version", GetRequest("/version"), 200, kVersion, false},
      {"delete version", "DELETE /version HTTP/1.1\r\nHost: a\r\n\r\n", 200, kVersion, false},
      {"unknown method", "FOO /version HTTP/1.1\r\nHost: a\r\n\r\n", 200, kVersion, false},
      {"query", GetRequest("/version?x=1"), 200, kVersion, false},
      {"post body", "POST /version HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", 200,
       kVersion, false},
      {"chunked body",
       "PUT /version HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       200, kVersion, false},
      {"reload", "PATCH /reload HTTP/1.1\r\nHost: a\r\n\r\n", 200, "done", false},
      {"root", GetRequest("/"), 404, "", false},
      {"other", GetRequest("/nope"), 404, "", false},
      {"trailing slash", GetRequest("/version/"), 404, "", false},
      {"case", GetRequest("/VERSION"), 404, "", false},
      {"profiling", GetRequest("/debug/pprof/"), 404, "", false},
      {"profile", GetRequest("/debug/pprof/heap"), 404, "", false},
      {"not http", "garbage\r\n\r\n", 400, "", true},
      {"bad version", "GET /version HTTP/9\r\nHost: a\r\n\r\n", 400, "", true},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Socket s = Socket::Connect("127.0.0.1", port);
    ASSERT_TRUE(s.Send(c.request));
    std::string buffered;
    const auto a = ReadAnswer(s, buffered);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->head;
    EXPECT_EQ(a->body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(a->Header("Content-Type"), "text/plain; charset=utf-8");
    }
    if (c.closes) {
      EXPECT_EQ(a->Header("Connection"), "close");
      EXPECT_EQ(s.ReadToEnd(5s), "");
    } else {
      // Still open: a second request on it is answered.
      ASSERT_TRUE(s.Send(GetRequest("/version")));
      const auto again = ReadAnswer(s, buffered);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, kVersion);
    }
  }
  EXPECT_EQ(reloads, 1);
}

// HEAD gets the head of the GET answer with its length and no body bytes.
TEST_F(HTTPServeTest, HeadHasNoBody) {
  const int port = Start();
  const Socket s = Socket::Connect("127.0.0.1", port);
  ASSERT_TRUE(s.Send("HEAD /version HTTP/1.1\r\nHost: a\r\n\r\n" + GetRequest("/nope")));
  std::string buffered;
  const auto head = ReadAnswer(s, buffered, 10s, /*head_only=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(sizeof(kVersion) - 1));
  // The next bytes on the connection are the answer to the next request.
  const auto next = ReadAnswer(s, buffered);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 404);
}

struct KeepCase {
  const char* name;
  std::string request;
  bool stays_open;
  std::optional<std::string> connection;  // the answer's Connection header
};

// Connections stay open for further requests unless the request asks to close (HTTP/1.0 by
// default, "Connection: close" in HTTP/1.1); requests sent back to back get their answers in
// order; "Expect: 100-continue" gets the interim answer before the body is sent.
TEST_F(HTTPServeTest, KeepAliveAndPipelining) {
  const int port = Start();
  const std::vector<KeepCase> cases = {
      {"1.1", GetRequest("/version"), true, std::nullopt},
      {"1.1 close", "GET /version HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false,
       "close"},
      {"1.0", "GET /version HTTP/1.0\r\n\r\n", false, "close"},
      {"1.0 keep-alive", "GET /version HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
       "keep-alive"},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Socket s = Socket::Connect("127.0.0.1", port);
    ASSERT_TRUE(s.Send(c.request));
    std::string buffered;
    const auto a = ReadAnswer(s, buffered);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, kVersion);
    EXPECT_EQ(a->Header("Connection"), c.connection);
    if (c.stays_open) {
      ASSERT_TRUE(s.Send(GetRequest("/version")));
      EXPECT_TRUE(ReadAnswer(s, buffered));
    } else {
      EXPECT_EQ(s.ReadToEnd(5s), "");
    }
  }

  const Socket pipelined = Socket::Connect("127.0.0.1", port);
  ASSERT_TRUE(pipelined.Send(GetRequest("/nope") + GetRequest("/version") + GetRequest("/reload")));
  std::string buffered;
  for (int status : {404, 200, 200}) {
    const auto a = ReadAnswer(pipelined, buffered);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, status);
  }

  const Socket expect = Socket::Connect("127.0.0.1", port);
  ASSERT_TRUE(expect.Send(
      "POST /version HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  std::string interim;
  const auto cont = ReadAnswer(expect, interim);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(expect.Send("abc"));
  const auto done = ReadAnswer(expect, interim);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
}

struct LimitCase {
  const char* name;
  std::string request;
  int status;
};

std::string WithHeader(std::size_t value_size) {
  return "GET /version HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(value_size, 'p') + "\r\n\r\n";
}

// A request whose head, its closing empty line included, is `size` bytes.
std::string HeadOf(std::size_t size) {
  const std::string start = "GET /version HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

std::string WithBody(std::size_t size) {
  return "POST /version HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) +
         "\r\n\r\n" + std::string(size, 'b');
}

std::string Chunked(std::size_t chunks, std::size_t chunk_size) {
  std::string r = "POST /version HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t i = 0; i < chunks; ++i) {
    r += fmt::format("{:x}\r\n{}\r\n", chunk_size, std::string(chunk_size, 'c'));
  }
  return r + "0\r\n\r\n";
}

// A head over 64 KiB gets 431 and a body over 64 KiB gets 413, either way the connection then
// ends; requests up to the limits are served.
TEST_F(HTTPServeTest, SizeLimits) {
  const int port = Start();
  const std::vector<LimitCase> cases = {
      {"head within", WithHeader(60 * 1024), 200},
      {"head over", WithHeader(70 * 1024), 431},
      {"head of exactly the limit", HeadOf(64 * 1024), 200},
      {"head one byte over", HeadOf(64 * 1024 + 1), 431},
      {"body at limit", WithBody(64 * 1024), 200},
      {"body over", WithBody(64 * 1024 + 1), 413},
      {"chunked at limit", Chunked(4, 16 * 1024), 200},
      {"chunked over", Chunked(5, 16 * 1024), 413},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Socket s = Socket::Connect("127.0.0.1", port);
    ASSERT_TRUE(s.Send(c.request));
    std::string buffered;
    const auto a = ReadAnswer(s, buffered);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(a->Header("Connection"), "close");
      EXPECT_EQ(a->body, "");
      EXPECT_EQ(s.ReadToEnd(5s), "");
    }
  }
}

// Resident memory of this process, in bytes.
long ResidentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Streaming a 1 GiB body, announced by Content-Length or sent in chunks, gets 413 once the
// bound is passed and the connection ends; the server's memory does not follow the stream.
TEST_F(HTTPServeTest, HugeBodyCostsOnlyTheBound) {
  const int port = Start();
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    const long before = ResidentBytes();
    const Socket s = Socket::Connect("127.0.0.1", port);
    ASSERT_TRUE(s.Send(chunked ? std::string("POST /reload HTTP/1.1\r\nHost: a\r\n"
                                             "Transfer-Encoding: chunked\r\n\r\n")
                               : fmt::format("POST /reload HTTP/1.1\r\nHost: a\r\n"
                                             "Content-Length: {}\r\n\r\n",
                                             kGiB)));
    const std::string piece = chunked ? fmt::format("4000\r\n{}\r\n", std::string(0x4000, 'x'))
                                      : std::string(0x4000, 'x');
    std::string received;
    std::size_t sent = 0;
    bool ended = false;
    const auto start = Clock::now();
    // Like a client that reads its answer: it stops sending once one has come.
    while (sent < kGiB && Since(start) < 60s) {
      pollfd p{s.fd(), POLLIN | POLLOUT, 0};
      ASSERT_GT(::poll(&p, 1, 5000), 0);
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (s.Receive(received, 0ms) == 0) {
          ended = true;
          break;
        }
        continue;
      }
      if (received.find("\r\n\r\n") != std::string::npos) {
        ended = s.ReadToEnd(5s).has_value();
        break;
      }
      const ssize_t n = ::send(s.fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) {
        ended = true;  // reset after the close; what arrived before stays readable
        break;
      }
      sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    s.Receive(received, 1000ms);
    const long grown = ResidentBytes() - before;
    EXPECT_TRUE(ended) << "sent " << sent;
    EXPECT_TRUE(received.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << received;
    EXPECT_LT(sent, kGiB / 4);
    EXPECT_LT(grown, 8L << 20) << "sent " << sent << " bytes";
    std::printf("[ measured ] %s: \"%s\" after %zu bytes sent, resident memory grew by %ld KiB\n",
                chunked ? "chunked" : "content-length",
                received.substr(0, received.find('\r')).c_str(), sent, grown / 1024);
  }
  EXPECT_EQ(reloads, 0);
}

struct TimeCase {
  const char* name;
  std::string first;    // sent at once
  std::string trickle;  // then one byte of it every 50 ms, over and over
  std::chrono::milliseconds bound;
};

// With the bounds shortened: a connection that sends nothing, or nothing after an answer, is
// closed after the idle bound; a request whose head or body keeps trickling in is closed after
// the request bound although bytes keep coming. None of them gets an answer to its last request.
TEST_F(HTTPServeTest, TimeBounds) {
  const int port =
      Start({.request_timeout = std::chrono::milliseconds(400), .idle_timeout = 300ms});
  const std::vector<TimeCase> cases = {
      {"silent", "", "", 300ms},
      {"idle after an answer", GetRequest("/version"), "", 300ms},
      {"slow head", "GET /version HTTP/1.1\r\nX-Slow: ", "a", 400ms},
      {"slow body", "POST /version HTTP/1.1\r\nHost: a\r\nContent-Length: 60000\r\n\r\n", "b",
       400ms},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Socket s = Socket::Connect("127.0.0.1", port);
    const auto start = Clock::now();
    ASSERT_TRUE(c.first.empty() || s.Send(c.first));
    std::string received;
    bool closed = false;
    while (!closed && Since(start) < 10s) {
      if (!c.trickle.empty() && !s.Send(c.trickle)) {
        closed = true;
        break;
      }
      closed = s.Receive(received, 50ms) == 0;
    }
    const auto took = Since(start);
    EXPECT_TRUE(closed);
    EXPECT_GE(took, c.bound - 20ms);
    EXPECT_LT(took, 5s);
    // Only the answer to the one complete request came back.
    EXPECT_EQ(received.find("HTTP/1.1"), c.first == GetRequest("/version") ? 0 : std::string::npos)
        << received;
    EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos) << received;
  }
}

struct HalfCloseCase {
  const char* name;
  std::string sent;  // then the peer ends its sending side
  bool answered;
};

// A peer that ends its sending side in the middle of a request gets a plain close, not a 400:
// the request was cut, not malformed. One that ends it after a whole request gets the answer.
TEST_F(HTTPServeTest, HalfCloseMidRequest) {
  const int port = Start();
  const std::vector<HalfCloseCase> cases = {
      {"in the request line", "GET /vers", false},
      {"in the headers", "GET /version HTTP/1.1\r\nHost: a\r\nX-", false},
      {"in a body of known length",
       "POST /version HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", false},
      {"in a chunked body",
       "POST /version HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false},
      {"after a whole request", GetRequest("/version"), true},
  };
  for (const HalfCloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Socket s = Socket::Connect("127.0.0.1", port);
    ASSERT_TRUE(s.Send(c.sent));
    ASSERT_TRUE(s.ShutdownWrite());
    const auto got = s.ReadToEnd(10s);
    ASSERT_TRUE(got) << "still open";
    if (c.answered) {
      EXPECT_TRUE(got->starts_with("HTTP/1.1 200 OK\r\n")) << *got;
      EXPECT_TRUE(got->ends_with(kVersion)) << *got;
    } else {
      EXPECT_EQ(*got, "");
    }
  }
}

// Raises the soft limit of open files to `need`; false when the hard limit forbids it.
bool RaiseFileLimit(rlim_t need) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return false;
  }
  if (lim.rlim_cur >= need) {
    return true;
  }
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) {
    return false;
  }
  lim.rlim_cur = need;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// 2,000 idle kept-alive connections and 50 that send a byte a second do not delay anybody
// else: a new "/version" is answered within 100 ms meanwhile, and the crowd stays connected.
TEST_F(HTTPServeTest, IdleAndSlowConnectionsDelayNobody) {
  constexpr int kIdle = 2000;
  constexpr int kSlow = 50;
  // Both ends of every connection live in this process.
  if (!RaiseFileLimit(2 * (kIdle + kSlow) + 256)) {
    GTEST_SKIP() << "the hard limit of open files is below " << 2 * (kIdle + kSlow) + 256;
  }
  const int port = Start();

  std::vector<Socket> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(Socket::Connect("127.0.0.1", port));
    ASSERT_TRUE(idle.back().ok()) << i;
    ASSERT_TRUE(idle.back().Send(GetRequest("/version")));
  }
  for (auto& s : idle) {
    std::string buffered;
    ASSERT_TRUE(ReadAnswer(s, buffered));
  }
  std::vector<Socket> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(Socket::Connect("127.0.0.1", port));
    ASSERT_TRUE(slow.back().Send("GET /version HTTP/1.1\r\nX-Slow: "));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& s : slow) {
        s.Send("a");
      }
      for (int i = 0; i < 20 && !done; ++i) {
        std::this_thread::sleep_for(50ms);
      }
    }
  });

  std::vector<std::chrono::microseconds> took;
  for (int i = 0; i < 15; ++i) {
    const auto start = Clock::now();
    const auto a = Exchange("127.0.0.1", port, GetRequest("/version"), 2s);
    took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
    ASSERT_TRUE(a) << "request " << i;
    EXPECT_EQ(a->body, kVersion);
    std::this_thread::sleep_for(200ms);
  }
  done = true;
  trickle.join();

  std::vector<std::chrono::microseconds> sorted = took;
  std::sort(sorted.begin(), sorted.end());
  std::printf(
      "[ measured ] /version beside %d idle and %d slow connections: median %lld us, "
      "slowest %lld us\n",
      kIdle, kSlow, static_cast<long long>(sorted[sorted.size() / 2].count()),
      static_cast<long long>(sorted.back().count()));
  EXPECT_LT(sorted[sorted.size() / 2], 100ms);
  EXPECT_LT(sorted.back(), 1s);

  // The crowd is still there: an idle connection is served again, a slow one is still waiting.
  std::string buffered;
  ASSERT_TRUE(idle.front().Send(GetRequest("/version")));
  EXPECT_TRUE(ReadAnswer(idle.front(), buffered));
  std::string nothing;
  EXPECT_EQ(slow.front().Receive(nothing, 0ms), -1);
}

// Out of descriptors, accepting fails for a while: the listener says so at warn, tries again
// after a pause and serves the waiting connection once descriptors are free again.
TEST_F(HTTPServeTest, AcceptRetriesWhenOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors (UBSan reads /proc/self/maps)";
#endif
  const int port = Start();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  Socket client(fd);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below the lowest free one is taken: with that as the limit, none is left.
  int lowest = 0;
  while (::fcntl(lowest, F_GETFD) != -1) {
    ++lowest;
  }
  Logs logs;
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  const bool sent = connected && client.Send(GetRequest("/version"));
  const auto deadline = Clock::now() + 10s;
  while (!logs.HasPrefix("warn", "http: Accept error: accept tcp 127.0.0.1:0: ") &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(logs.HasPrefix("warn", "http: Accept error: accept tcp 127.0.0.1:0: "))
      << logs.Text();
  std::string buffered;
  const auto a = ReadAnswer(client, buffered);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, kVersion);
}

struct ReachCase {
  const char* name;
  const char* listen;
  const char* connect;
  bool reachable;
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.listen << " from " << c.connect; }

bool HasIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

class HTTPListenTest : public HTTPServeTest, public ::testing::WithParamInterface<ReachCase> {};

// A bare port listens on every interface, IPv4 and IPv6 alike; a host listens there only.
// 127.0.0.2 stands for an address of the host other than the one named: it is on the loopback
// interface, and this workplace sends test traffic to loopback addresses only.
TEST_P(HTTPListenTest, ReachableWhereItListens) {
  const ReachCase& c = GetParam();
  const bool v6 = std::string(c.listen).find('[') == 0 || std::string(c.connect) == "::1";
  if (v6 && !HasIPv6Loopback()) {
    GTEST_SKIP() << "this host has no IPv6 loopback";
  }
  const int port = Start({}, c.listen);
  ASSERT_NE(port, 0);
  const auto a = Exchange(c.connect, port, GetRequest("/version"), 5s);
  EXPECT_EQ(a.has_value(), c.reachable);
  if (a) {
    EXPECT_EQ(a->body, kVersion);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, HTTPListenTest,
    ::testing::Values(ReachCase{"bare_v4", ":0", "127.0.0.1", true},
                      ReachCase{"bare_other_v4", ":0", "127.0.0.2", true},
                      ReachCase{"bare_v6", ":0", "::1", true},
                      ReachCase{"v4_host", "127.0.0.1:0", "127.0.0.1", true},
                      ReachCase{"v4_host_other", "127.0.0.1:0", "127.0.0.2", false},
                      ReachCase{"v4_host_v6", "127.0.0.1:0", "::1", false},
                      ReachCase{"v6_host", "[::1]:0", "::1", true},
                      ReachCase{"v6_host_v4", "[::1]:0", "127.0.0.1", false}),
    [](const ::testing::TestParamInfo<ReachCase>& p) { return std::string(p.param.name); });

// Addresses that cannot be listened on are refused with the listener's error.
TEST_F(HTTPServeTest, BadAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"8090", "listen tcp 8090: missing port in address"},
      {"127.0.0.1:", "listen tcp 127.0.0.1:: unknown port "},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: unknown port 65536"},
      {"localhost:0", "listen tcp localhost:0: host localhost is not an IP address"},
      {"::1:0", "listen tcp ::1:0: too many colons in address"},
      {"[127.0.0.1]:0", "listen tcp [127.0.0.1]:0: host 127.0.0.1 is not an IP address"},
  };
  for (const auto& [address, text] : cases) {
    HTTPAdmin admin({.runtime = &rt});
    const auto r = admin.Start(address);
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error().Text(), text);
  }
}

// A panic-level record inside "/reload" drops that connection without an answer, the record is
// written, and the server serves the next request, a reload included.
TEST_F(HTTPServeTest, PanicInReloadDropsTheConnection) {
  auto fail = std::make_shared<std::atomic<bool>>(true);
  const int port = Start({.reload = [fail] {
    if (*fail) {
      xlog::Panicf("reload went wrong: {}", 42);
    }
  }});
  Logs logs;
  const Socket s = Socket::Connect("127.0.0.1", port);
  ASSERT_TRUE(s.Send(GetRequest("/reload") + GetRequest("/version")));
  EXPECT_EQ(s.ReadToEnd(10s), "");
  EXPECT_TRUE(logs.Has("panic", "reload went wrong: 42"));

  const auto next = Exchange("127.0.0.1", port, GetRequest("/version"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, kVersion);
  *fail = false;
  const auto reload = Exchange("127.0.0.1", port, GetRequest("/reload"));
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->body, "done");
}

// "/reload" runs on a worker: while a reload blocks, "/version" on another connection is
// answered at once, even with a single loop.
TEST_F(HTTPServeTest, ReloadRunsOnAWorker) {
  base::Runtime& one = single.emplace(base::Runtime::Options{.loops = 1});
  const int port = Start({.runtime = &one, .reload = [g = gate, &one] { g->Enter(one.OnLoop()); }});

  const Socket reloading = Socket::Connect("127.0.0.1", port);
  ASSERT_TRUE(reloading.Send(GetRequest("/reload")));
  ASSERT_TRUE(gate->WaitEntered());
  EXPECT_FALSE(gate->entered_on_loop);

  const auto start = Clock::now();
  const auto version = Exchange("127.0.0.1", port, GetRequest("/version"), 5s);
  const auto took = Since(start);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, kVersion);
  EXPECT_LT(took, 1s);

  gate->Open();
  std::string buffered;
  const auto done = ReadAnswer(reloading, buffered);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "done");
}

// Stop closes the listener and every connection at once, an idle one, one in the middle of a
// head and one whose reload is still running, without waiting for any of them; it is
// idempotent, and a stopped server cannot start again.
TEST_F(HTTPServeTest, StopClosesEverythingAtOnce) {
  const int port = Start({.reload = [g = gate] { g->Enter(false); }});
  const Socket idle = Socket::Connect("127.0.0.1", port);
  const Socket partial = Socket::Connect("127.0.0.1", port);
  ASSERT_TRUE(partial.Send("GET /version HTTP/1.1\r\nHos"));
  const Socket reloading = Socket::Connect("127.0.0.1", port);
  ASSERT_TRUE(reloading.Send(GetRequest("/reload")));
  ASSERT_TRUE(gate->WaitEntered());

  const auto start = Clock::now();
  admin_http->Stop();
  EXPECT_LT(Since(start), 2s);
  for (const Socket* s : {&idle, &partial, &reloading}) {
    EXPECT_EQ(s->ReadToEnd(2s), "");
  }
  EXPECT_FALSE(Socket::Connect("127.0.0.1", port).ok());
  admin_http->Stop();
  EXPECT_FALSE(admin_http->Start("127.0.0.1:0"));
}

// The start-up step: "http enable. port: %s" and a server on the configured address whose
// "/reload" reloads the pool it was given; a port that cannot be listened on is a panic-level
// record with the listener's error.
TEST_F(HTTPServeTest, StartUpStep) {
  std::atomic<int> queries{0};
  NamePool::Options o;
  o.apps = {{"t", "t-"}};
  o.source = [&](const std::string&, const std::string&) -> std::expected<NameRows, base::Error> {
    ++queries;
    return NameRows(1, NameRow{1, "t-1"});
  };
  const auto pool = NamePool::Create(rt, std::move(o));
  config::Config c;
  c.HTTPPort = "127.0.0.1:0";
  config::Publish(std::make_shared<const config::Config>(c));
  {
    Logs logs;
    auto started = StartHTTPAdmin(rt, pool);
    ASSERT_NE(started, nullptr);
    EXPECT_TRUE(logs.Has("info", "http enable. port: 127.0.0.1:0"));
    const auto a = Exchange("127.0.0.1", started->Port(), GetRequest("/reload"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "done");
    EXPECT_EQ(queries, 1);
    EXPECT_EQ(pool->Names("t").size(), 1u);
  }

  const int busy = Start();
  c.HTTPPort = std::to_string(busy);
  config::Publish(std::make_shared<const config::Config>(c));
  Logs logs;
  xlog::RecoverScope recover;
  EXPECT_THROW(StartHTTPAdmin(rt, pool), xlog::PanicError);
  EXPECT_TRUE(logs.Has("panic", fmt::format("listen tcp :{}: bind: Address already in use", busy)));
}

}  // namespace
}  // namespace app
