#include "tessel/transport/socket/socket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace tessel::socket {
namespace {

// Runs `a` on `loop` and waits for its result.
template <class T>
T Await(asio::io_context& loop, asio::awaitable<T> a) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(loop, std::move(a), [&p](std::exception_ptr e, T v) {
    if (e) {
      p.set_exception(e);
    } else {
      p.set_value(std::move(v));
    }
  });
  return f.get();
}

// Runs `fn` on `loop` and waits for it.
template <class Fn>
auto On(asio::io_context& loop, Fn fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto f = task.get_future();
  asio::post(loop, [&task] { task(); });
  return f.get();
}

class SocketTest : public ::testing::Test {
 protected:
  base::Runtime rt_{{.loops = 2, .workers = 2}};
  asio::io_context& a_ = rt_.Loop(0);
  asio::io_context& b_ = rt_.Loop(1);
};

struct Pair {
  std::unique_ptr<ServerSocket> ln;
  std::shared_ptr<Transporter> server;
  std::shared_ptr<Socket> client;
};

Pair Connect(asio::io_context& ln_loop, asio::io_context& conn_loop, const std::string& listen,
             const std::string& dial_host) {
  Pair p;
  p.ln = std::make_unique<ServerSocket>(ln_loop);
  EXPECT_FALSE(p.ln->Listen("tcp", listen));
  const std::string addr = p.ln->Addr();
  const std::string port = addr.substr(addr.rfind(':') + 1);
  auto accepted =
      std::async(std::launch::async, [&] { return Await(ln_loop, p.ln->Accept(conn_loop)); });
  p.client = std::make_shared<Socket>(conn_loop);
  const base::Error err =
      Await(conn_loop, p.client->Dial("tcp", dial_host + ":" + port, std::chrono::seconds(5)));
  EXPECT_FALSE(err) << err.Text();
  auto c = accepted.get();
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  if (c) {
    p.server = *c;
  }
  return p;
}

asio::awaitable<base::Error> WriteAll(Transporter& t, std::vector<asio::const_buffer> bufs) {
  std::promise<base::Error> p;
  auto f = p.get_future();
  t.Write(bufs, [&p](const base::Error& err) { p.set_value(err); });
  // The write completes on this loop: give it the loop until it does.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return f.get();
}

// Reads until `n` bytes have come, or the first error.
asio::awaitable<std::expected<std::string, base::Error>> ReadN(Transporter& t, std::size_t n) {
  std::string got;
  std::vector<std::uint8_t> buf(4096);
  while (got.size() < n) {
    auto r = co_await t.Read(buf);
    if (!r) {
      co_return std::unexpected(r.error());
    }
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  co_return got;
}

// Bytes written on one side arrive whole on the other, a gathered write in order; the
// addresses match up; the end of the stream reads as EOF.
TEST_F(SocketTest, ReadWriteAndEof) {
  Pair p = Connect(a_, b_, "127.0.0.1:0", "127.0.0.1");
  ASSERT_TRUE(p.server);
  EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());
  EXPECT_EQ(p.client->RemoteAddr(), p.ln->Addr());
  const std::string one = "hello ";
  const std::string two(100000, 'x');
  EXPECT_FALSE(Await(b_, WriteAll(*p.client, {asio::buffer(one), asio::buffer(two)})));
  auto got = Await(b_, ReadN(*p.server, one.size() + two.size()));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, one + two);
  EXPECT_FALSE(On(b_, [&] { return p.client->Close(); }));
  auto end = Await(b_, ReadN(*p.server, 1));
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(base::ErrEOF)) << end.error().Text();
}

// A read waiting on a connection this process closes, and every later one, fails with kind
// kClosed and "use of closed network connection"; a second close fails likewise.
TEST_F(SocketTest, ReadAfterOwnClose) {
  Pair p = Connect(a_, b_, "127.0.0.1:0", "127.0.0.1");
  ASSERT_TRUE(p.server);
  std::promise<base::Error> read_err;
  asio::co_spawn(
      b_,
      [&]() -> asio::awaitable<void> {
        auto r = co_await ReadN(*p.server, 1);
        read_err.set_value(r ? base::Error() : r.error());
      },
      asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(On(b_, [&] { return p.server->Close(); }));
  const base::Error err = read_err.get_future().get();
  EXPECT_TRUE(err.IsKind(base::ErrorKind::kClosed)) << err.Text();
  EXPECT_NE(err.Text().find("use of closed network connection"), std::string::npos);
  auto again = Await(b_, ReadN(*p.server, 1));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().IsKind(base::ErrorKind::kClosed));
  EXPECT_TRUE(On(b_, [&] { return p.server->Close(); }).IsKind(base::ErrorKind::kClosed));
}

// Closing the listener fails an accept that waits with kind kClosed, and later ones too.
TEST_F(SocketTest, CloseWakesAccept) {
  ServerSocket ln(a_);
  ASSERT_FALSE(ln.Listen("tcp", "127.0.0.1:0"));
  auto accepted = std::async(std::launch::async, [&] { return Await(a_, ln.Accept(b_)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(On(a_, [&] { return ln.Close(); }));
  auto r = accepted.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsKind(base::ErrorKind::kClosed)) << r.error().Text();
  EXPECT_FALSE(Await(a_, ln.Accept(b_)).has_value());
}

// Listening on a port in use and dialling a closed port return the system's error.
TEST_F(SocketTest, SystemErrors) {
  ServerSocket a(a_);
  ASSERT_FALSE(a.Listen("tcp", "127.0.0.1:0"));
  ServerSocket b(a_);
  const base::Error taken = b.Listen("tcp", a.Addr());
  EXPECT_NE(taken.Text().find("ddress already in use"), std::string::npos) << taken.Text();
  const std::string addr = a.Addr();
  ASSERT_FALSE(On(a_, [&] { return a.Close(); }));
  auto s = std::make_shared<Socket>(b_);
  const base::Error refused = Await(b_, s->Dial("tcp", addr, std::chrono::seconds(5)));
  EXPECT_NE(refused.Text().find("refused"), std::string::npos) << refused.Text();
  EXPECT_FALSE(ServerSocket(a_).Listen("udp", "127.0.0.1:0").ok());
}

// An empty host listens on both families: 127.0.0.1 and [::1] both connect, and an IPv4 peer's
// address prints as plain IPv4.
TEST_F(SocketTest, EmptyHostIsDualStack) {
  Pair v4 = Connect(a_, b_, ":0", "127.0.0.1");
  ASSERT_TRUE(v4.server);
  EXPECT_TRUE(v4.server->RemoteAddr().starts_with("127.0.0.1:")) << v4.server->RemoteAddr();
  EXPECT_EQ(v4.server->RemoteAddr(), v4.client->LocalAddr());
  // The loopback of IPv6 exists where the host has IPv6 at all.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) {
    GTEST_SKIP() << "no IPv6 on this host";
  }
  ::close(probe);
  Pair v6 = Connect(a_, b_, ":0", "[::1]");
  ASSERT_TRUE(v6.server);
  EXPECT_TRUE(v6.server->RemoteAddr().starts_with("[::1]:")) << v6.server->RemoteAddr();
  // "0.0.0.0" stays IPv4 only.
  ServerSocket only4(a_);
  ASSERT_FALSE(only4.Listen("tcp", "0.0.0.0:0"));
  EXPECT_TRUE(only4.Addr().starts_with("0.0.0.0:")) << only4.Addr();
}

// A dial that gets no answer ends after the dial time-out with a time-out error. The peer is a
// loopback listener that never accepts and whose accept queue is full, so the kernel drops
// further connection requests instead of answering them.
TEST_F(SocketTest, DialTimesOut) {
  const int ln = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ln, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ln, 0), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // Fill the accept queue; these connections complete or hang, neither matters.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(f, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  auto s = std::make_shared<Socket>(b_);
  const auto start = std::chrono::steady_clock::now();
  base::Error err = Await(b_, s->Dial("tcp", addr, std::chrono::milliseconds(200)));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsKind(base::ErrorKind::kTimeout)) << err.Text();
  EXPECT_EQ(err.Text(), "dial tcp " + addr + ": i/o timeout");
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(5));
  for (int f : fillers) {
    ::close(f);
  }
  ::close(ln);
}

}  // namespace
}  // namespace tessel::socket
