#include "tessel/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <google/protobuf/wrappers.pb.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "app/plugins.hpp"
#include "base/runtime.hpp"
#include "tessel/client.hpp"
#include "tessel/codec/proto/codec.hpp"
#include "tessel/codec/proto/header.hpp"
#include "tessel/errors.hpp"
#include "tessel/logger.hpp"
#include "tessel/plugins.hpp"
#include "tessel/protocol/tcp/tcp.hpp"
#include "tessel/transport/socket/socket.hpp"
#include "tests/support/framework_log.hpp"

namespace tessel {
namespace {

using google::protobuf::StringValue;

const StringValue* P(const StringValue& v) { return &v; }

ClientConfig Names() {
  ClientConfig c;
  c.service = "names";
  return c;
}

StringValue Str(std::string s) {
  StringValue v;
  v.set_value(std::move(s));
  return v;
}

using LogCapture = moxtest::FrameworkLogCapture;

// The test receiver.
class Echo {
 public:
  base::Error Say(const Context&, const StringValue& in, StringValue* out) {
    out->set_value("echo:" + in.value());
    return {};
  }
  base::Error Fail(const Context&, const StringValue& in, StringValue*) {
    return base::Error("boom " + in.value());
  }
  // Waits until the test lets it go (at most 10 s, so that a server running calls one after
  // the other fails the test instead of hanging it).
  base::Error Slow(const Context&, const StringValue& in, StringValue* out) {
    release_slow_.wait_for(std::chrono::seconds(10));
    out->set_value("slow:" + in.value());
    return {};
  }
  base::Error Fast(const Context&, const StringValue& in, StringValue* out) {
    out->set_value("fast:" + in.value());
    return {};
  }
  void ReleaseSlow() { release_.set_value(); }
  // Counts itself in, then waits until the test lets every Block call go (at most 10 s).
  base::Error Block(const Context&, const StringValue& in, StringValue* out) {
    {
      std::lock_guard lock(mu_);
      ++blocked_;
      recorded_cv_.notify_all();
    }
    release_block_.wait_for(std::chrono::seconds(10));
    out->set_value("block:" + in.value());
    return {};
  }
  int Blocked() {
    std::lock_guard lock(mu_);
    return blocked_;
  }
  void WaitBlocked(int n) {
    std::unique_lock lock(mu_);
    recorded_cv_.wait(lock, [&] { return blocked_ >= n; });
  }
  void ReleaseBlock() { block_.set_value(); }
  base::Error Nothing(const Context&, const StringValue&, DummyReply*) { return {}; }
  // Sets the reply only when asked to: a reply left alone goes back as the zero value.
  base::Error Blank(const Context&, const StringValue& in, StringValue* out) {
    if (in.value() == "set") {
      out->set_value("x");
    }
    return {};
  }
  // Adds a pair to the call's meta data and says whether the call came with a map.
  base::Error Meta(const Context& ctx, const StringValue&, StringValue* out) {
    out->set_value(GetMetaData(ctx) ? "map" : "no map");
    SetMeta(ctx, "back", "yes");
    return {};
  }
  // The reply is a pointer to a pointer: accepted, but never encodable.
  base::Error Indirect(const Context&, const StringValue&, StringValue** out) {
    *out = nullptr;
    return {};
  }
  base::Error Record(const Context&, const StringValue& in, StringValue*) {
    std::lock_guard lock(mu_);
    recorded_.push_back(in.value());
    recorded_cv_.notify_all();
    return base::Error(in.value() == "fail" ? "recorded failure" : "");
  }
  void WaitRecorded(std::size_t n) {
    std::unique_lock lock(mu_);
    recorded_cv_.wait(lock, [&] { return recorded_.size() >= n; });
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> release_slow_ = release_.get_future().share();
  std::promise<void> block_;
  std::shared_future<void> release_block_ = block_.get_future().share();
  int blocked_ = 0;
  std::mutex mu_;
  std::condition_variable recorded_cv_;
  std::vector<std::string> recorded_;
};

Receiver EchoReceiver(std::shared_ptr<Echo> echo) {
  return MakeReceiver(echo, {
                                MakeMethod("Say", &Echo::Say),
                                MakeMethod("Fail", &Echo::Fail),
                                MayBlock(MakeMethod("Slow", &Echo::Slow)),
                                MakeMethod("Fast", &Echo::Fast),
                                MakeMethod("Nothing", &Echo::Nothing),
                                MakeMethod("Blank", &Echo::Blank),
                                MakeMethod("Meta", &Echo::Meta),
                                MakeMethod("Indirect", &Echo::Indirect),
                                MakeMethod("Record", &Echo::Record),
                                MayBlock(MakeMethod("Block", &Echo::Block)),
                            });
}

void RegisterPlugins() { app::RegisterDefaultPlugins(); }

// A raw peer on a blocking socket of its own: writes bytes as told and reads whole replies.
class Raw : public Reader {
 public:
  explicit Raw(const std::string& addr, int rcvbuf = 0) : sock_(io_) {
    const auto colon = addr.rfind(':');
    const asio::ip::tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                                     static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
    sock_.open(ep.protocol());
    if (rcvbuf > 0) {
      sock_.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    }
    base::error_code ec;
    sock_.connect(ep, ec);
    EXPECT_FALSE(ec) << ec.message();
    codec_ = GetCodec("proto");
  }
  void Write(const Bytes& b) {
    base::error_code ec;
    asio::write(sock_, asio::buffer(b), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  void Send(Message& m) {
    Bytes b;
    ASSERT_FALSE(GetProtocol("tcp")->EncodeMessage(m, b));
    Write(b);
  }
  std::unique_ptr<Message> NewMessage() { return codec_->NewMessage(); }
  std::expected<std::size_t, base::Error> Read(std::span<std::uint8_t> buffer) override {
    // recv itself: asio would wait again after a read time-out.
    const ssize_t n = ::recv(sock_.native_handle(), buffer.data(), buffer.size(), 0);
    if (n == 0) {
      return std::unexpected(base::ErrEOF);
    }
    if (n < 0) {
      return std::unexpected(base::Error(std::strerror(errno)));
    }
    return static_cast<std::size_t>(n);
  }
  // The next reply, or the error that ended the stream.
  std::expected<std::unique_ptr<Message>, base::Error> Next() {
    auto m = codec_->NewMessage();
    if (auto err = GetProtocol("tcp")->DecodeMessage(*this, *m); err) {
      return std::unexpected(err);
    }
    return m;
  }
  void Close() { sock_.close(); }
  asio::ip::tcp::socket& Sock() { return sock_; }
  // A read that waits longer fails (so that a server that never ends the connection fails the
  // test instead of hanging it).
  void SetReadTimeout(std::chrono::seconds d) {
    const timeval tv{static_cast<time_t>(d.count()), 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Wakes a write blocked in another thread (it fails).
  void Shutdown() { ::shutdown(sock_.native_handle(), SHUT_RDWR); }
  // Ends the connection with a reset instead of a clean close.
  void Reset() {
    sock_.set_option(asio::socket_base::linger(true, 0));
    sock_.close();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket sock_;
  const Codec* codec_;
};

// A call frame of `method` with `body` encoded as its argument.
Bytes CallFrame(const std::string& method, const std::string& body, std::uint64_t seq) {
  auto m = GetCodec("proto")->NewMessage();
  m->SetService("names");
  m->SetMethod(method);
  m->SetSeq(seq);
  StringValue v;
  v.set_value(body);
  const std::string enc = v.SerializeAsString();
  m->Data().Assign(Bytes(enc.begin(), enc.end()));
  Bytes out;
  EXPECT_FALSE(GetProtocol("tcp")->EncodeMessage(*m, out));
  return out;
}

// Sends a table of calls on one connection at once and checks that each reply is its own
// call's alone. `dispatched`: the number of calls that reach a method.
void CallsLeaveNothingBehind(const std::string& addr, int* dispatched = nullptr) {
  struct Step {
    std::string method;
    std::string arg;
    std::string error_sent;
    std::uint32_t status_sent = 0;
    MetaMap meta;
    Bytes unknown;
    // The reply.
    std::uint32_t status = StatusOK;
    std::string error;
    std::string value;
    MetaMap meta_back;
  };
  const std::string big(10000, 'x');
  const std::vector<Step> steps = {
      {"Say",
       "a",
       "sent",
       5,
       {{"app", "demo"}},
       {0x40, 0x01},
       0,
       "sent",
       "echo:a",
       {{"app", "demo"}}},
      {"Say", "b", "", 0, {}, {}, 0, "", "echo:b", {}},
      {"Blank", "set", "", 0, {}, {}, 0, "", "x", {}},
      {"Blank", "unset", "", 0, {}, {}, 0, "", "", {}},
      {"Fail", "c", "", 0, {}, {}, StatusCallError, "boom c", "", {}},
      {"Say", "d", "", 0, {}, {}, 0, "", "echo:d", {}},
      {"Meta", "m", "", 0, {{"k", "v"}}, {}, 0, "", "map", {{"k", "v"}, {"back", "yes"}}},
      {"Meta", "m", "", 0, {}, {}, 0, "", "no map", {}},
      {"Say", big, "", 0, {}, {}, 0, "", "echo:" + big, {}},
      {"Say", "e", "", 0, {}, {}, 0, "", "echo:e", {}},
      {"Nope", "n", "", 0, {}, {}, StatusSystemLevelError, "can not find method: Nope", "", {}},
      {"Say", "f", "", 0, {}, {}, 0, "", "echo:f", {}},
  };
  if (dispatched != nullptr) {
    *dispatched = static_cast<int>(std::count_if(steps.begin(), steps.end(), [](const Step& st) {
      return st.status != StatusSystemLevelError;
    }));
  }
  Bytes frames;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    proto::Header h;
    h.SetService("names");
    h.SetMethod(st.method);
    h.SetError(st.error_sent);
    h.SetStatus(st.status_sent);
    h.SetSeq(i + 1);
    for (const auto& [k, v] : st.meta) {
      h.SetMeta(k, v);
    }
    Bytes header = *h.Marshal();
    header.insert(header.end(), st.unknown.begin(), st.unknown.end());
    const std::string enc = Str(st.arg).SerializeAsString();
    const Bytes body(enc.begin(), enc.end());
    const auto total = static_cast<std::uint32_t>(12 + header.size() + body.size());
    const auto hlen = static_cast<std::uint32_t>(header.size());
    Bytes frame = {0xAC, 0xDF, 0, 0};
    for (std::uint32_t v : {total, hlen}) {
      for (int shift = 24; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<std::uint8_t>(v >> shift));
      }
    }
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), body.begin(), body.end());
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  Raw raw(addr);
  raw.SetReadTimeout(std::chrono::seconds(10));
  raw.Write(frames);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE(::testing::Message()
                 << "call " << i + 1 << " " << st.method << " " << st.arg.substr(0, 16));
    auto r = raw.Next();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    const Message& m = **r;
    EXPECT_EQ(m.GetSeq(), i + 1);
    EXPECT_EQ(m.GetType(), TypeReply);
    EXPECT_EQ(m.GetStatus(), st.status);
    EXPECT_EQ(m.GetError(), st.error);
    const MetaPtr meta = m.GetMetaData();
    EXPECT_EQ(meta ? *meta : MetaMap(), st.meta_back);
    const auto kept = static_cast<const proto::Header&>(m.GetHeader()).Unrecognized();
    EXPECT_EQ(Bytes(kept.begin(), kept.end()), st.unknown);
    StringValue v;
    const auto body = m.Data().View();
    ASSERT_TRUE(v.ParseFromArray(body.data(), static_cast<int>(body.size())));
    EXPECT_EQ(v.value(), st.value);
    if (st.status != StatusOK) {
      EXPECT_TRUE(body.empty());
    }
  }
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterPlugins(); }

  void SetUp() override { Start(true); }

  void Start(bool with_receiver) {
    auto s = NewServer("names");
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = *s;
    if (with_receiver) {
      ASSERT_FALSE(server_->Register(EchoReceiver(echo_)));
    }
    serve_ = std::thread([this] { serve_err_ = server_->Serve("tcp", "127.0.0.1:0"); });
    addr_ = server_->GetTransportServer().WaitAddr();
    ASSERT_FALSE(addr_.empty());
    auto c = Client::Dial(addr_, Names());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client_ = *c;
  }

  void TearDown() override {
    if (client_) {
      client_->Close();
    }
    if (server_) {
      EXPECT_FALSE(server_->Close());
    }
    if (serve_.joinable()) {
      serve_.join();
    }
    EXPECT_TRUE(serve_err_.Is(ErrConnIsClosed)) << serve_err_.Text();
  }

  // A call whose reply header the test looks at.
  const Message& CallRaw(const std::string& method, const Bytes& body, const MetaMap& meta = {},
                         const std::string& service = "names") {
    auto m = client_->NewMessage();
    m->SetService(service);
    m->SetMethod(method);
    for (const auto& [k, v] : meta) {
      m->SetMeta(k, v);
    }
    m->Data().Assign(body);
    last_ = client_->Send(std::move(m));
    last_->Wait();
    EXPECT_NE(last_->Reply(), nullptr);
    return *last_->Reply();
  }

  static Bytes Encoded(const StringValue& v) {
    const std::string s = v.SerializeAsString();
    return Bytes(s.begin(), s.end());
  }

  LogCapture log_;
  std::shared_ptr<Echo> echo_ = std::make_shared<Echo>();
  ServerPtr server_;
  std::thread serve_;
  base::Error serve_err_;
  std::string addr_;
  ClientPtr client_;
  Client::CallPtr last_;
};

// A call reaches its method and the reply carries the encoded result with Status 0.
TEST_F(ServerTest, CallSucceeds) {
  StringValue out;
  ASSERT_FALSE(client_->Call("Say", P(Str("hi")), &out));
  EXPECT_EQ(out.value(), "echo:hi");
  const Message& r = CallRaw("Say", Encoded(Str("x")));
  EXPECT_EQ(r.GetType(), TypeReply);
  EXPECT_EQ(r.GetStatus(), StatusOK);
  EXPECT_EQ(r.GetService(), "names");
  EXPECT_EQ(r.GetMethod(), "Say");
  EXPECT_EQ(r.GetError(), "");
}

struct DispatchCase {
  std::string name;
  std::string service;
  std::string method;
  Bytes body;
  std::uint32_t status;
  std::string error;
  bool logged;  // "tessel.Server.writeErrorResponse: server.requestHandle: " + error
};

// Dispatch failures reply Status 1 with their text and a log line; a method's own error
// replies Status 2 without one; the body is empty either way.
TEST_F(ServerTest, ErrorReplies) {
  const std::vector<DispatchCase> cases = {
      {"wrong_service", "Names", "Say", Encoded(Str("a")), StatusSystemLevelError,
       "can not find service: Names", true},
      {"wrong_method", "names", "say", Encoded(Str("a")), StatusSystemLevelError,
       "can not find method: say", true},
      {"undecodable", "names", "Say", Bytes{0xFF, 0xFF, 0xFF}, StatusSystemLevelError,
       "can not decode request: names.Say", true},
      {"method_error", "names", "Fail", Encoded(Str("a")), StatusCallError, "boom a", false},
      {"not_encodable", "names", "Indirect", Encoded(Str("a")), StatusCallError, "", false},
  };
  for (const auto& c : cases) {
    const Message& r = CallRaw(c.method, c.body, {}, c.service);
    EXPECT_EQ(r.GetType(), TypeReply) << c.name;
    EXPECT_EQ(r.GetStatus(), c.status) << c.name;
    if (c.error.empty()) {
      EXPECT_NE(r.GetError(), "") << c.name;
    } else {
      EXPECT_EQ(r.GetError(), c.error) << c.name;
    }
    EXPECT_TRUE(r.Data().empty()) << c.name;
    if (!c.error.empty()) {
      const std::string line = "tessel.Server.writeErrorResponse: server.requestHandle: " + c.error;
      EXPECT_EQ(log_.Count(line), c.logged ? 1u : 0u) << c.name;
    }
  }
  EXPECT_EQ(log_.Count("boom"), 0u);
  EXPECT_EQ(log_.Count("writeErrorResponse"), 3u);
}

// A call with "tessel_ignore_reply" (even empty) runs but gets no reply, also when the method
// fails; a failed dispatch of such a call is still answered.
TEST_F(ServerTest, IgnoreReply) {
  Raw raw(addr_);
  const MetaMap ignore = {{"tessel_ignore_reply", ""}};
  std::uint64_t seq = 0;
  for (const char* value : {"ok", "fail"}) {
    auto m = raw.NewMessage();
    m->SetService("names");
    m->SetMethod("Record");
    m->SetMeta("tessel_ignore_reply", "");
    m->SetSeq(++seq);
    m->Data().Assign(Encoded(Str(value)));
    raw.Send(*m);
  }
  echo_->WaitRecorded(2);
  auto missing = raw.NewMessage();
  missing->SetService("names");
  missing->SetMethod("Missing");
  missing->SetMeta("tessel_ignore_reply", "1");
  missing->SetSeq(3);
  raw.Send(*missing);
  auto r = raw.Next();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)->GetSeq(), 3u);
  EXPECT_EQ((*r)->GetStatus(), StatusSystemLevelError);
  EXPECT_EQ((*r)->GetError(), "can not find method: Missing");
  // The ignored calls' replies would have been written before this heartbeat's.
  auto beat = raw.NewMessage();
  beat->SetType(TypeHeartbeat);
  beat->SetSeq(4);
  raw.Send(*beat);
  r = raw.Next();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)->GetSeq(), 4u);
}

// Two calls back to back on one connection, the first slow and the second fast, are answered
// in the opposite order, each with its own Seq.
TEST_F(ServerTest, RepliesInCompletionOrder) {
  Raw raw(addr_);
  Bytes both;
  for (auto [method, seq] : {std::pair{"Slow", 1}, std::pair{"Fast", 2}}) {
    auto m = raw.NewMessage();
    m->SetService("names");
    m->SetMethod(method);
    m->SetSeq(static_cast<std::uint64_t>(seq));
    m->Data().Assign(Encoded(Str("q")));
    ASSERT_FALSE(GetProtocol("tcp")->EncodeMessage(*m, both));
  }
  raw.Write(both);
  std::vector<std::uint64_t> order;
  std::vector<std::string> values;
  for (int i = 0; i < 2; ++i) {
    if (i == 1) {
      echo_->ReleaseSlow();
    }
    auto r = raw.Next();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    order.push_back((*r)->GetSeq());
    StringValue v;
    ASSERT_TRUE(
        v.ParseFromArray((*r)->Data().View().data(), static_cast<int>((*r)->Data().size())));
    values.push_back(v.value());
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(values, (std::vector<std::string>{"fast:q", "slow:q"}));
}

// A method with the empty reply type answers Status 0 with an empty body.
TEST_F(ServerTest, DummyReplyHasEmptyBody) {
  const Message& r = CallRaw("Nothing", Encoded(Str("x")));
  EXPECT_EQ(r.GetStatus(), StatusOK);
  EXPECT_EQ(r.GetError(), "");
  EXPECT_TRUE(r.Data().empty());
}

// Calls one after another on one connection each get a reply of their own call alone: the
// header fields, meta data and unknown fields of an earlier call, its error, its reply value
// and a large argument leave nothing behind for the next one.
TEST_F(ServerTest, CallsOnOneConnectionLeaveNothingBehind) { CallsLeaveNothingBehind(addr_); }

// The method sees the request's own meta-data map, so a pair it adds comes back in the reply
// header; without meta data it gets no map.
TEST_F(ServerTest, MetaDataComesBack) {
  const Message& with = CallRaw("Meta", Encoded(Str("x")), {{"app", "demo"}});
  EXPECT_EQ(with.GetMeta("back"), "yes");
  EXPECT_EQ(with.GetMeta("app"), "demo");
  StringValue v;
  ASSERT_FALSE(last_->Decode(&v));
  EXPECT_EQ(v.value(), "map");
  const Message& without = CallRaw("Meta", Encoded(Str("x")));
  EXPECT_FALSE(without.MetaIsExist("back"));
  ASSERT_FALSE(last_->Decode(&v));
  EXPECT_EQ(v.value(), "no map");
}

// A peer that sends garbage, a 4 GiB length or half a frame loses only its own connection
// (with the matching log line); everyone else keeps being served.
TEST_F(ServerTest, BadPeersAffectOnlyThemselves) {
  struct BadPeer {
    std::string name;
    Bytes bytes;
    bool close_after;
    std::string logged;
  };
  const std::vector<BadPeer> peers = {
      {"garbage", Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H'}, false,
       "tessel.Server.serveTransport: failed to read request: protocol invalid, 4, 71, 69"},
      {"huge_length", Bytes{0xAC, 0xDF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false,
       "tessel.Server.serveTransport: failed to read request: message length invalid"},
      {"half_frame", Bytes{0xAC, 0xDF, 0, 0, 0, 0, 0, 49, 0, 0, 0, 31, 0x0A}, true,
       "tessel.Server.serveTransport: failed to read request: unexpected EOF"},
  };
  for (const auto& p : peers) {
    Raw raw(addr_);
    raw.Write(p.bytes);
    StringValue out;
    ASSERT_FALSE(client_->Call("Say", P(Str(p.name)), &out)) << p.name;
    EXPECT_EQ(out.value(), "echo:" + p.name);
    if (p.close_after) {
      // The peer stalls mid-frame; the server waits for it without holding anyone up.
      ASSERT_FALSE(client_->Call("Say", P(Str("again")), &out));
      raw.Close();
      ASSERT_FALSE(client_->Call("Say", P(Str("after")), &out));
      for (int i = 0; i < 1000 && log_.Count(p.logged) == 0; ++i) {
        ASSERT_FALSE(client_->Heartbeat());
      }
    } else {
      // The server closes the connection on the bad frame.
      auto r = raw.Next();
      ASSERT_FALSE(r.has_value()) << p.name;
      EXPECT_TRUE(r.error().Is(base::ErrEOF)) << p.name << ": " << r.error().Text();
    }
    EXPECT_EQ(log_.Count(p.logged), 1u) << p.name;
  }
}

// A peer that closes between frames ends its connection without a log line.
TEST_F(ServerTest, CleanCloseIsQuiet) {
  {
    Raw raw(addr_);
    auto beat = raw.NewMessage();
    beat->SetType(TypeHeartbeat);
    raw.Send(*beat);
    ASSERT_TRUE(raw.Next().has_value());
  }
  ASSERT_FALSE(client_->Heartbeat());
  client_->Close();
  client_.reset();
  auto c = Client::Dial(addr_, Names());
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE((*c)->Heartbeat());
  (*c)->Close();
  EXPECT_EQ(log_.Count("serveTransport"), 0u) << log_.Lines().front();
}

// Calls on one client run concurrently and each reply finds its own caller.
TEST_F(ServerTest, ManyCallsMatchBySeq) {
  std::vector<Client::CallPtr> calls;
  for (int i = 0; i < 200; ++i) {
    calls.push_back(client_->Go("Say", P(Str(std::to_string(i)))));
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(calls[static_cast<std::size_t>(i)]->Wait());
    StringValue v;
    ASSERT_FALSE(calls[static_cast<std::size_t>(i)]->Decode(&v));
    EXPECT_EQ(v.value(), "echo:" + std::to_string(i));
  }
  EXPECT_EQ(client_->Pending(), 0u);
}

class BareServerTest : public ServerTest {
 protected:
  void SetUp() override { Start(false); }
};

// A heartbeat is answered with its own header, Type 9 and an empty body, even with no
// receiver registered.
TEST_F(BareServerTest, HeartbeatWithoutReceiver) {
  auto m = client_->NewMessage();
  m->SetType(TypeHeartbeat);
  m->SetService("anything");
  m->SetMeta("k", "v");
  auto call = client_->Send(std::move(m));
  ASSERT_FALSE(call->Wait());
  const Message* r = call->Reply();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetType(), TypeHeartbeat);
  EXPECT_EQ(r->GetService(), "anything");
  EXPECT_EQ(r->GetMeta("k"), "v");
  EXPECT_TRUE(r->Data().empty());
}

struct hiddenArg {};

// Methods of every shape the acceptance rules look at.
class Rules {
 public:
  base::Error Good(const Context&, const StringValue&, StringValue*) { return {}; }
  base::Error lower(const Context&, const StringValue&, StringValue*) { return {}; }
  base::Error TwoArgs(const Context&, const StringValue&) { return {}; }
  base::Error NoContext(int, const StringValue&, StringValue*) { return {}; }
  base::Error HiddenArg(const Context&, const hiddenArg&, StringValue*) { return {}; }
  base::Error ValueReply(const Context&, const StringValue&, StringValue) { return {}; }
  base::Error HiddenReply(const Context&, const StringValue&, hiddenArg*) { return {}; }
  void NoResult(const Context&, const StringValue&, StringValue*) {}
  int WrongResult(const Context&, const StringValue&, StringValue*) { return 0; }
  base::Error BuiltinArg(const Context&, const std::string&, DummyReply*) { return {}; }
};

std::vector<MethodDesc> BadMethods() {
  return {
      MakeMethod("lower", &Rules::lower),           MakeMethod("TwoArgs", &Rules::TwoArgs),
      MakeMethod("NoContext", &Rules::NoContext),   MakeMethod("HiddenArg", &Rules::HiddenArg),
      MakeMethod("ValueReply", &Rules::ValueReply), MakeMethod("HiddenReply", &Rules::HiddenReply),
      MakeMethod("NoResult", &Rules::NoResult),     MakeMethod("WrongResult", &Rules::WrongResult)};
}

class RegisterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterPlugins(); }
  LogCapture log_;
};

// Each rejected method gets its one line, in table order; unexported names are skipped without
// one; the methods that pass are registered and a second Register fails.
TEST_F(RegisterTest, AcceptanceRules) {
  auto server = NewServer("rules");
  ASSERT_TRUE(server.has_value());
  auto methods = BadMethods();
  methods.push_back(MakeMethod("Good", &Rules::Good));
  methods.push_back(MakeMethod("BuiltinArg", &Rules::BuiltinArg));
  ASSERT_FALSE((*server)->Register(MakeReceiver(std::make_shared<Rules>(), methods)));
  const std::vector<std::string> want = {
      R"(tessel.suitableMethods: method "TwoArgs" has 3 input parameters; needs exactly four)",
      "tessel.suitableMethods: method NoContext must take the call context",
      R"(tessel.suitableMethods: argument type of method "HiddenArg" is not exported: ")",
      R"(tessel.suitableMethods: reply type of method "ValueReply" is not a pointer: "google.protobuf.StringValue")",
      R"(tessel.suitableMethods: reply type of method "HiddenReply" is not exported: "*)",
      R"(tessel.suitableMethods: method "NoResult" has 0 output parameters; needs exactly one)",
      R"(tessel.suitableMethods: return type of method "WrongResult" is "int", must be error)",
  };
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NE(lines[i].find("[ERROR] " + want[i]), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[2].find("hiddenArg\""), std::string::npos) << lines[2];
  EXPECT_EQ((*server)->Register(MakeReceiver(std::make_shared<Rules>(), methods)).Text(),
            "service already defined: rules");
}

// A receiver without a suitable method is refused, with the hint when a pointer to it would
// have had some; the hint's check writes no lines of its own.
TEST_F(RegisterTest, NoSuitableMethod) {
  auto server = NewServer("rules");
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ((*server)->Register(MakeReceiver(std::make_shared<Rules>(), BadMethods())).Text(),
            "type rules has no exported methods of suitable type");
  const std::size_t lines = log_.Lines().size();
  EXPECT_EQ((*server)
                ->Register(MakeReceiver(std::make_shared<Rules>(), BadMethods(),
                                        {MakeMethod("Good", &Rules::Good)}))
                .Text(),
            "type rules has no exported methods of suitable type (hint: pass a pointer to value "
            "of that type)");
  EXPECT_EQ(log_.Lines().size(), 2 * lines);
}

// Unknown plug-in names fail the server's creation.
TEST_F(RegisterTest, UnknownPlugins) {
  auto p = NewServer("x", {newFuncOption([](Options& o) { o.SetProtocolName("nope"); })});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "protocol undefined");
  auto c = NewServer("x", {newFuncOption([](Options& o) { o.SetCodecName("nope"); })});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "codec undefined");
}

// Closing the server ends its connections: an idle peer reads the end of the stream, and
// Close does not wait for it.
TEST_F(ServerTest, CloseEndsIdleConnections) {
  Raw raw(addr_);
  auto beat = raw.NewMessage();
  beat->SetType(TypeHeartbeat);
  beat->SetSeq(1);
  raw.Send(*beat);
  ASSERT_TRUE(raw.Next().has_value());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(server_->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  serve_.join();
  auto end = raw.Next();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(base::ErrEOF)) << end.error().Text();
  EXPECT_EQ(server_->GetTransportServer().ConnectionCount(), 0u);
}

// A slow blocking call does not hold up a later inline call on the same connection, nor
// calls on other connections.
TEST_F(ServerTest, BlockingCallRunsBesideInlineCalls) {
  auto slow = client_->Go("Block", P(Str("a")));
  echo_->WaitBlocked(1);
  StringValue out;
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(client_->Call("Say", P(Str("b")), &out));
  }
  auto other = Client::Dial(addr_, Names());
  ASSERT_TRUE(other.has_value());
  ASSERT_FALSE((*other)->Call("Say", P(Str("c")), &out));
  EXPECT_EQ(out.value(), "echo:c");
  EXPECT_FALSE(slow->Done());
  echo_->ReleaseBlock();
  ASSERT_FALSE(slow->Wait());
}

// The bytes the server holds for one connection: queued replies, and the read buffer.
// A connection keeps what its calls need for the next one, but not the storage of a large
// call: after a call with a body of 64 KiB (and its 64 KiB reply) it keeps no values and no body
// storage beyond the bound, and a small call afterwards is kept again.
TEST_F(ServerTest, LargeCallsAreNotKept) {
  struct Kept {
    std::size_t values = 0;
    std::size_t body = 0;
  };
  auto kept = [&] {
    Kept k;
    std::mutex mu;
    server_->GetTransportServer().ForEachConnection([&](Connection& c) {
      std::lock_guard lock(mu);
      k.values += c.KeptValues();
      k.body = std::max(k.body, c.KeptBodyCapacity());
    });
    return k;
  };
  StringValue out;
  ASSERT_FALSE(client_->Call("Say", P(Str("small")), &out));
  EXPECT_EQ(kept().values, 1u);
  const std::string big(64 << 10, 'b');
  ASSERT_FALSE(client_->Call("Say", P(Str(big)), &out));
  EXPECT_EQ(out.value(), "echo:" + big);
  const Kept after_big = kept();
  EXPECT_EQ(after_big.values, 0u);
  EXPECT_LE(after_big.body, 2 * Connection::kKeepCallBytes);
  ASSERT_FALSE(client_->Call("Say", P(Str("small")), &out));
  EXPECT_EQ(out.value(), "echo:small");
  EXPECT_EQ(kept().values, 1u);
}

struct ConnFigures {
  std::size_t max_queued = 0;
  std::size_t max_buffer = 0;
};

ConnFigures Figures(Server& server) {
  ConnFigures f;
  std::mutex mu;
  server.GetTransportServer().ForEachConnection([&](Connection& c) {
    std::lock_guard lock(mu);
    f.max_queued = std::max(f.max_queued, c.QueuedBytes());
    f.max_buffer = std::max(f.max_buffer, c.BufferCapacity());
  });
  return f;
}

// A peer that sends calls and never reads its replies stalls only itself: once its replies
// fill the bound of queued bytes the server stops reading it, and another client's calls all
// complete promptly meanwhile.
TEST_F(ServerTest, NonReaderStallsOnlyItself) {
  Raw hog(addr_, 4096);
  const std::string body(64 * 1024, 'h');
  Bytes burst;
  for (int i = 0; i < 160; ++i) {  // 10 MiB of replies, far beyond what the sockets buffer
    const Bytes f = CallFrame("Say", body, static_cast<std::uint64_t>(i + 1));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  // The hog writes from a thread of its own: its writes block once the server stops reading.
  std::thread writer([&] {
    base::error_code ignored;
    asio::write(hog.Sock(), asio::buffer(burst), ignored);
  });
  ConnFigures f;
  for (int i = 0; i < 1000 && f.max_queued < Connection::kDefaultMaxQueuedBytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    f = Figures(*server_);
  }
  ASSERT_GE(f.max_queued, Connection::kDefaultMaxQueuedBytes);
  ClientConfig cfg = Names();
  cfg.timeout = std::chrono::seconds(5);
  auto other = Client::Dial(addr_, cfg);
  ASSERT_TRUE(other.has_value());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    StringValue out;
    ASSERT_FALSE((*other)->Call("Say", P(Str(std::to_string(i))), &out)) << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Reading paused: what is queued stays near the bound (one batch of replies beyond it).
  f = Figures(*server_);
  EXPECT_LT(f.max_queued, Connection::kDefaultMaxQueuedBytes + (2u << 20));
  hog.Shutdown();
  writer.join();
}

// A peer that stops reading until its replies fill the bound of queued bytes, and then reads,
// gets every reply: the reader, paused at the bound, reads the rest of the calls once the
// outbox has drained.
TEST_F(ServerTest, NonReaderThatReadsAgainGetsEveryReply) {
  Raw peer(addr_, 4096);
  peer.SetReadTimeout(std::chrono::seconds(10));
  const std::string body(64 * 1024, 'n');
  constexpr int kCalls = 160;  // 10 MiB of replies
  Bytes burst;
  for (int i = 1; i <= kCalls; ++i) {
    const Bytes f = CallFrame("Say", body, static_cast<std::uint64_t>(i));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  std::thread writer([&] {
    base::error_code ignored;
    asio::write(peer.Sock(), asio::buffer(burst), ignored);
  });
  // A failed assertion ends the writer too.
  struct Join {
    Raw& peer;
    std::thread& writer;
    ~Join() {
      peer.Shutdown();
      writer.join();
    }
  } join{peer, writer};
  ConnFigures f;
  for (int i = 0; i < 1000 && f.max_queued < Connection::kDefaultMaxQueuedBytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    f = Figures(*server_);
  }
  ASSERT_GE(f.max_queued, Connection::kDefaultMaxQueuedBytes);
  std::vector<bool> seen(kCalls + 1, false);
  for (int i = 0; i < kCalls; ++i) {
    auto r = peer.Next();
    ASSERT_TRUE(r.has_value()) << "reply " << i << ": " << r.error().Text();
    ASSERT_LE((*r)->GetSeq(), static_cast<std::uint64_t>(kCalls));
    EXPECT_FALSE(seen[(*r)->GetSeq()]) << (*r)->GetSeq();
    seen[(*r)->GetSeq()] = true;
    StringValue v;
    ASSERT_TRUE(
        v.ParseFromArray((*r)->Data().View().data(), static_cast<int>((*r)->Data().View().size())));
    EXPECT_EQ(v.value().size(), body.size() + 5);
  }
}

// A peer that resets its connection with calls in flight, again and again, leaves the server
// serving and closing as before: its connections go, other calls are answered, Close returns.
TEST_F(ServerTest, ResetWithCallsInFlight) {
  echo_->ReleaseBlock();
  const std::string body(16 * 1024, 'r');
  for (int round = 0; round < 10; ++round) {
    Raw peer(addr_, 4096);
    Bytes burst;
    for (int i = 0; i < 40; ++i) {
      const Bytes f = CallFrame(i % 2 == 0 ? "Say" : "Block", body, static_cast<std::uint64_t>(i));
      burst.insert(burst.end(), f.begin(), f.end());
    }
    peer.Write(burst);
    peer.Reset();
    StringValue out;
    ASSERT_FALSE(client_->Call("Say", P(Str("alive")), &out)) << round;
  }
  for (int i = 0; i < 500 && server_->GetTransportServer().ConnectionCount() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_->GetTransportServer().ConnectionCount(), 1u);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(server_->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(server_->GetTransportServer().ConnectionCount(), 0u);
}

// A peer that announces a 64 MiB frame and sends 100 bytes costs its connection about those
// bytes of buffer, not the announced length.
TEST_F(ServerTest, AnnouncedLengthIsNotAllocated) {
  Raw raw(addr_);
  Bytes head = {0xAC, 0xDF, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0};  // total 64 MiB, header 0
  head.resize(100, 0x5A);
  raw.Write(head);
  // The server has read them once a heartbeat sent afterwards on another connection is back.
  StringValue out;
  ConnFigures f;
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(client_->Heartbeat());
    f = Figures(*server_);
  }
  EXPECT_LE(f.max_buffer, 4096u);
  EXPECT_GT(f.max_buffer, 0u);
}

long RssBytes() {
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

// Ten thousand idle connections (their peers in a child process) cost the server less than
// 4 KiB each: the growth of its resident memory, divided by their number.
TEST_F(ServerTest, IdleConnectionsCostLittle) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const long n = std::min<long>(10000, static_cast<long>(lim.rlim_cur) - 200);
  if (n < 1000) {
    GTEST_SKIP() << "too few file descriptors: " << lim.rlim_cur;
  }
  const auto colon = addr_.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr_.substr(colon + 1))));
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr), 1);
  const long before = RssBytes();
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the child of a threaded process.
    ::close(done[1]);
    ::close(ready[0]);
    char ok = 'y';
    for (long i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ok = 'n';
        break;
      }
    }
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  for (int i = 0; i < 3000 &&
                  server_->GetTransportServer().ConnectionCount() < static_cast<std::size_t>(n + 1);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_->GetTransportServer().ConnectionCount(), static_cast<std::size_t>(n + 1));
  // Every connection's reader has started and waits in its read.
  server_->GetTransportServer().ForEachConnection([](Connection&) {});
  const long per = (RssBytes() - before) / n;
  std::printf("idle connections: %ld, resident memory per connection: %ld bytes\n", n, per);
  RecordProperty("bytes_per_idle_connection", static_cast<int>(per));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(per, 4096);
#endif
  ::close(done[1]);
  ::close(ready[0]);
  ::waitpid(child, nullptr, 0);
}

class LimitedServerTest : public ServerTest {
 protected:
  // Three calls block at once: the default workers of a 2-CPU machine (two) would hold the
  // third back for a reason other than the bound under test.
  void SetUp() override {
    base::Runtime::Install(&rt_);
    auto s = NewServer("names", {newFuncOption([](Options& o) { o.SetMaxConcurrentRequests(2); })});
    ASSERT_TRUE(s.has_value());
    server_ = *s;
    ASSERT_FALSE(server_->Register(EchoReceiver(echo_)));
    serve_ = std::thread([this] { serve_err_ = server_->Serve("tcp", "127.0.0.1:0"); });
    addr_ = server_->GetTransportServer().WaitAddr();
  }
  void TearDown() override {
    ServerTest::TearDown();
    client_.reset();
    server_.reset();
    base::Runtime::Uninstall(&rt_);
  }

  base::Runtime rt_{{.loops = 2, .workers = 4}};
};

// With a bound of two calls in flight per connection, the third call on a connection waits
// until one of the two ends; another connection has its own two.
TEST_F(LimitedServerTest, MaxConcurrentRequestsPerConnection) {
  Raw raw(addr_);
  Bytes calls;
  for (int i = 1; i <= 4; ++i) {
    const Bytes f = CallFrame("Block", "x", static_cast<std::uint64_t>(i));
    calls.insert(calls.end(), f.begin(), f.end());
  }
  raw.Write(calls);
  echo_->WaitBlocked(2);
  Raw other(addr_);
  other.Write(CallFrame("Block", "y", 9));
  echo_->WaitBlocked(3);
  // Give a third call on the first connection every chance to start: it must not.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(echo_->Blocked(), 3);
  echo_->ReleaseBlock();
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < 4; ++i) {
    auto r = raw.Next();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    seqs.push_back((*r)->GetSeq());
  }
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(echo_->Blocked(), 5);
  ASSERT_TRUE(other.Next().has_value());
}

// A server with bounds of its own on a runtime of its own.
class BoundedServerTest : public ServerTest {
 protected:
  void SetUp() override { base::Runtime::Install(&rt_); }
  void Serve(std::vector<OptionPtr> options) {
    auto s = NewServer("names", options);
    ASSERT_TRUE(s.has_value());
    server_ = *s;
    ASSERT_FALSE(server_->Register(EchoReceiver(echo_)));
    serve_ = std::thread([this] { serve_err_ = server_->Serve("tcp", "127.0.0.1:0"); });
    addr_ = server_->GetTransportServer().WaitAddr();
    ASSERT_FALSE(addr_.empty());
  }
  // A call on a connection of its own.
  void CallOnce(const std::string& what) {
    auto c = Client::Dial(addr_, Names());
    ASSERT_TRUE(c.has_value());
    StringValue out;
    EXPECT_FALSE((*c)->Call("Say", P(Str(what)), &out)) << what;
  }
  void StopServing() {
    ServerTest::TearDown();
    client_.reset();
    server_.reset();
    serve_err_ = ErrConnIsClosed;
  }
  void TearDown() override {
    StopServing();
    base::Runtime::Uninstall(&rt_);
  }
  // Waits until the log has a line with `part`.
  bool WaitLog(std::string_view part, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (log_.Count(part) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  base::Runtime rt_{{.loops = 2, .workers = 2}};
};

// The head of a frame of `total` bytes without header, and `body` bytes of it.
Bytes PartialFrame(std::uint32_t total, std::size_t body) {
  Bytes b = {0xAC, 0xDF, 0, 0};
  for (int shift = 24; shift >= 0; shift -= 8) {
    b.push_back(static_cast<std::uint8_t>(total >> shift));
  }
  b.insert(b.end(), {0, 0, 0, 0});
  b.resize(12 + body, 0x5A);
  return b;
}

struct BoundCase {
  std::string name;
  std::vector<OptionPtr> options;
  // What the peer sends, with pauses (in ms) before each piece.
  std::vector<std::pair<int, Bytes>> pieces;
  std::string closed_with;  // the log line's text; empty: the call is answered
};

// Each bound of a server connection closes it with its line, and a peer within the bounds is
// served.
TEST_F(BoundedServerTest, ConnectionBounds) {
  using std::chrono::milliseconds;
  GetProtocol("tcp")->SetCodec(GetCodec("proto"));
  const Bytes call = CallFrame("Say", std::string(1000, 'c'), 1);
  const auto len = static_cast<std::uint32_t>(call.size());
  const Bytes head(call.begin(), call.begin() + 100);
  const Bytes rest(call.begin() + 100, call.end());
  std::vector<BoundCase> cases = {
      {"a frame one byte above the bound",
       {WithMaxMessageLength(len - 1)},
       {{0, head}},
       "failed to read request: message length invalid"},
      {"a frame of the bound", {WithMaxMessageLength(len)}, {{0, call}}, ""},
      {"a frame not whole within the frame time-out",
       {WithFrameTimeout(milliseconds(200))},
       {{0, head}},
       "a frame did not arrive whole within 200ms (100 bytes of it came)"},
      {"a frame whole within the frame time-out",
       {WithFrameTimeout(milliseconds(2000))},
       {{0, head}, {100, rest}},
       ""},
      {"no traffic for the idle time-out",
       {WithIdleTimeout(milliseconds(200))},
       {},
       "idle for 200ms"},
      {"traffic within the idle time-out",
       {WithIdleTimeout(milliseconds(2000))},
       {{100, call}},
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Serve(c.options));
    Raw peer(addr_);
    peer.SetReadTimeout(std::chrono::seconds(10));
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [pause, bytes] : c.pieces) {
      std::this_thread::sleep_for(milliseconds(pause));
      peer.Write(bytes);
    }
    auto r = peer.Next();
    if (c.closed_with.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ((*r)->GetStatus(), StatusOK);
    } else {
      EXPECT_FALSE(r.has_value());
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      EXPECT_TRUE(WaitLog(c.closed_with)) << c.closed_with;
    }
    // Another connection is served whatever happened to this one.
    CallOnce("other");
    StopServing();
  }
}

// Fifty peers that each send most of a frame as long as the bound and then nothing cost the
// server at most its budget of bytes for incomplete frames (the largest holders are closed
// when it runs out), and every one of them is closed once the frame time-out has passed.
// Another client is served meanwhile.
TEST_F(BoundedServerTest, HalfFramesCostAtMostTheBudget) {
  constexpr int kPeers = 50;
  constexpr std::uint32_t kFrame = 4u << 20;
  constexpr std::size_t kBudget = 16u << 20;
  constexpr auto kFrameTimeout = std::chrono::milliseconds(1500);
  auto budget = std::make_shared<FrameBudget>(kBudget);
  ASSERT_NO_FATAL_FAILURE(Serve(
      {WithMaxMessageLength(kFrame), WithFrameBudget(budget), WithFrameTimeout(kFrameTimeout)}));
  auto c = Client::Dial(addr_, Names());
  ASSERT_TRUE(c.has_value());
  client_ = *c;
  const Bytes half = PartialFrame(kFrame, kFrame - 12 - 1024);
  const long rss_before = RssBytes();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Raw>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<Raw>(addr_));
    peers.back()->SetReadTimeout(std::chrono::seconds(30));
  }
  std::atomic<int> ended{0};
  std::vector<std::thread> writers;
  std::vector<std::chrono::steady_clock::time_point> ends(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    writers.emplace_back([&, i] {
      base::error_code ignored;
      asio::write(peers[i]->Sock(), asio::buffer(half), ignored);
      // Nothing comes back: the connection ends.
      EXPECT_FALSE(peers[i]->Next().has_value());
      ends[i] = std::chrono::steady_clock::now();
      ++ended;
    });
  }
  // A failed assertion ends the writers too.
  struct Join {
    std::vector<std::unique_ptr<Raw>>& peers;
    std::vector<std::thread>& writers;
    ~Join() {
      for (auto& p : peers) {
        p->Shutdown();
      }
      for (auto& w : writers) {
        if (w.joinable()) {
          w.join();
        }
      }
    }
  } join{peers, writers};
  std::size_t most_held = 0;
  long rss_peak = rss_before;
  while (ended.load() < kPeers &&
         std::chrono::steady_clock::now() - start < kFrameTimeout + std::chrono::seconds(20)) {
    std::size_t held = 0;
    std::mutex mu;
    server_->GetTransportServer().ForEachConnection([&](Connection& conn) {
      std::lock_guard lock(mu);
      held += conn.BufferCapacity();
    });
    most_held = std::max(most_held, held);
    rss_peak = std::max(rss_peak, RssBytes());
    StringValue out;
    ASSERT_FALSE(client_->Call("Say", P(Str("meanwhile")), &out));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& w : writers) {
    w.join();
  }
  EXPECT_EQ(ended.load(), kPeers);
  const std::size_t evicted =
      log_.Count("the most when the frame budget of 16777216 bytes ran out");
  const std::size_t timed_out = log_.Count("a frame did not arrive whole within 1.5s");
  EXPECT_GT(evicted, 0u);
  EXPECT_GT(timed_out, 0u);
  EXPECT_EQ(evicted + timed_out, static_cast<std::size_t>(kPeers));
  // Every peer was closed, the last ones by the frame time-out and not long after it.
  const auto last = *std::max_element(ends.begin(), ends.end());
  EXPECT_GE(last - start, kFrameTimeout);
  EXPECT_LT(last - start, kFrameTimeout + std::chrono::seconds(10));
  // What the connections held: the budget, and the storage each may keep between frames (twice
  // the budget: the two loops' connections are looked at in two moments).
  EXPECT_LE(most_held, 2 * kBudget + kPeers * FrameBuffer::kKeep);
  EXPECT_LE(budget->Peak(), kBudget);
  EXPECT_EQ(budget->Used(), 0u);
  std::printf("half frames: %d x %u bytes announced; held at most %zu, resident growth %ld\n",
              kPeers, kFrame, most_held, rss_peak - rss_before);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // 200 MiB if the frames were held; the budget and allocator slack here.
  EXPECT_LT(rss_peak - rss_before, static_cast<long>(kBudget) + (48 << 20));
#endif
  StringValue out;
  EXPECT_FALSE(client_->Call("Say", P(Str("after")), &out));
  EXPECT_EQ(server_->GetTransportServer().ConnectionCount(), 1u);
}

// Blocking calls sent with "tessel_ignore_reply" fill the bound of calls in flight like any
// other: the connection reads again once they end, with no reply of theirs to wait for.
TEST_F(LimitedServerTest, IgnoredCallsFreeTheirPlaces) {
  Raw raw(addr_);
  raw.SetReadTimeout(std::chrono::seconds(10));
  Bytes calls;
  for (std::uint64_t i = 1; i <= 2; ++i) {
    auto m = raw.NewMessage();
    m->SetService("names");
    m->SetMethod("Block");
    m->SetMeta("tessel_ignore_reply", "");
    m->SetSeq(i);
    GetProtocol("tcp")->EncodeMessage(*m, calls);
  }
  const Bytes after = CallFrame("Say", "after", 3);
  calls.insert(calls.end(), after.begin(), after.end());
  raw.Write(calls);
  echo_->WaitBlocked(2);
  echo_->ReleaseBlock();
  auto r = raw.Next();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)->GetSeq(), 3u);
}

class ClientTest : public ServerTest {};

// A call without a reply in time fails with the time-out and is forgotten; a late reply is
// dropped.
TEST_F(ClientTest, TimeOut) {
  ClientConfig cfg = Names();
  cfg.timeout = std::chrono::milliseconds(50);
  auto c = Client::Dial(addr_, cfg);
  ASSERT_TRUE(c.has_value());
  auto call = (*c)->Go("Slow", P(Str("late")));
  const base::Error err = call->Wait();
  EXPECT_TRUE(err.Is(ErrCallTimeout)) << err.Text();
  EXPECT_EQ((*c)->Pending(), 0u);
  echo_->ReleaseSlow();
  StringValue out;
  ASSERT_FALSE((*c)->Call("Say", P(Str("next")), &out));
  EXPECT_EQ(out.value(), "echo:next");
}

// Closing fails the calls still waiting with "connection is closed"; a second close and any
// later call fail the same way.
TEST_F(ClientTest, CloseFailsPending) {
  auto call = client_->Go("Slow", P(Str("x")));
  ASSERT_FALSE(client_->Close());
  EXPECT_TRUE(call->Wait().Is(ErrConnIsClosed));
  EXPECT_TRUE(client_->Close().Is(ErrConnIsClosed));
  EXPECT_TRUE(client_->Go("Say", P(Str("y")))->Wait().Is(ErrConnIsClosed));
  echo_->ReleaseSlow();
  client_.reset();
}

// A call on a connection that the server ended fails with the cause, not with a time-out.
TEST_F(ClientTest, ServerGoneFailsCalls) {
  ASSERT_FALSE(client_->Heartbeat());  // accepted and read by now
  ASSERT_FALSE(server_->Close());
  serve_.join();
  // The closed server has ended the connection.
  const base::Error err = client_->Go("Say", P(Str("x")))->Wait();
  EXPECT_FALSE(err.Is(ErrCallTimeout));
  EXPECT_TRUE(err.Text().starts_with("tessel: connection lost: ")) << err.Text();
  EXPECT_TRUE(client_->Go("Say", P(Str("y")))->Wait().Text().starts_with("tessel: connection"));
}

// With heartbeats on, a server that accepts but never answers is given up after three
// intervals: the waiting call fails with the heartbeat time-out, not its own.
TEST_F(ClientTest, HeartbeatTimeoutEndsSilentConnection) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io,
                                 asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ClientConfig cfg = Names();
  cfg.heartbeat = std::chrono::milliseconds(10);
  cfg.timeout = std::chrono::seconds(30);
  auto c = Client::Dial("127.0.0.1:" + std::to_string(silent.local_endpoint().port()), cfg);
  ASSERT_TRUE(c.has_value());
  asio::ip::tcp::socket peer = silent.accept();
  const base::Error err = (*c)->Go("Say", P(Str("x")))->Wait();
  EXPECT_TRUE(err.Is(ErrHeartbeatTimeout)) << err.Text();
  EXPECT_TRUE((*c)->IsClosed());
  // The server did get the heartbeats.
  Bytes got(64);
  base::error_code ec;
  EXPECT_GT(peer.read_some(asio::buffer(got), ec), 0u) << ec.message();
}

// A listener on 127.0.0.1 that the test serves by hand (or not at all).
class Silent {
 public:
  explicit Silent(int rcvbuf = 0) : acceptor_(io_) {
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    if (rcvbuf > 0) {
      acceptor_.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    }
    acceptor_.bind(ep);
    acceptor_.listen();
  }
  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  asio::ip::tcp::socket Accept() { return acceptor_.accept(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

// The frames of an accepted connection, read by hand.
class Accepted : public Reader {
 public:
  explicit Accepted(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}
  std::expected<std::size_t, base::Error> Read(std::span<std::uint8_t> buffer) override {
    base::error_code ec;
    const std::size_t n = sock_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (ec) {
      return std::unexpected(ec == asio::error::eof ? base::ErrEOF : base::Error(ec.message()));
    }
    return n;
  }
  std::unique_ptr<Message> Next() {
    auto m = GetCodec("proto")->NewMessage();
    return GetProtocol("tcp")->DecodeMessage(*this, *m) ? nullptr : std::move(m);
  }
  void Send(const Message& m) {
    Bytes b;
    ASSERT_FALSE(GetProtocol("tcp")->EncodeMessage(m, b));
    base::error_code ec;
    asio::write(sock_, asio::buffer(b), ec);
  }
  asio::ip::tcp::socket& Sock() { return sock_; }

 private:
  asio::ip::tcp::socket sock_;
};

// The call's error once it is done, or nullopt when it is not done within `bound`.
std::optional<base::Error> DoneWithin(const Client::CallPtr& call,
                                      std::chrono::milliseconds bound) {
  auto done = std::make_shared<std::promise<base::Error>>();
  auto result = done->get_future();
  call->Then([done](Client::PendingCall& c) { done->set_value(c.Error()); });
  if (result.wait_for(bound) != std::future_status::ready) {
    return std::nullopt;
  }
  return result.get();
}

// A server that stays silent for more than two heartbeat intervals but answers before three
// keeps its client connected; silent past three intervals it is dropped with the heartbeat
// time-out, never sooner.
TEST_F(ClientTest, HeartbeatSilenceBetweenTwoAndThreeIntervals) {
  constexpr auto kInterval = std::chrono::milliseconds(100);
  Silent server;
  ClientConfig cfg = Names();
  cfg.heartbeat = kInterval;
  cfg.timeout = std::chrono::seconds(30);
  auto c = Client::Dial(server.Addr(), cfg);
  ASSERT_TRUE(c.has_value());
  Accepted peer(server.Accept());
  // The second heartbeat leaves two intervals after the last bytes the client heard (none):
  // answering it at once ends a silence of between two and three intervals.
  auto first = peer.Next();
  ASSERT_NE(first, nullptr);
  auto second = peer.Next();
  ASSERT_NE(second, nullptr) << "dropped after two intervals of silence";
  EXPECT_EQ(second->GetType(), TypeHeartbeat);
  second->SetType(TypeHeartbeat);
  peer.Send(*second);
  const auto answered = std::chrono::steady_clock::now();
  // Still there: the next heartbeat comes.
  ASSERT_NE(peer.Next(), nullptr) << "dropped although the server answered within three";
  EXPECT_FALSE((*c)->IsClosed());
  // From now on silent: dropped, with the heartbeat's error, not before three intervals.
  auto call = (*c)->Go("Say", P(Str("x")));
  const auto err = DoneWithin(call, std::chrono::seconds(10));
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrHeartbeatTimeout)) << err->Text();
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 3 * kInterval);
  EXPECT_TRUE((*c)->IsClosed());
}

// Two calls to a silent server, sent at different times, each time out when its own time-out
// has passed: the later one is still waiting when the first fails.
TEST_F(ClientTest, EachCallTimesOutOnItsOwnTime) {
  constexpr auto kTimeout = std::chrono::milliseconds(300);
  Silent server;
  ClientConfig cfg = Names();
  cfg.timeout = kTimeout;
  auto c = Client::Dial(server.Addr(), cfg);
  ASSERT_TRUE(c.has_value());
  Accepted peer(server.Accept());
  using Clock = std::chrono::steady_clock;
  const auto sent_a = Clock::now();
  auto a = (*c)->Go("Say", P(Str("a")));
  std::this_thread::sleep_for(kTimeout / 2);
  const auto sent_b = Clock::now();
  auto b = (*c)->Go("Say", P(Str("b")));
  std::promise<std::pair<Clock::time_point, bool>> a_done;
  a->Then([&](Client::PendingCall&) { a_done.set_value({Clock::now(), b->Done()}); });
  auto a_result = a_done.get_future();
  ASSERT_EQ(a_result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [a_at, b_was_done] = a_result.get();
  EXPECT_TRUE(a->Error().Is(ErrCallTimeout)) << a->Error().Text();
  EXPECT_GE(a_at - sent_a, kTimeout);
  EXPECT_FALSE(b_was_done) << "the later call timed out with the first";
  const auto b_err = DoneWithin(b, std::chrono::seconds(10));
  const auto b_at = Clock::now();
  ASSERT_TRUE(b_err.has_value()) << "the later call never timed out";
  EXPECT_TRUE(b_err->Is(ErrCallTimeout)) << b_err->Text();
  EXPECT_GE(b_at - sent_b, kTimeout);
  EXPECT_LT(b_at - sent_b, kTimeout + std::chrono::seconds(3));
}

struct UnwrittenCase {
  std::string name;
  bool ignore_big;   // the stalled call itself is a no-reply call
  bool lost;         // the server resets the connection instead of the client closing
  std::string want;  // the start of the error of the call that waits
};

// A no-reply call whose write stalls, or one queued behind a stalled write, fails when the
// client closes or the connection is lost, like the calls that wait for replies.
TEST_F(ClientTest, UnwrittenCallsFailWhenTheConnectionEnds) {
  const std::vector<UnwrittenCase> cases = {
      {"a no-reply call in a stalled write, the client closes", true, false,
       "connection is closed"},
      {"a no-reply call behind a stalled write, the client closes", false, false,
       "connection is closed"},
      {"a no-reply call behind a stalled write, the connection is lost", false, true,
       "tessel: connection lost: "},
  };
  const MetaMap ignore = {{"tessel_ignore_reply", ""}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Silent server(4096);
    auto c = Client::Dial(server.Addr(), Names());
    ASSERT_TRUE(c.has_value());
    asio::ip::tcp::socket peer = server.Accept();  // never read
    const std::string big(32u << 20, 'b');         // far beyond what the sockets buffer
    auto stalled = (*c)->Go("Say", P(Str(big)), tc.ignore_big ? ignore : MetaMap{});
    auto queued = (*c)->Go("Say", P(Str("small")), ignore);
    EXPECT_FALSE(DoneWithin(queued, std::chrono::milliseconds(100)).has_value());
    if (tc.lost) {
      peer.set_option(asio::socket_base::linger(true, 0));
      peer.close();
    } else {
      ASSERT_FALSE((*c)->Close());
    }
    for (const auto& call : {stalled, queued}) {
      const auto err = DoneWithin(call, std::chrono::seconds(10));
      ASSERT_TRUE(err.has_value()) << "a call waits for ever";
      EXPECT_TRUE(err->Text().starts_with(tc.want)) << err->Text();
    }
  }
}

// Counts the calls its request handler sees.
class CountingFilter : public ServerFilter {
 public:
  CloseFunc FilterClose(CloseFunc next) override { return next; }
  RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) override {
    return [this, next = std::move(next)](Context ctx, Message& req, Message& resp,
                                          const std::shared_ptr<Connection>& conn) {
      calls.fetch_add(1);
      return next(std::move(ctx), req, resp, conn);
    };
  }
  ServeFunc FilterServe(ServeFunc next) override { return next; }
  ServeTransportFunc FilterServeTransport(ServeTransportFunc next) override { return next; }
  std::atomic<int> calls{0};
};

// The same calls through a request filter that wraps the handler: each reply is still its own
// call's alone, and every dispatched call went through the filter.
TEST(ServerStartTest, CallsThroughAFilterLeaveNothingBehind) {
  RegisterPlugins();
  LogCapture log;
  auto s = NewServer("names");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ServerPtr server = *s;
  ASSERT_FALSE(server->Register(EchoReceiver(std::make_shared<Echo>())));
  auto filter = std::make_shared<CountingFilter>();
  server->AddFilter(filter);
  ASSERT_FALSE(server->Start("tcp", "127.0.0.1:0"));
  const std::string addr = server->GetTransportServer().WaitAddr();
  ASSERT_FALSE(addr.empty());
  int dispatched = 0;
  CallsLeaveNothingBehind(addr, &dispatched);
  EXPECT_EQ(filter->calls.load(), dispatched + 1);  // the unknown method reaches the filter too
  server->Stop();
  EXPECT_FALSE(server->Join());
}

// Start returns with the server serving (no thread waits in it) and its calls going through
// the request filters; Join closes it: the client's connection ends and the port is shut.
TEST(ServerStartTest, StartServesThroughFiltersJoinCloses) {
  RegisterPlugins();
  auto s = NewServer("names");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ServerPtr server = *s;
  ASSERT_FALSE(server->Register(EchoReceiver(std::make_shared<Echo>())));
  auto filter = std::make_shared<CountingFilter>();
  server->AddFilter(filter);
  ASSERT_FALSE(server->Start("tcp", "127.0.0.1:0"));
  const std::string addr = server->GetTransportServer().WaitAddr();
  ASSERT_FALSE(addr.empty());
  auto c = Client::Dial(addr, Names());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  StringValue out;
  ASSERT_FALSE((*c)->Call("Say", P(Str("hi")), &out));
  EXPECT_EQ(out.value(), "echo:hi");
  EXPECT_EQ(filter->calls.load(), 1);
  server->Stop();
  EXPECT_FALSE(server->Join());
  EXPECT_TRUE(server->GetTransportServer().GetStatus().IsClosed());
  EXPECT_TRUE((*c)->Call("Say", P(Str("again")), &out));
  EXPECT_FALSE(Client::Dial(addr, Names()).has_value());
  (*c)->Close();
}

struct ObserverCase {
  const char* name;
  bool filter;
  bool direct;
  std::size_t kept;  // values the connection keeps after its calls (Say's and Fail's)
};

// A call observer sees every call of a method (inline and on a lane) with its time, and unlike a
// request filter it keeps calls on the direct way: the connection's values serve the next call.
TEST(ServerStartTest, CallObserverTimesCallsAndKeepsThemDirect) {
  RegisterPlugins();
  LogCapture log;
  const ObserverCase cases[] = {
      {"observer alone", false, true, 2},
      {"observer and a filter", true, false, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = NewServer("names");
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    ServerPtr server = *s;
    auto echo = std::make_shared<Echo>();
    echo->ReleaseBlock();
    ASSERT_FALSE(server->Register(EchoReceiver(echo)));
    std::mutex mu;
    std::vector<std::string> seen;
    std::chrono::nanoseconds least = std::chrono::nanoseconds::max();
    server->SetCallObserver([&](std::string_view method, std::chrono::nanoseconds took) {
      std::lock_guard lock(mu);
      seen.emplace_back(method);
      least = std::min(least, took);
    });
    if (tc.filter) {
      server->AddFilter(std::make_shared<CountingFilter>());
    }
    ASSERT_FALSE(server->Start("tcp", "127.0.0.1:0"));
    EXPECT_EQ(server->CallsGoDirect(), tc.direct);
    const std::string addr = server->GetTransportServer().WaitAddr();
    ASSERT_FALSE(addr.empty());
    auto c = Client::Dial(addr, Names());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    StringValue out;
    ASSERT_FALSE((*c)->Call("Say", P(Str("a")), &out));
    ASSERT_FALSE((*c)->Call("Say", P(Str("b")), &out));
    EXPECT_EQ(out.value(), "echo:b");
    ASSERT_FALSE((*c)->Call("Block", P(Str("c")), &out));
    EXPECT_EQ(out.value(), "block:c");
    EXPECT_TRUE((*c)->Call("Fail", P(Str("d")), &out));
    EXPECT_TRUE((*c)->Call("Missing", P(Str("e")), &out));  // no method: not observed
    std::size_t kept = 0;
    server->GetTransportServer().ForEachConnection([&](Connection& conn) {
      std::lock_guard lock(mu);
      kept += conn.KeptValues();
    });
    EXPECT_EQ(kept, tc.kept);
    {
      std::lock_guard lock(mu);
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, (std::vector<std::string>{"Block", "Fail", "Say", "Say"}));
      EXPECT_GT(least.count(), 0);
    }
    (*c)->Close();
    server->Stop();
    EXPECT_FALSE(server->Join());
  }
}

}  // namespace
}  // namespace tessel
