#include "tessel/transport_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <google/protobuf/wrappers.pb.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "app/plugins.hpp"
#include "base/bridge.hpp"
#include "tessel/codec/proto/codec.hpp"
#include "tessel/errors.hpp"
#include "tessel/format_duration.hpp"
#include "tessel/logger.hpp"
#include "tessel/plugins.hpp"
#include "tessel/protocol/tcp/tcp.hpp"
#include "tessel/server.hpp"
#include "tessel/transport/socket/socket.hpp"
#include "tessel/util/address.hpp"
#include "tests/support/framework_log.hpp"
#include "tests/support/ports.hpp"

namespace tessel {
namespace {

using namespace std::chrono_literals;

// The order in which things happened, across threads.
class Recorder {
 public:
  // Notifies under the lock, so that a waiter that returns cannot see the recorder gone while
  // the notification is still running.
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  void WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class RecordingRegistry : public DefaultRegistry {
 public:
  explicit RecordingRegistry(Recorder& rec) : rec_(rec) {}
  base::Error Register(const ServiceInfo& info) override {
    rec_.Add("register " + info.Name + " " + info.Addr);
    return register_err;
  }
  base::Error Deregister(const ServiceInfo& info) override {
    rec_.Add("deregister " + info.Name + " " + info.Addr);
    return deregister_err;
  }
  base::Error register_err;
  base::Error deregister_err;

 private:
  Recorder& rec_;
};

// One scripted connection: hands out the bytes it was given, then waits until closed. Lives
// on the loop its listener accepted it for.
class FakeConn : public Transporter {
 public:
  FakeConn(Recorder& rec, Bytes input) : rec_(rec), input_(std::move(input)) {}
  void Bind(asio::io_context& loop) { timer_ = std::make_unique<asio::steady_timer>(loop); }

  base::Error Close() override {
    closed_ = true;
    if (timer_) {
      timer_->cancel();
    }
    rec_.Add("conn close");
    return {};
  }
  asio::awaitable<base::Error> Dial(std::string, std::string, std::chrono::milliseconds) override {
    co_return base::Error();
  }
  std::string LocalAddr() const override { return "local"; }
  std::string RemoteAddr() const override { return "remote"; }
  asio::awaitable<std::expected<std::size_t, base::Error>> Read(
      std::span<std::uint8_t> buffer) override {
    while (!closed_ && pos_ == input_.size()) {
      timer_->expires_at(asio::steady_timer::time_point::max());
      co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        break;
      }
    }
    if (pos_ < input_.size()) {
      const std::size_t n = std::min(buffer.size(), input_.size() - pos_);
      std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
      pos_ += n;
      co_return n;
    }
    co_return std::unexpected(
        base::Error("read: use of closed network connection", base::ErrorKind::kClosed));
  }
  void Write(std::span<const asio::const_buffer>, WriteDone done) override {
    rec_.Add("write reply");
    asio::post(timer_->get_executor(), [done = std::move(done)] { done({}); });
  }
  asio::any_io_executor Executor() const override { return timer_->get_executor(); }

 private:
  Recorder& rec_;
  Bytes input_;
  std::size_t pos_ = 0;
  bool closed_ = false;
  std::unique_ptr<asio::steady_timer> timer_;
};

using AcceptResult = std::expected<std::shared_ptr<FakeConn>, base::Error>;

class FakeListener;

// What the next listener made under "fake" does; the test fills it before creating a server.
struct FakeScript {
  Recorder* rec = nullptr;
  std::mutex mu;
  std::deque<AcceptResult> accepts;
  FakeListener* listener = nullptr;
  base::Error listen_err;
  base::Error close_err;
};
FakeScript* g_script = nullptr;

// The server may let go of its listener on a loop after the test (the accept coroutine's last
// reference): it touches nothing of the fixture when destroyed.
class FakeListener : public ServerTransporter {
 public:
  FakeListener(FakeScript& s, asio::io_context& loop) : s_(s), wake_(loop) {
    std::lock_guard lock(s_.mu);
    s_.listener = this;
  }
  asio::awaitable<std::expected<std::shared_ptr<Transporter>, base::Error>> Accept(
      asio::io_context& conn_loop) override {
    for (;;) {
      {
        std::lock_guard lock(s_.mu);
        if (!s_.accepts.empty()) {
          AcceptResult r = std::move(s_.accepts.front());
          s_.accepts.pop_front();
          if (!r) {
            co_return std::unexpected(r.error());
          }
          (*r)->Bind(conn_loop);
          co_return *r;
        }
      }
      if (closed_) {
        break;
      }
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        break;
      }
    }
    co_return std::unexpected(
        base::Error("accept: use of closed network connection", base::ErrorKind::kClosed));
  }
  base::Error Close() override {
    s_.rec->Add("listener close");
    closed_ = true;
    wake_.cancel();
    return s_.close_err;
  }
  base::Error Listen(std::string_view, std::string_view address) override {
    s_.rec->Add("listen " + std::string(address));
    return s_.listen_err;
  }
  std::string Addr() const override { return "fake"; }
  // From any thread: a pushed accept is there.
  void Wake() {
    asio::post(wake_.get_executor(), [this] { wake_.cancel(); });
  }

 private:
  FakeScript& s_;
  asio::steady_timer wake_;
  bool closed_ = false;
};

using LogCapture = moxtest::FrameworkLogCapture;

class TransportServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app::RegisterDefaultPlugins();
    static const base::Error fake = RegisterTransporter(
        "fake", [](asio::io_context&) { return nullptr; },
        [](asio::io_context& loop) -> std::unique_ptr<ServerTransporter> {
          return std::make_unique<FakeListener>(*g_script, loop);
        });
    MustRegister(fake);
  }

  TransportServerTest() {
    script_.rec = &rec_;
    g_script = &script_;
  }

  std::vector<OptionPtr> FakeOptions() {
    return {WithRegistry(registry_),
            newFuncOption([](Options& o) { o.SetTransporterName("fake"); })};
  }

  TransportServerPtr NewFake(ServeTransportFunc handler = {}) {
    if (!handler) {
      // Runs on a worker, maybe after the test: it touches nothing of the fixture.
      handler = [](Context, std::shared_ptr<base::WaitGroup>, TransportServer*,
                   std::shared_ptr<Connection>) {};
    }
    auto ts = NewTransportServer("svc", std::move(handler), FakeOptions());
    EXPECT_TRUE(ts.has_value());
    return ts ? std::move(*ts) : nullptr;
  }

  void Push(AcceptResult r) {
    std::lock_guard lock(script_.mu);
    script_.accepts.push_back(std::move(r));
    if (script_.listener != nullptr) {
      script_.listener->Wake();
    }
  }

  Recorder rec_;
  FakeScript script_;
  std::shared_ptr<RecordingRegistry> registry_ = std::make_shared<RecordingRegistry>(rec_);
};

// A transporter name without a creator fails creation with "transporter undefined".
TEST_F(TransportServerTest, UnknownTransporter) {
  auto ts = NewTransportServer("svc", {},
                               {newFuncOption([](Options& o) { o.SetTransporterName("nope"); })});
  ASSERT_FALSE(ts.has_value());
  EXPECT_EQ(ts.error().Text(), "transporter undefined");
}

// An address that is not host:port is refused before anything is registered or opened.
TEST_F(TransportServerTest, InvalidAddressOpensNothing) {
  for (const char* addr : {"8080", "[::1]:8080", "a:b:c"}) {
    auto ts = NewFake();
    const base::Error err = ts->Serve("tcp", addr);
    EXPECT_TRUE(err.Is(util::ErrServeAddrInvalid)) << addr << ": " << err.Text();
    EXPECT_EQ(ts->GetInfo().Addr, addr);
  }
  EXPECT_TRUE(rec_.Get().empty());
}

// The endpoint registers its advertised address before listening on the given one; closing
// deregisters the same entry last.
TEST_F(TransportServerTest, RegistersBeforeListening) {
  auto ts = NewFake();
  std::thread serve([&] { EXPECT_TRUE(ts->Serve("tcp", ":8080").Is(ErrConnIsClosed)); });
  const std::string advertised = util::GetLocalIPv4() + ":8080";
  rec_.WaitFor(2);
  ASSERT_FALSE(ts->Close());
  serve.join();
  EXPECT_EQ(rec_.Get(),
            (std::vector<std::string>{"register svc " + advertised, "listen :8080",
                                      "listener close", "deregister svc " + advertised}));
  EXPECT_EQ(ts->GetInfo().Addr, advertised);
  EXPECT_TRUE(ts->GetStatus().IsClosed());
}

// A failing registration is returned wrapped and the port is never opened; a failing listen
// is returned unchanged and the registration stays.
TEST_F(TransportServerTest, RegisterAndListenFailures) {
  registry_->register_err = base::Error("nacos down");
  auto ts = NewFake();
  EXPECT_EQ(ts->Serve("tcp", "127.0.0.1:1").Text(), "failed to register service: nacos down");
  EXPECT_EQ(rec_.Get(), (std::vector<std::string>{"register svc 127.0.0.1:1"}));

  registry_->register_err = {};
  script_.listen_err = base::Error("listen tcp 127.0.0.1:1: bind: address already in use");
  auto ts2 = NewFake();
  EXPECT_EQ(ts2->Serve("tcp", "127.0.0.1:1").Text(),
            "listen tcp 127.0.0.1:1: bind: address already in use");
  EXPECT_EQ(rec_.Get().back(), "listen 127.0.0.1:1");
}

// Temporary accept errors wait 5ms, 10ms, ... 640ms, then 1s each, logged with the error;
// a successful accept in between does not reset the delay; any other error ends serving.
TEST_F(TransportServerTest, AcceptBackOff) {
  LogCapture log;
  const base::Error emfile("accept tcp 127.0.0.1:1: too many open files",
                           base::ErrorKind::kTemporary);
  for (int i = 0; i < 12; ++i) {
    Push(std::unexpected(emfile));
  }
  Push(std::make_shared<FakeConn>(rec_, Bytes{}));
  Push(std::unexpected(emfile));
  Push(std::unexpected(base::Error("accept tcp 127.0.0.1:1: invalid argument")));
  auto ts = NewFake();
  std::vector<std::chrono::nanoseconds> slept;
  ts->SetPause([&](std::chrono::nanoseconds d) {
    slept.push_back(d);
    return std::chrono::nanoseconds(0);
  });
  const base::Error err = ts->Serve("tcp", "127.0.0.1:1");
  EXPECT_EQ(err.Text(), "failed to accept connection: accept tcp 127.0.0.1:1: invalid argument");
  const std::vector<std::string> want_text = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                              "160ms", "320ms", "640ms", "1s",   "1s",
                                              "1s",    "1s",    "1s"};
  ASSERT_EQ(slept.size(), want_text.size());
  std::vector<std::string> logged;
  for (const auto& line : log.Lines()) {
    const std::string head =
        "[ERROR] tessel.TransportServer.serve: accept error: " + emfile.Text() + "; retrying in ";
    const auto at = line.find(head);
    ASSERT_NE(at, std::string::npos) << line;
    logged.push_back(line.substr(at + head.size(), line.size() - at - head.size() - 1));
  }
  EXPECT_EQ(logged, want_text);
  for (std::size_t i = 0; i < slept.size(); ++i) {
    EXPECT_EQ(FormatDuration(slept[i]), want_text[i]) << i;
  }
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(90s), "1m30s");
}

struct CloseCase {
  const char* listener_err;
  const char* deregister_err;
  const char* want;
};

// Close's result: the listener's error, with the deregistration text in front when both fail;
// a deregistration failure alone is not reported.
TEST_F(TransportServerTest, CloseResult) {
  const std::vector<CloseCase> cases = {
      {"", "", ""},
      {"close tcp: bad file", "", "close tcp: bad file"},
      {"", "nacos gone", ""},
      {"close tcp: bad file", "nacos gone", "nacos gone: close tcp: bad file"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    FakeScript script;
    script.rec = &rec;
    g_script = &script;
    script.close_err = *c.listener_err ? base::Error(c.listener_err) : base::Error();
    registry_->deregister_err = *c.deregister_err ? base::Error(c.deregister_err) : base::Error();
    auto ts = NewFake();
    std::promise<base::Error> served;
    std::thread serve([&] { served.set_value(ts->Serve("tcp", "127.0.0.1:1")); });
    rec.WaitFor(1);
    EXPECT_EQ(ts->Close().Text(), c.want);
    serve.join();
    EXPECT_TRUE(served.get_future().get().Is(ErrConnIsClosed));
    EXPECT_TRUE(ts->GetStatus().IsClosed());
  }
  g_script = &script_;
}

// A second Close does nothing and succeeds; Serve after Close succeeds without registering or
// listening.
TEST_F(TransportServerTest, CloseTwiceThenServe) {
  auto ts = NewFake();
  ASSERT_FALSE(ts->Close());
  const auto after_first = rec_.Get();
  EXPECT_EQ(after_first, (std::vector<std::string>{"listener close", "deregister svc "}));
  EXPECT_FALSE(ts->Close());
  EXPECT_FALSE(ts->Serve("tcp", "127.0.0.1:1"));
  EXPECT_EQ(rec_.Get(), after_first);
}

// Records where each chain runs.
class Tracer : public ServerFilter {
 public:
  Tracer(std::string name, Recorder& rec) : name_(std::move(name)), rec_(rec) {}
  CloseFunc FilterClose(CloseFunc next) override {
    return [this, next] {
      rec_.Add(name_ + " close");
      return next();
    };
  }
  RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) override { return next; }
  ServeFunc FilterServe(ServeFunc next) override {
    return [this, next](const std::string& n, const std::string& a) -> ServeOutcomePtr {
      rec_.Add(name_ + " serve");
      return next(n, a);
    };
  }
  ServeTransportFunc FilterServeTransport(ServeTransportFunc next) override {
    return [this, next](Context ctx, std::shared_ptr<base::WaitGroup> wg, TransportServer* ts,
                        std::shared_ptr<Connection> conn) {
      rec_.Add(name_ + " conn");
      next(std::move(ctx), std::move(wg), ts, std::move(conn));
    };
  }

 private:
  std::string name_;
  Recorder& rec_;
};

// With filters [A, B] every chain runs A's code, then B's, then the wrapped function.
TEST_F(TransportServerTest, FilterOrder) {
  std::promise<void> handled;
  auto ts = NewFake([&](Context, std::shared_ptr<base::WaitGroup>, TransportServer*,
                        std::shared_ptr<Connection>) {
    rec_.Add("handler");
    handled.set_value();
  });
  ts->AddFilter(std::make_shared<Tracer>("A", rec_));
  ts->AddFilter(std::make_shared<Tracer>("B", rec_));
  Push(std::make_shared<FakeConn>(rec_, Bytes{}));
  std::thread serve([&] { ts->Serve("tcp", "127.0.0.1:1"); });
  handled.get_future().wait();
  ASSERT_FALSE(ts->Close());
  serve.join();
  // The close ends the connection itself, after the listener.
  EXPECT_EQ(rec_.Get(), (std::vector<std::string>{"A serve", "B serve", "register svc 127.0.0.1:1",
                                                  "listen 127.0.0.1:1", "A conn", "B conn",
                                                  "handler", "A close", "B close", "listener close",
                                                  "conn close", "deregister svc 127.0.0.1:1"}));
}

// Holds its call until released, recording when it finishes.
class Gate {
 public:
  explicit Gate(Recorder& rec) : rec_(rec) {}
  base::Error Hold(const Context&, const google::protobuf::StringValue&,
                   google::protobuf::StringValue*) {
    started_.set_value();
    release_.get_future().wait();
    rec_.Add("method done");
    return {};
  }
  Recorder& rec_;
  std::promise<void> started_;
  std::promise<void> release_;
};

// Close with a request in flight: the call finishes and its reply is written before the
// listener closes; then the connection closes and deregistration comes last. Every step has
// happened, in this order, when Close returns.
TEST_F(TransportServerTest, CloseWaitsForRequestInFlight) {
  LogCapture log;
  auto gate = std::make_shared<Gate>(rec_);
  auto server = NewServer("svc", FakeOptions());
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  ASSERT_FALSE(
      (*server)->Register(MakeReceiver(gate, {MayBlock(MakeMethod("Hold", &Gate::Hold))})));

  auto call = GetCodec("proto")->NewMessage();
  call->SetService("svc");
  call->SetMethod("Hold");
  call->SetSeq(1);
  Bytes frame;
  ASSERT_FALSE(GetProtocol("tcp")->EncodeMessage(*call, frame));
  Push(std::make_shared<FakeConn>(rec_, frame));

  std::promise<base::Error> served;
  std::thread serve([&] { served.set_value((*server)->Serve("tcp", "127.0.0.1:1")); });
  gate->started_.get_future().wait();
  auto closed = std::async(std::launch::async, [&] { return (*server)->Close(); });
  while (!(*server)->GetTransportServer().GetStatus().IsClosing()) {
    std::this_thread::yield();
  }
  // Close must be waiting for the call, not closing the listener under it.
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
  gate->release_.set_value();
  EXPECT_FALSE(closed.get());
  serve.join();
  EXPECT_TRUE(served.get_future().get().Is(ErrConnIsClosed));
  const std::vector<std::string> want = {"register svc 127.0.0.1:1",
                                         "listen 127.0.0.1:1",
                                         "method done",
                                         "write reply",
                                         "listener close",
                                         "conn close",
                                         "deregister svc 127.0.0.1:1"};
  EXPECT_EQ(rec_.Get(), want);
  EXPECT_EQ((*server)->GetTransportServer().ConnectionCount(), 0u);
}

// Holds Register until released.
class BlockingRegistry : public DefaultRegistry {
 public:
  base::Error Register(const ServiceInfo&) override {
    entered.set_value();
    release.get_future().wait();
    return {};
  }
  std::promise<void> entered;
  std::promise<void> release;
};

// A close that arrives while the endpoint is still registering waits for the registration,
// then nothing is opened: Serve returns "connection is closed" and the port stays shut.
TEST_F(TransportServerTest, CloseDuringRegistrationOpensNothing) {
  auto registry = std::make_shared<BlockingRegistry>();
  auto ts = NewTransportServer("svc",
                               [](Context, std::shared_ptr<base::WaitGroup>, TransportServer*,
                                  std::shared_ptr<Connection>) {},
                               {WithRegistry(registry)});
  ASSERT_TRUE(ts.has_value());
  const int port = moxtest::FreePort();
  std::promise<base::Error> served;
  std::thread serve(
      [&] { served.set_value((*ts)->Serve("tcp", "127.0.0.1:" + std::to_string(port))); });
  registry->entered.get_future().wait();
  auto closed = std::async(std::launch::async, [&] { return (*ts)->Close(); });
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  registry->release.set_value();
  EXPECT_FALSE(closed.get());
  serve.join();
  EXPECT_TRUE(served.get_future().get().Is(ErrConnIsClosed));
  EXPECT_EQ((*ts)->WaitAddr(), "");
  EXPECT_FALSE(moxtest::Accepts(port));
  EXPECT_TRUE((*ts)->GetStatus().IsClosed());
}

// Accepting stops at the start of a close and the port is shut when Close returns; a close
// from an event loop returns at once and the close still completes.
TEST_F(TransportServerTest, CloseShutsThePort) {
  for (bool from_loop : {false, true}) {
    auto ts = NewTransportServer("svc", [](Context, std::shared_ptr<base::WaitGroup>,
                                           TransportServer*, std::shared_ptr<Connection>) {});
    ASSERT_TRUE(ts.has_value());
    std::promise<base::Error> served;
    std::thread serve([&] { served.set_value((*ts)->Serve("tcp", "127.0.0.1:0")); });
    const std::string addr = (*ts)->WaitAddr();
    ASSERT_FALSE(addr.empty());
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    EXPECT_TRUE(moxtest::Accepts(port));
    if (from_loop) {
      std::promise<base::Error> r;
      asio::post(base::Runtime::Get().Io(), [&] { r.set_value((*ts)->Close()); });
      EXPECT_FALSE(r.get_future().get());
    } else {
      EXPECT_FALSE((*ts)->Close());
    }
    serve.join();
    EXPECT_TRUE(served.get_future().get().Is(ErrConnIsClosed));
    EXPECT_FALSE(moxtest::Accepts(port)) << from_loop;
    // The close from the loop goes on in the background until every connection is closed.
    for (int i = 0; i < 500 && !(*ts)->GetStatus().IsClosed(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE((*ts)->GetStatus().IsClosed());
    EXPECT_EQ((*ts)->ConnectionCount(), 0u);
  }
}

// Start returns once the endpoint is registered and listening, and the server accepts without
// anyone waiting in Serve; Join from two threads at once runs the close once, both get its
// result, and the accept loop's outcome is "connection is closed".
TEST_F(TransportServerTest, StartReturnsThenJoinClosesOnce) {
  auto ts = NewTransportServer("svc",
                               [](Context, std::shared_ptr<base::WaitGroup>, TransportServer*,
                                  std::shared_ptr<Connection>) {},
                               {WithRegistry(registry_)});
  ASSERT_TRUE(ts.has_value());
  ASSERT_FALSE((*ts)->Start("tcp", "127.0.0.1:0"));
  const std::string addr = (*ts)->WaitAddr();
  ASSERT_FALSE(addr.empty());
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  EXPECT_TRUE(moxtest::Accepts(port));
  EXPECT_FALSE((*ts)->Outcome()->IsSet());
  (*ts)->Stop();
  EXPECT_TRUE((*ts)->GetStatus().IsClosing());
  auto other = std::async(std::launch::async, [&] { return (*ts)->Join(); });
  EXPECT_FALSE((*ts)->Join());
  EXPECT_FALSE(other.get());
  EXPECT_TRUE((*ts)->GetStatus().IsClosed());
  EXPECT_FALSE(moxtest::Accepts(port));
  EXPECT_TRUE((*ts)->Outcome()->Wait().Is(ErrConnIsClosed));
  const auto events = rec_.Get();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "register svc 127.0.0.1:0");
  EXPECT_EQ(events[1], "deregister svc 127.0.0.1:0");
  // Start after the close registers and opens nothing.
  EXPECT_FALSE((*ts)->Start("tcp", "127.0.0.1:0"));
  EXPECT_EQ(rec_.Get(), events);
}

// Join runs the close sequence on the thread that waits, so it refuses an event loop at once,
// and a Join from elsewhere still closes the server afterwards.
TEST_F(TransportServerTest, JoinRefusesAnEventLoop) {
  auto ts = NewFake();
  ASSERT_FALSE(ts->Start("tcp", "127.0.0.1:1"));
  std::promise<base::Error> on_loop;
  asio::post(base::Runtime::Get().Io(), [&] { on_loop.set_value(ts->Join()); });
  EXPECT_TRUE(on_loop.get_future().get().Is(base::ErrOnLoop));
  EXPECT_FALSE(ts->GetStatus().IsClosed());
  EXPECT_FALSE(ts->Join());
  EXPECT_TRUE(ts->GetStatus().IsClosed());
}

// Answers every registration with a time-out after a short wait, as a Nacos that stopped
// answering does after its request bound.
class SilentRegistry : public DefaultRegistry {
 public:
  base::Error Register(const ServiceInfo&) override {
    std::this_thread::sleep_for(30ms);
    attempts.fetch_add(1);
    return base::Error("nacos: no answer", base::ErrorKind::kTimeout);
  }
  base::Error Deregister(const ServiceInfo&) override {
    deregistered.store(true);
    return {};
  }
  std::atomic<int> attempts{0};
  std::atomic<bool> deregistered{false};
};

// A registration that times out is asked again; a Stop ends the tries after the attempt in
// progress, so Start returns the time-out at once instead of after the whole bound, nothing is
// opened, and the close does not ask the silent registry to deregister.
TEST_F(TransportServerTest, StopEndsTheRegistrationTries) {
  auto registry = std::make_shared<SilentRegistry>();
  auto ts = NewTransportServer("svc",
                               [](Context, std::shared_ptr<base::WaitGroup>, TransportServer*,
                                  std::shared_ptr<Connection>) {},
                               {WithRegistry(registry)});
  ASSERT_TRUE(ts.has_value());
  auto started = std::async(std::launch::async, [&] { return (*ts)->Start("tcp", "127.0.0.1:0"); });
  while (registry->attempts.load() < 2) {
    std::this_thread::sleep_for(5ms);
  }
  const auto stopped = std::chrono::steady_clock::now();
  (*ts)->Stop();
  const base::Error err = started.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  EXPECT_EQ(err.Text(), "failed to register service: nacos: no answer");
  EXPECT_TRUE(err.IsKind(base::ErrorKind::kTimeout));
  EXPECT_FALSE((*ts)->Join());
  EXPECT_EQ((*ts)->WaitAddr(), "");
  EXPECT_FALSE(registry->deregistered.load());
}

}  // namespace
}  // namespace tessel
