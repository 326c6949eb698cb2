#include "tessel/transport/socket/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tessel::socket {
namespace {

struct Pair {
  ServerSocket ln;
  std::shared_ptr<Transporter> server;
  Socket client;
};

void Connect(Pair& p) {
  ASSERT_FALSE(p.ln.Listen("tcp", "127.0.0.1:0"));
  ASSERT_FALSE(p.client.Dial("tcp", p.ln.WaitAddr()));
  auto c = p.ln.Accept();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  p.server = *c;
}

// Bytes written on one side arrive whole on the other; the addresses match up; the end of the
// stream reads as EOF.
TEST(SocketTest, ReadWriteAndEof) {
  Pair p;
  Connect(p);
  EXPECT_EQ(p.client.LocalAddr(), p.server->RemoteAddr());
  EXPECT_EQ(p.client.RemoteAddr(), p.ln.WaitAddr());
  const std::string text = "hello";
  ASSERT_TRUE(
      p.client.Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
          .has_value());
  Bytes got(5);
  ASSERT_FALSE(ReadFull(*p.server, got));
  EXPECT_EQ(std::string(got.begin(), got.end()), text);
  ASSERT_FALSE(p.client.Close());
  auto n = p.server->Read(got);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(base::ErrEOF)) << n.error().Text();
}

// A read on a connection this process closed, also one already waiting, fails with "use of
// closed network connection"; a second close fails likewise.
TEST(SocketTest, ReadAfterOwnClose) {
  Pair p;
  Connect(p);
  auto waiting = std::async(std::launch::async, [&] {
    Bytes b(8);
    return p.server->Read(b);
  });
  ASSERT_FALSE(p.server->Close());
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("use of closed network connection"), std::string::npos)
      << r.error().Text();
  Bytes b(8);
  r = p.server->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("use of closed network connection"), std::string::npos);
  EXPECT_TRUE(p.server->Close().IsKind(base::ErrorKind::kClosed));
}

// Closing the listener fails an Accept that waits in another thread with a closed error.
TEST(SocketTest, CloseWakesAccept) {
  ServerSocket ln;
  ASSERT_FALSE(ln.Listen("tcp", "127.0.0.1:0"));
  auto accepted = std::async(std::launch::async, [&] { return ln.Accept(); });
  ASSERT_FALSE(ln.Close());
  auto r = accepted.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsKind(base::ErrorKind::kClosed)) << r.error().Text();
  EXPECT_FALSE(ln.Accept().has_value());
}

// Listening on a port in use and dialling a closed port return the system's error.
TEST(SocketTest, SystemErrors) {
  ServerSocket a;
  ASSERT_FALSE(a.Listen("tcp", "127.0.0.1:0"));
  ServerSocket b;
  const base::Error taken = b.Listen("tcp", a.WaitAddr());
  EXPECT_NE(taken.Text().find("ddress already in use"), std::string::npos) << taken.Text();
  const std::string addr = a.WaitAddr();
  ASSERT_FALSE(a.Close());
  Socket s;
  const base::Error refused = s.Dial("tcp", addr);
  EXPECT_NE(refused.Text().find("refused"), std::string::npos) << refused.Text();
  EXPECT_FALSE(ServerSocket().Listen("udp", "127.0.0.1:0").ok());
}

// Writes from many threads on one connection arrive whole, never interleaved.
TEST(SocketTest, ConcurrentWritesStayWhole) {
  Pair p;
  Connect(p);
  constexpr int kThreads = 8;
  constexpr int kWrites = 200;
  constexpr std::size_t kSize = 3000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      Bytes block(kSize, static_cast<std::uint8_t>('a' + t));
      for (int i = 0; i < kWrites; ++i) {
        ASSERT_TRUE(p.client.Write(block).has_value());
      }
    });
  }
  Bytes block(kSize);
  for (int i = 0; i < kThreads * kWrites; ++i) {
    ASSERT_FALSE(ReadFull(*p.server, block));
    ASSERT_EQ(std::count(block.begin(), block.end(), block[0]), static_cast<long>(kSize)) << i;
  }
  for (auto& w : writers) {
    w.join();
  }
}

// A dial that gets no answer ends after the dial time-out with a time-out error. The peer is a
// loopback listener that never accepts and whose accept queue is full, so the kernel drops
// further connection requests instead of answering them.
TEST(SocketTest, DialTimesOut) {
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
  Socket s;
  s.SetDialTimeout(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  base::Error err = s.Dial("tcp", addr);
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
