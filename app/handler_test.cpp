#include "app/handler.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "app/metrics.hpp"
#include "app/names/name_pool_fixture_test.hpp"
#include "app/plugins.hpp"
#include "tessel/client.hpp"
#include "tessel/codec/proto/codec.hpp"
#include "tessel/errors.hpp"
#include "tessel/plugins.hpp"
#include "tessel/protocol/tcp/tcp.hpp"
#include "tessel/server.hpp"
#include "tessel/transport/socket/socket.hpp"

namespace app {
namespace {

using namepb::Data;
using tessel::Bytes;
using tessel::Message;

Bytes Encode(const Data& d) { return *d.Marshal(); }

// A caller that speaks raw frames over its own blocking socket, so that the test sees every
// reply header exactly as it arrives (or that none arrives: reads give up after a bound).
class RawCaller : public tessel::Reader {
 public:
  explicit RawCaller(const std::string& addr) {
    const auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{};
    tv.tv_sec = 10;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  }
  ~RawCaller() override { ::close(fd_); }
  RawCaller(const RawCaller&) = delete;
  RawCaller& operator=(const RawCaller&) = delete;

  std::expected<std::size_t, base::Error> Read(std::span<std::uint8_t> buffer) override {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n == 0) {
      return std::unexpected(base::ErrEOF);
    }
    if (n < 0) {
      return std::unexpected(
          base::Error("raw caller: no reply in time", base::ErrorKind::kTimeout));
    }
    return static_cast<std::size_t>(n);
  }

  // Sends one call (or, with `type`, a heartbeat) with the given sequence number.
  void Send(std::uint64_t seq, const std::string& method, const Bytes& body,
            const tessel::MetaMap& meta = {}, std::uint32_t type = 0) {
    auto m = codec().NewMessage();
    m->SetService("moxname");
    m->SetMethod(method);
    m->SetSeq(seq);
    m->SetType(type);
    for (const auto& [k, v] : meta) {
      m->SetMeta(k, v);
    }
    m->Data().Assign(body);
    Bytes frame;
    ASSERT_FALSE(tessel::GetProtocol("tcp")->EncodeMessage(*m, frame));
    ASSERT_EQ(::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
  }

  // The next reply frame.
  std::expected<std::unique_ptr<Message>, base::Error> Next() {
    auto m = codec().NewMessage();
    if (base::Error err = tessel::GetProtocol("tcp")->DecodeMessage(*this, *m)) {
      return std::unexpected(err);
    }
    return m;
  }

  // One call and its reply, which must carry the call's sequence number.
  std::unique_ptr<Message> Call(const std::string& method, const Bytes& body) {
    Send(++seq_, method, body);
    auto r = Next();
    EXPECT_TRUE(r.has_value()) << method << ": " << r.error().Text();
    if (!r) {
      return nullptr;
    }
    EXPECT_EQ((*r)->GetSeq(), seq_) << method;
    EXPECT_EQ((*r)->GetType(), tessel::TypeReply) << method;
    return std::move(*r);
  }

 private:
  static const tessel::Codec& codec() { return *tessel::GetCodec("proto"); }

  int fd_ = -1;
  std::uint64_t seq_ = 100;
};

// Waits (bounded) until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The real Handle over a real pool (fed by the throwaway MariaDB), served by an in-process
// tessel server on 127.0.0.1 with the real codec, frame protocol and transporter.
class HandlerTest : public test_support::NamePoolFixture {
 protected:
  static void SetUpTestSuite() { app::RegisterDefaultPlugins(); }

  void SetUp() override {
    NamePoolFixture::SetUp();
    Seed({{"1", "g_001"}, {"2", "g_002"}, {"7", "other_7"}});
    Configure({{"game", "g_"}}, 60);
    EXPECT_FALSE(pool->InitNames());

    auto s = tessel::NewServer("moxname");
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = *s;
    ASSERT_FALSE(server_->Register(NewHandleReceiver(std::make_shared<Handle>(pool, metrics_))));
    // As the service has it: its calls timed by the server, for the metrics.
    server_->SetCallObserver(metrics_->CallObserver());
    serve_ = std::thread([this] { serveErr_ = server_->Serve("tcp", "127.0.0.1:0"); });
    addr_ = server_->GetTransportServer().WaitAddr();
    ASSERT_FALSE(addr_.empty());
    raw_.emplace(addr_);
  }

  void TearDown() override {
    raw_.reset();
    if (server_) {
      EXPECT_FALSE(server_->Close());
    }
    if (serve_.joinable()) {
      serve_.join();
    }
    NamePoolFixture::TearDown();
  }

  bool Used(const std::string& name) {
    for (const NameState& s : Table("game")) {
      if (s.Name == name) {
        return s.Used;
      }
    }
    ADD_FAILURE() << name << " is not in the table";
    return false;
  }

  std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>(std::vector<std::string>{"game"});
  tessel::ServerPtr server_;
  std::thread serve_;
  base::Error serveErr_;
  std::string addr_;
  std::optional<RawCaller> raw_;
};

struct Step {
  std::string what;
  std::string method;
  Bytes body;
  std::uint32_t status;
  std::string error;
  // For a successful GetName: the name it must hand out; "*" for either free one.
  std::string name;
};

// GetName and PutName as a caller sees them: every error text with Status 2 and no body, a
// handed-out name as {App, Name}, PutName's empty body, and an undecodable body refused by the
// dispatcher with its own text.
TEST_F(HandlerTest, GetNameAndPutName) {
  const std::vector<Step> steps = {
      {"empty body", "GetName", {}, tessel::StatusCallError, "app name empty", ""},
      {"unknown app", "GetName", Encode(Data("nope", "")), tessel::StatusCallError,
       "app not exist: nope", ""},
      {"first name", "GetName", Encode(Data("game", "")), tessel::StatusOK, "", "*"},
      {"second name", "GetName", Encode(Data("game", "ignored")), tessel::StatusOK, "", "*"},
      {"none left", "GetName", Encode(Data("game", "")), tessel::StatusCallError,
       "no name available", ""},
      {"put without name", "PutName", Encode(Data("game", "")), tessel::StatusCallError,
       "param invalid", ""},
      {"put without app", "PutName", Encode(Data("", "g_001")), tessel::StatusCallError,
       "param invalid", ""},
      {"put empty body", "PutName", {}, tessel::StatusCallError, "param invalid", ""},
      {"put unknown app", "PutName", Encode(Data("nope", "g_001")), tessel::StatusCallError,
       "app not exist: nope", ""},
      {"put g_001", "PutName", Encode(Data("game", "g_001")), tessel::StatusOK, "", ""},
      {"g_001 again", "GetName", Encode(Data("game", "")), tessel::StatusOK, "", "g_001"},
      {"put unknown name", "PutName", Encode(Data("game", "g_999")), tessel::StatusOK, "", ""},
      {"put g_002", "PutName", Encode(Data("game", "g_002")), tessel::StatusOK, "", ""},
      {"put g_002 when free", "PutName", Encode(Data("game", "g_002")), tessel::StatusOK, "", ""},
      {"undecodable", "GetName", Bytes{0x08, 0x01}, tessel::StatusSystemLevelError,
       "can not decode request: moxname.GetName", ""},
  };
  std::set<std::string> handed;
  for (const Step& s : steps) {
    auto r = raw_->Call(s.method, s.body);
    ASSERT_NE(r, nullptr) << s.what;
    EXPECT_EQ(r->GetMethod(), s.method) << s.what;
    EXPECT_EQ(r->GetStatus(), s.status) << s.what;
    EXPECT_EQ(r->GetError(), s.error) << s.what;
    if (s.name.empty()) {
      EXPECT_TRUE(r->Data().empty()) << s.what;
      continue;
    }
    Data got;
    ASSERT_FALSE(got.Unmarshal(r->Data().View())) << s.what;
    EXPECT_EQ(got.App, "game") << s.what;
    if (s.name == "*") {
      EXPECT_TRUE(got.Name == "g_001" || got.Name == "g_002") << s.what << ": " << got.Name;
      handed.insert(got.Name);
    } else {
      EXPECT_EQ(got.Name, s.name) << s.what;
    }
    EXPECT_TRUE(Used(got.Name)) << s.what;
  }
  EXPECT_EQ(handed, (std::set<std::string>{"g_001", "g_002"}));
  EXPECT_TRUE(Used("g_001"));
  EXPECT_FALSE(Used("g_002"));
}

// The project's own client gets the name as a decoded Data.
TEST_F(HandlerTest, ClientCall) {
  tessel::ClientConfig config;
  config.service = "moxname";
  auto client = tessel::Client::Dial(addr_, config);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  const Data arg("game", "");
  Data reply;
  ASSERT_FALSE((*client)->Call("GetName", &arg, &reply));
  EXPECT_EQ(reply.App, "game");
  EXPECT_TRUE(Used(reply.Name));
  EXPECT_EQ((*client)->Call("GetName", &arg, &reply).Text(), "");
  EXPECT_EQ((*client)->Call("GetName", &arg, &reply).Text(), "no name available");
  (*client)->Close();
}

// Reload answers success with an empty body once the pool holds the database's rows; names
// handed out before stay used.
TEST_F(HandlerTest, Reload) {
  auto first = raw_->Call("GetName", Encode(Data("game", "")));
  ASSERT_NE(first, nullptr);
  Data handed;
  ASSERT_FALSE(handed.Unmarshal(first->Data().View()));
  Seed({{"3", "g_003"}});

  auto r = raw_->Call("Reload", {});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetStatus(), tessel::StatusOK);
  EXPECT_EQ(r->GetError(), "");
  EXPECT_TRUE(r->Data().empty());
  EXPECT_EQ(Table("game").size(), 3u);
  EXPECT_FALSE(Used("g_003"));
  EXPECT_TRUE(Used(handed.Name));

  std::set<std::string> rest;
  for (int i = 0; i < 2; ++i) {
    auto g = raw_->Call("GetName", Encode(Data("game", "")));
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->GetStatus(), tessel::StatusOK) << g->GetError();
    Data d;
    ASSERT_FALSE(d.Unmarshal(g->Data().View()));
    rest.insert(d.Name);
  }
  EXPECT_FALSE(rest.contains(handed.Name));
  EXPECT_TRUE(rest.contains("g_003"));
  auto none = raw_->Call("GetName", Encode(Data("game", "")));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->GetError(), "no name available");
}

// With the service's call timing, GetName and PutName still go the direct way (the connection
// keeps their values for the next call), and every call of the service's methods, Reload's on
// its lane too, is in the RPC histogram of its method.
TEST_F(HandlerTest, TimedCallsGoTheDirectWay) {
  EXPECT_TRUE(server_->CallsGoDirect());
  for (int i = 0; i < 2; ++i) {
    auto g = raw_->Call("GetName", Encode(Data("game", "")));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->GetStatus(), tessel::StatusOK) << g->GetError();
  }
  auto p = raw_->Call("PutName", Encode(Data("game", "g_001")));
  ASSERT_NE(p, nullptr);
  auto r = raw_->Call("Reload", {});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetStatus(), tessel::StatusOK) << r->GetError();
  std::size_t kept = 0;
  std::mutex mu;
  server_->GetTransportServer().ForEachConnection([&](tessel::Connection& c) {
    std::lock_guard lock(mu);
    kept += c.KeptValues();
  });
  EXPECT_EQ(kept, 2u);  // GetName's and PutName's
  const std::string text = metrics_->Scrape();
  for (const auto* want : {R"(moxname_rpc_duration_seconds_count{method="GetName"} 2)",
                           R"(moxname_rpc_duration_seconds_count{method="PutName"} 1)",
                           R"(moxname_rpc_duration_seconds_count{method="Reload"} 1)"}) {
    EXPECT_NE(text.find(std::string(want) + "\n"), std::string::npos) << want << "\n" << text;
  }
}

// A Reload whose query fails answers the query's error with Status 2 and no body, logs it at
// error and ends nothing: the old table stays and is served.
TEST_F(HandlerTest, FailedReloadAnswersItsErrorAndKeepsTheTable) {
  admin->Exec("USE " + mox_test::Mysql().database + "; DROP TABLE " + table);
  test_support::Logs logs;
  auto r = raw_->Call("Reload", {});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetStatus(), tessel::StatusCallError);
  EXPECT_TRUE(r->GetError().starts_with("failed to query game (g_) names: ")) << r->GetError();
  EXPECT_TRUE(r->Data().empty());
  EXPECT_TRUE(logs.Has("error", r->GetError())) << logs.Text();
  EXPECT_EQ(Table("game").size(), 2u);
  auto g = raw_->Call("GetName", Encode(Data("game", "")));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->GetStatus(), tessel::StatusOK) << g->GetError();
}

// A Reload carrying "tessel_ignore_reply" reloads the pool and answers nothing: the next frames
// on the connection are the replies of the calls after it.
TEST_F(HandlerTest, ReloadIgnoreReply) {
  Seed({{"3", "g_003"}});
  raw_->Send(1, "Reload", {}, {{"tessel_ignore_reply", ""}});
  ASSERT_TRUE(Eventually([&] { return Table("game").size() == 3; }));

  raw_->Send(2, "", {}, {}, tessel::TypeHeartbeat);
  raw_->Send(3, "Reload", {});
  std::vector<std::uint64_t> seen;
  while (seen.empty() || seen.back() != 3) {
    auto r = raw_->Next();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    seen.push_back((*r)->GetSeq());
    if ((*r)->GetSeq() == 3) {
      EXPECT_EQ((*r)->GetStatus(), tessel::StatusOK);
      EXPECT_TRUE((*r)->Data().empty());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{2, 3}));
}

// Reload may block (its query waits for MySQL) and runs off the connection's event loop: while
// it waits on a locked table, the same connection still answers a heartbeat; the reload answers
// once the table is unlocked.
TEST_F(HandlerTest, ReloadDoesNotHoldTheConnection) {
  admin->Exec("USE " + mox_test::Mysql().database + "; LOCK TABLES " + table + " WRITE");
  bool locked = true;
  const auto unlock = [&] {
    if (std::exchange(locked, false)) {
      admin->Exec("UNLOCK TABLES");
    }
  };
  struct Guard {
    std::function<void()> fn;
    ~Guard() { fn(); }
  } guard{unlock};

  raw_->Send(1, "Reload", {});
  raw_->Send(2, "", {}, {}, tessel::TypeHeartbeat);
  auto beat = raw_->Next();
  ASSERT_TRUE(beat.has_value()) << beat.error().Text();
  EXPECT_EQ((*beat)->GetSeq(), 2u);
  EXPECT_EQ((*beat)->GetType(), tessel::TypeHeartbeat);

  unlock();
  auto reload = raw_->Next();
  ASSERT_TRUE(reload.has_value()) << reload.error().Text();
  EXPECT_EQ((*reload)->GetSeq(), 1u);
  EXPECT_EQ((*reload)->GetStatus(), tessel::StatusOK);
}

}  // namespace
}  // namespace app
