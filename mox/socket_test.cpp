#include "mox/socket.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

namespace mox {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using moxtest::LogCapture;

// A connected pair on loopback: `ours` on loop 1 (for a Socket), `peer` on loop 0. The peer is
// read and written synchronously from the test thread, or handed to a Socket of its own.
struct Pair {
  tcp::socket ours;
  tcp::socket peer;
};

Pair Connect(base::Runtime& rt) {
  tcp::acceptor acc(rt.Loop(0), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket ours(rt.Loop(1));
  ours.connect(acc.local_endpoint());
  tcp::socket peer(rt.Loop(0));
  acc.accept(peer);
  return {std::move(ours), std::move(peer)};
}

// Reads frames from a plain socket with a time limit.
class RawPeer {
 public:
  explicit RawPeer(tcp::socket s) : s_(std::move(s)) {
    timeval tv{0, 100 * 1000};
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The next message, or nullopt when none came within `limit`.
  std::optional<Message> Next(std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto step = d_.Decode(pending_);
      if (!step) {
        ADD_FAILURE() << step.error().Text();
        return std::nullopt;
      }
      if (step->consumed > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(step->consumed));
        if (step->msg) {
          return std::move(step->msg);
        }
        continue;
      }
      if (std::chrono::steady_clock::now() >= end) {
        return std::nullopt;
      }
      std::uint8_t buf[65536];
      const ssize_t n = ::recv(s_.native_handle(), buf, sizeof buf, 0);
      if (n == 0) {
        return std::nullopt;
      }
      if (n > 0) {
        pending_.insert(pending_.end(), buf, buf + n);
      }
    }
  }
  void Write(Message m) {
    Bytes b;
    Encode(m, b);
    WriteRaw(b);
  }
  void WriteRaw(const Bytes& b) { asio::write(s_, asio::buffer(b)); }
  void Close() { s_.close(); }
  tcp::socket& Sock() { return s_; }

 private:
  tcp::socket s_;
  Decoder d_;
  Bytes pending_;
};

Message WithBody(std::uint16_t id, Bytes body) {
  Message m = NewMessage({id});
  m.SetBody(std::move(body));
  return m;
}

std::uint32_t U32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Waits (at most 10 s) until the socket's loop has run everything posted to it before: a Close
// or a SetCloseHandle from this thread has then taken effect there.
bool Drain(Socket& s) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::post(s.Executor(), [done] { done->set_value(); });
  return f.wait_for(10s) == std::future_status::ready;
}

class SocketTest : public ::testing::Test {
 protected:
  base::Runtime rt{{.loops = 2, .workers = 2}};
};

// The first keep-alive goes out one interval (10 s) after Run as the 16-byte frame, with ts near
// 10,000 and delay 0; returning its first 4 bytes sets delay to the echo time and clears `sent`;
// a shorter echo is a handler failure logged with 65535 and changes nothing.
TEST_F(SocketTest, KeepAliveAfterOneInterval) {
  auto p = Connect(rt);
  std::atomic<std::int64_t> now{1'000'000};
  Socket::Options o;
  o.now = [&now] { return now.load(); };
  auto s = Socket::NewSocket(rt, std::move(p.ours), "c", o);
  RawPeer peer(std::move(p.peer));
  const auto t0 = std::chrono::steady_clock::now();
  s->Run();
  // The test's clock stands still until the beat is due, then says 10,003 ms have passed.
  std::this_thread::sleep_until(t0 + 9900ms);
  now = 1'010'003;
  Bytes raw;
  auto beat = peer.Next(3s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(beat.has_value());
  EXPECT_GE(took, 9900ms);
  EXPECT_EQ(beat->GetMessageID(), MsgIDKeepAlive);
  EXPECT_EQ(*beat->GetHeader(), (MsgHeader{16, 0xFFFF, 0, 0x40, 0, 8}));
  ASSERT_EQ(beat->Body().size(), 8u);
  EXPECT_EQ(U32(beat->Body(), 0), 10'003u);
  EXPECT_EQ(U32(beat->Body(), 4), 0u);
  EXPECT_EQ(s->HeartbeatTs(), 10'003u);

  LogCapture logs;
  peer.Write(WithBody(MsgIDKeepAlive, Bytes{1, 2}));
  EXPECT_TRUE(logs.WaitPrefix("error", "[65535] handle error: "));
  EXPECT_EQ(s->HeartbeatDelay(), 0u);
  now = 1'010'003 + 37;
  peer.Write(WithBody(MsgIDKeepAlive, Bytes(beat->Body().begin(), beat->Body().begin() + 4)));
  for (int i = 0; i < 500 && s->HeartbeatDelay() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(s->HeartbeatDelay(), 37u);
  s->Close();
}

// Past 4,000,000,000 ms from the time base, the next beat rebases it and carries a ts near 0, and
// beats go on every interval.
TEST_F(SocketTest, KeepAliveRebase) {
  auto p = Connect(rt);
  std::atomic<std::int64_t> now{5'000};
  Socket::Options o;
  o.now = [&now] { return now.load(); };
  auto s = Socket::NewSocket(rt, std::move(p.ours), "c", o);
  s->SetHeartbeatInterval(50ms);
  RawPeer peer(std::move(p.peer));
  now = 5'000 + 4'000'000'001LL;
  s->Run();
  auto first = peer.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(U32(first->Body(), 0), 0u);
  now += 50;
  auto second = peer.Next();
  ASSERT_TRUE(second.has_value());
  EXPECT_LE(U32(second->Body(), 0), 100u);
  s->Close();
}

// With an interval of 0 a client sends no keep-alives, and Close still runs its callback once.
TEST_F(SocketTest, NoKeepAliveWithZeroInterval) {
  auto p = Connect(rt);
  auto s = Socket::NewSocket(rt, std::move(p.ours), "c");
  s->SetHeartbeatInterval(0ms);
  std::atomic<int> closed{0};
  s->SetCloseHandle([&](Socket&, const base::Error&) { ++closed; });
  RawPeer peer(std::move(p.peer));
  s->Run();
  EXPECT_FALSE(peer.Next(300ms).has_value());
  s->Close();
  s->Close();
  ASSERT_TRUE(Drain(*s));
  EXPECT_EQ(closed.load(), 1);
}

// A server-mode socket echoes the first 4 bytes of a keep-alive, and drops a peer that sends
// nothing for one interval with the read time-out line; its close callback runs once.
TEST_F(SocketTest, ServerModeEchoAndReadTimeout) {
  LogCapture logs;
  auto p = Connect(rt);
  auto server = Socket::NewSocket(rt, std::move(p.peer), "center-side");
  server->SetHeartbeatInterval(300ms);
  std::promise<void> closed;
  std::atomic<int> calls{0};
  server->SetCloseHandle([&](Socket&, const base::Error&) {
    if (calls++ == 0) {
      closed.set_value();
    }
  });
  RawPeer client(std::move(p.ours));
  server->Run(true);
  client.Write(WithBody(MsgIDKeepAlive, Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  auto echo = client.Next();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->GetMessageID(), MsgIDKeepAlive);
  EXPECT_THAT(echo->Body(), ::testing::ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(echo->GetHeader()->Len, 12);
  ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(logs.CountPrefix("error", ""), 1) << logs.Text();
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr(" read data timeout: read tcp "));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("i/o timeout"));
  EXPECT_EQ(calls.load(), 1);
}

// Waits (at most 10 s) until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A message of identifier 10 whose body is its number (2 bytes) and `pad` more bytes.
Message Numbered(int i, std::size_t pad = 0) {
  Bytes body{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
  body.resize(2 + pad, 0x5a);
  return WithBody(10, std::move(body));
}

int NumberOf(Message& m) { return m.Body()[0] | (m.Body()[1] << 8); }

// Handlers: none for an identifier means no log line; a returned error is logged with its
// identifier, a handler that throws with "handle error" and the next message goes on. Messages
// are handled on the short lane, one at a time, in the order they arrived; while the first
// handler is held up the reader goes on taking the messages behind it, and another connection's
// handlers on the same lane go on as well.
TEST_F(SocketTest, HandlersRunInArrivalOrder) {
  constexpr int kMessages = 300;
  LogCapture logs;
  auto p = Connect(rt);
  auto s = Socket::NewSocket(rt, std::move(p.ours), "c");
  s->SetHeartbeatInterval(0ms);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::vector<int> order;  // written by the handlers only: no lock, so overlaps show under TSan
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> onLoop{0};
  s->RegisterHandle(10, [&](Socket&, Message& m) {
    if (inside.fetch_add(1) != 0) {
      overlaps.fetch_add(1);
    }
    onLoop += rt.OnLoop() ? 1 : 0;
    order.push_back(NumberOf(m));
    if (order.size() == 1) {
      opened.wait_for(10s);
    }
    inside.fetch_sub(1);
    return base::Error();
  });
  std::promise<void> last;  // the last message's handler: what the handlers wrote is ours then
  s->RegisterHandle(11, [&](Socket&, Message&) {
    last.set_value();
    return base::Error("no such thing");
  });
  s->RegisterHandle(13, [&](Socket&, Message&) -> base::Error {
    order.push_back(-1);
    throw std::runtime_error("bad record");
  });
  RawPeer peer(std::move(p.peer));
  s->Run();
  Bytes all;
  for (int i = 0; i < kMessages; ++i) {
    Message m = Numbered(i);
    Encode(m, all);
    if (i == kMessages / 2) {
      Message unknown = WithBody(12, Bytes{1});
      Encode(unknown, all);
    }
    if (i == kMessages / 3) {
      Message throwing = WithBody(13, Bytes{1});
      Encode(throwing, all);
    }
  }
  Message failing = WithBody(11, Bytes{1});
  Encode(failing, all);
  peer.WriteRaw(all);
  // Every message has been read and waits for its handler while the first one is held.
  const std::size_t each = sizeof(Message) + 2;
  EXPECT_TRUE(Eventually([&] { return s->PendingHandleBytes() >= kMessages * each; }));

  // Another connection on the same lane is not held up by this one.
  auto q = Connect(rt);
  auto other = Socket::NewSocket(rt, std::move(q.ours), "d");
  other->SetHeartbeatInterval(0ms);
  std::promise<int> otherHandled;
  other->RegisterHandle(10, [&](Socket&, Message& m) {
    otherHandled.set_value(NumberOf(m));
    return base::Error();
  });
  RawPeer otherPeer(std::move(q.peer));
  other->Run();
  otherPeer.Write(Numbered(7));
  auto o = otherHandled.get_future();
  ASSERT_EQ(o.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(o.get(), 7);
  other->Close();

  gate.set_value();
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(logs.WaitPrefix("error", "[11] no such thing"));
  ASSERT_EQ(order.size(), std::size_t{kMessages + 1});
  std::vector<int> want;
  for (int i = 0; i < kMessages; ++i) {
    want.push_back(i);
    if (i == kMessages / 3) {
      want.push_back(-1);
    }
  }
  EXPECT_EQ(order, want);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(onLoop.load(), 0);
  EXPECT_EQ(logs.Count("error", "[13] handle error: bad record"), 1) << logs.Text();
  EXPECT_EQ(logs.Lines().size(), 2u) << logs.Text();
  EXPECT_TRUE(Eventually([&] { return s->PendingHandleBytes() == 0; }));
  s->Close();
}

// While the messages waiting for their handlers hold more than the bound, the reader stops
// taking bytes (at most the messages of one read buffer past the bound are held); once the
// handlers catch up it reads on, and every message is handled, in order.
TEST_F(SocketTest, ReadingPausesWhileHandlersAreBehind) {
  constexpr int kMessages = 600;
  constexpr std::size_t kPad = 1000;
  constexpr std::size_t kBound = 8 * (sizeof(Message) + 2 + kPad);
  auto p = Connect(rt);
  Socket::Options options;
  options.maxPendingBytes = kBound;
  auto s = Socket::NewSocket(rt, std::move(p.ours), "c", options);
  s->SetHeartbeatInterval(0ms);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::vector<int> order;
  std::promise<void> last;
  s->RegisterHandle(10, [&](Socket&, Message& m) {
    order.push_back(NumberOf(m));
    if (order.size() == 1) {
      opened.wait_for(10s);
    }
    if (order.size() == std::size_t{kMessages}) {
      last.set_value();
    }
    return base::Error();
  });
  RawPeer peer(std::move(p.peer));
  s->Run();
  // The peer's writes may wait in TCP's buffers: they go from a thread of their own.
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      peer.Write(Numbered(i, kPad));
    }
  });
  ASSERT_TRUE(Eventually([&] { return s->PendingHandleBytes() > kBound; }));
  // After a check that found the handlers within the bound, one read of at most 64 KiB of frames
  // may add every message it holds; a message held costs more than its frame (the record beside
  // its body), so the allowance counts messages, not bytes.
  Message sample = Numbered(0, kPad);
  Bytes frame;
  Encode(sample, frame);
  const std::size_t perRead = (std::size_t{1} << 16) / frame.size() + 1;
  const std::size_t most = kBound + perRead * (sizeof(Message) + 2 + kPad);
  std::size_t seen = 0;
  for (int i = 0; i < 200; ++i) {
    seen = std::max(seen, s->PendingHandleBytes());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(seen, most);
  gate.set_value();
  ASSERT_EQ(last.get_future().wait_for(20s), std::future_status::ready);
  writer.join();
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(order[i], i);
  }
  s->Close();
}

// A peer that closes cleanly gives exactly one warn line naming the socket and the remote
// address, and the close callback runs once; a frame that can never be valid is logged as an
// error and also ends the socket.
TEST_F(SocketTest, PeerCloseAndBadFrame) {
  for (bool bad : {false, true}) {
    SCOPED_TRACE(bad ? "bad frame" : "clean close");
    LogCapture logs;
    auto p = Connect(rt);
    const auto remote = p.ours.remote_endpoint();
    auto s = Socket::NewSocket(rt, std::move(p.ours), "center x");
    s->SetHeartbeatInterval(0ms);
    std::promise<base::Error> closed;
    std::atomic<int> calls{0};
    s->SetCloseHandle([&](Socket&, const base::Error& e) {
      if (calls++ == 0) {
        closed.set_value(e);
      }
    });
    RawPeer peer(std::move(p.peer));
    s->Run();
    if (bad) {
      peer.WriteRaw(Bytes{0, 0, 1, 0, 0, 0, 0, 8});
    } else {
      peer.Close();
    }
    auto f = closed.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(f.get());
    if (bad) {
      EXPECT_EQ(logs.Count("error", "message length error"), 1) << logs.Text();
      EXPECT_EQ(s->Err().Text(), "message length error");
    } else {
      EXPECT_EQ(logs.Count("warn",
                           fmt::format("center x closed, remote addr 127.0.0.1:{}", remote.port())),
                1)
          << logs.Text();
      EXPECT_TRUE(s->Err().Cause().Is(base::ErrEOF));
    }
    EXPECT_EQ(logs.Lines().size(), 1u) << logs.Text();
    EXPECT_TRUE(s->IsClosed());
    EXPECT_EQ(calls.load(), 1);
  }
}

// Of Close calls from several threads at once, one closes and the callback runs once; a
// callback installed after the close still runs, once.
TEST_F(SocketTest, CloseOnceUnderConcurrency) {
  for (int round = 0; round < 30; ++round) {
    auto p = Connect(rt);
    auto s = Socket::NewSocket(rt, std::move(p.ours), "c");
    std::atomic<int> calls{0};
    s->SetCloseHandle([&](Socket&, const base::Error&) { ++calls; });
    s->Run();
    std::latch go(4);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&] {
        go.arrive_and_wait();
        s->Close();
      });
    }
    for (auto& t : ts) {
      t.join();
    }
    ASSERT_TRUE(Drain(*s));
    EXPECT_EQ(calls.load(), 1);
    s->SetCloseHandle([&](Socket&, const base::Error&) { calls += 10; });
    ASSERT_TRUE(Drain(*s));
    EXPECT_EQ(calls.load(), 1);
  }
  auto p = Connect(rt);
  auto s = Socket::NewSocket(rt, std::move(p.ours), "c");
  s->Run();
  s->Close();
  std::atomic<int> late{0};
  s->SetCloseHandle([&](Socket&, const base::Error&) { ++late; });
  ASSERT_TRUE(Drain(*s));
  EXPECT_EQ(late.load(), 1);
  s->SetCloseHandle([&](Socket&, const base::Error&) { late += 10; });
  ASSERT_TRUE(Drain(*s));
  EXPECT_EQ(late.load(), 1);
}

// Frames reach the peer in the order Send queued them. While 2048 frames wait for the writer,
// Send fails at once with ErrSendQueueFull, from a thread of its own as from the loop, instead of
// holding its caller; once the socket has closed it fails at once with ErrConnIsClosed.
TEST_F(SocketTest, SendQueueBounds) {
  auto p = Connect(rt);
  auto s = Socket::NewSocket(rt, std::move(p.ours), "c");
  s->SetHeartbeatInterval(0ms);
  RawPeer peer(std::move(p.peer));
  s->Run();
  for (std::uint16_t id = 1; id <= 300; ++id) {
    Message m = WithBody(id, Bytes{static_cast<std::uint8_t>(id)});
    ASSERT_FALSE(s->Send(m));
  }
  for (std::uint16_t id = 1; id <= 300; ++id) {
    auto m = peer.Next();
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->GetMessageID(), id);
  }

  // The peer stops reading: the kernel's buffers fill, then the queue. The sender goes on until
  // the queue has refused it 50 times in a row (the writer is then stuck for good).
  std::atomic<int> sent{0};
  std::promise<base::Error> refused;
  std::thread sender([&] {
    base::Error last;
    int streak = 0;
    for (int i = 0; i < 1'000'000 && streak < 50; ++i) {
      Message m = WithBody(1, Bytes(8000, 1));
      last = s->Send(m);
      if (!last) {
        ++sent;
        streak = 0;
        continue;
      }
      if (!last.Is(ErrSendQueueFull)) {
        break;
      }
      ++streak;
      std::this_thread::sleep_for(2ms);
    }
    refused.set_value(last);
  });
  auto f = refused.get_future();
  if (f.wait_for(60s) != std::future_status::ready) {
    s->Close();  // lets a sender that waits on the queue go
    sender.join();
    FAIL() << "a Send waited on the full queue";
  }
  sender.join();
  const base::Error last = f.get();
  EXPECT_TRUE(last.Is(ErrSendQueueFull)) << last.Text();
  EXPECT_GE(sent.load(), 2048);
  std::promise<base::Error> onLoop;
  asio::post(s->Executor(), [&] {
    Message m = WithBody(1, Bytes{1});
    onLoop.set_value(s->Send(m));
  });
  EXPECT_TRUE(onLoop.get_future().get().Is(ErrSendQueueFull));

  s->Close();
  Message m = WithBody(1, Bytes{1});
  EXPECT_TRUE(s->Send(m).Is(ErrConnIsClosed));
  std::promise<base::Error> afterClose;
  std::thread late([&] {
    Message n = WithBody(1, Bytes{1});
    afterClose.set_value(s->Send(n));
  });
  auto g = afterClose.get_future();
  ASSERT_EQ(g.wait_for(10s), std::future_status::ready);
  late.join();
  EXPECT_TRUE(g.get().Is(ErrConnIsClosed));
}

// A keep-alive too short to carry a time stamp is an error value, logged like a failed handler
// with 65535; it changes nothing and the connection goes on: a client still learns its echo time
// from the next keep-alive, a server still echoes the next one.
TEST_F(SocketTest, MalformedKeepAliveIsLoggedAndChangesNothing) {
  struct Case {
    const char* what;
    bool server;
    Bytes body;
  };
  const std::vector<Case> cases = {
      {"client, 2 bytes", false, Bytes{1, 2}},
      {"server, empty", true, Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    auto p = Connect(rt);
    Socket::Options o;
    std::atomic<std::int64_t> now{1'000'000};
    o.now = [&now] { return now.load(); };
    auto s = Socket::NewSocket(rt, std::move(p.ours), "c", o);
    s->SetHeartbeatInterval(0ms);
    RawPeer peer(std::move(p.peer));
    s->Run(c.server);
    peer.Write(WithBody(MsgIDKeepAlive, c.body));
    const std::string line =
        fmt::format("[65535] handle error: keep-alive body of {} bytes, 4 needed", c.body.size());
    EXPECT_TRUE(logs.WaitPrefix("error", line));
    now = 1'000'100;
    peer.Write(WithBody(MsgIDKeepAlive, Bytes{5, 0, 0, 0, 9, 9}));
    if (c.server) {
      auto echo = peer.Next();
      ASSERT_TRUE(echo.has_value());
      EXPECT_THAT(echo->Body(), ::testing::ElementsAre(5, 0, 0, 0));
    } else {
      EXPECT_TRUE(Eventually([&] { return s->HeartbeatDelay() == 95; }));
    }
    EXPECT_FALSE(s->IsClosed());
    EXPECT_EQ(logs.Count("error", line), 1) << logs.Text();
    EXPECT_EQ(logs.Lines().size(), 1u) << logs.Text();
    s->Close();
  }
}

}  // namespace
}  // namespace mox
