#include "moxsdk/moxsdk.hpp"

#include <gtest/gtest.h>

#include <google/protobuf/wrappers.pb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "app/plugins.hpp"
#include "tessel/codec/proto/codec.hpp"
#include "tessel/plugins.hpp"
#include "tessel/protocol/tcp/tcp.hpp"
#include "tessel/transport/socket/socket.hpp"
#include "tessel/util/address.hpp"
#include "tests/support/ports.hpp"
#include "tools/nacos-sim/nacos_sim_driver.hpp"

namespace moxsdk {
namespace {

using namespace std::chrono_literals;
using google::protobuf::StringValue;

// True when this process holds a listening TCP socket on `port` (IPv4 or IPv6). Unlike a dial,
// it cannot be fooled by another process that took the free port meanwhile.
bool ListensHere(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (state == "0A" && local.ends_with(want) && inodes.contains(inode)) {
        return true;
      }
    }
  }
  return false;
}

// Answers with the meta pairs the call came with.
class Echo {
 public:
  base::Error Meta(const tessel::Context& ctx, const StringValue&, StringValue* out) {
    auto m = tessel::GetMetaData(ctx);
    std::string s;
    if (m) {
      for (const auto& [k, v] : *m) {
        if (k == "app" || k == "appkey") {
          s += k + "=" + v + ";";
        }
      }
    }
    out->set_value(s);
    return {};
  }
};

tessel::Receiver EchoReceiver() {
  return tessel::MakeReceiver(std::make_shared<Echo>(), {tessel::MakeMethod("Meta", &Echo::Meta)});
}

class MoxsdkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app::RegisterDefaultPlugins(); }
  void SetUp() override { ResetClientFilters(); }
  void TearDown() override {
    Reset();
    ResetClientFilters();
  }
};

// A bare port gets a colon in front (in the caller's record), one colon stays as it is, two
// or more give "addr invalid" before any registry is made.
TEST_F(MoxsdkTest, InitAddresses) {
  struct Case {
    std::string addr, want, error;
  };
  for (const auto& c : std::vector<Case>{{"8080", ":8080", ""},
                                         {":8080", ":8080", ""},
                                         {"10.0.0.7:8080", "10.0.0.7:8080", ""},
                                         {"", ":", ""},
                                         {"a:b:c", "a:b:c", "addr invalid"},
                                         {"[::1]:80", "[::1]:80", "addr invalid"}}) {
    Reset();
    Config cfg{"svc", "", c.addr, "", "127.0.0.1", 8848};
    const base::Error err = Init(cfg);
    EXPECT_EQ(err.Text(), c.error) << c.addr;
    EXPECT_EQ(cfg.Addr, c.want) << c.addr;
    EXPECT_EQ(GetRegistry() != nullptr, c.error.empty()) << c.addr;
  }
  // Each of the four successful calls added a filter.
  EXPECT_EQ(globalClientFilters().size(), 4u);
}

// Auth adds "app" and "appkey" from the configuration at the time of the call; with the
// filters of two Init calls the pairs are set twice, to the values of the last one.
TEST_F(MoxsdkTest, AuthTagsCalls) {
  Config a{"app-a", "key-a", "1", "", "127.0.0.1", 8848};
  ASSERT_FALSE(Init(a));
  Config b{"app-b", "key-b", "2", "", "127.0.0.1", 8848};
  ASSERT_FALSE(Init(b));
  const auto filters = globalClientFilters();
  ASSERT_EQ(filters.size(), 2u);

  tessel::MetaMap seen;
  CallFunc call = [&](const tessel::Context& ctx, const std::string& sm, tessel::CodecValue,
                      tessel::CodecValue) {
    EXPECT_EQ(sm, "svc.Method");
    seen = *tessel::GetMetaData(ctx);
    return base::Error();
  };
  GoFunc go = [&](const tessel::Context& ctx, const std::string&, tessel::CodecValue,
                  tessel::CodecValue, DoneFunc) {
    seen = *tessel::GetMetaData(ctx);
    return std::make_shared<moxsdk::Call>();
  };
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    call = (*it)->FilterCall(call);
    go = (*it)->FilterGo(go);
  }
  StringValue arg, reply;
  ASSERT_FALSE(call(tessel::Context::Background(), "svc.Method", &arg, &reply));
  EXPECT_EQ(seen, (tessel::MetaMap{{"app", "app-b"}, {"appkey", "key-b"}}));
  seen.clear();
  go(tessel::SetMeta(tessel::Context::Background(), "x", "y"), "svc.Method", &arg, &reply, {});
  EXPECT_EQ(seen, (tessel::MetaMap{{"app", "app-b"}, {"appkey", "key-b"}, {"x", "y"}}));
}

// With Nacos unreachable the registration fails, QuickServe returns "failed to register
// service" wrapping the cause, and the port is never opened: at once when the connection is
// refused, within the request time-out when Nacos never answers. An empty address advertises
// no port and fails the same way.
TEST_F(MoxsdkTest, QuickServeWithoutNacos) {
  const moxtest::LoopbackSocket nacos(false);  // nothing listens there
  const auto rpc = static_cast<std::uint16_t>(moxtest::FreePort());
  Config cfg{"svc", "", "127.0.0.1:" + std::to_string(rpc), "", "127.0.0.1", nacos.Port()};
  auto start = std::chrono::steady_clock::now();
  base::Error err = QuickServe(cfg, EchoReceiver());
  EXPECT_TRUE(err.Text().starts_with("failed to register service: ")) << err.Text();
  EXPECT_NE(err.Text().find("connect"), std::string::npos) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(ListensHere(rpc));

  Reset();
  Config empty{"svc", "", "", "", "127.0.0.1", nacos.Port()};
  err = QuickServe(empty, EchoReceiver());
  EXPECT_EQ(err.Text(), "failed to register service: invalid service addr: " +
                            tessel::util::GetLocalIPv4() + ":");

  Reset();
  const moxtest::LoopbackSocket silent(true);  // accepts, never answers
  Config quiet{"svc", "", "127.0.0.1:" + std::to_string(rpc), "", "127.0.0.1", silent.Port()};
  start = std::chrono::steady_clock::now();
  err = QuickServe(quiet, EchoReceiver());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.Text().starts_with("failed to register service: ")) << err.Text();
  EXPECT_TRUE(err.IsKind(base::ErrorKind::kTimeout)) << err.Text();
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 13s);
  EXPECT_FALSE(ListensHere(rpc));
}

// A bare ":port" serves every interface and registers the host's IPv4 address with the port;
// a call through the kit's client finds the endpoint in Nacos and carries "app" and "appkey";
// SIGTERM closes the server (deregistering it), then the client, then the close callback, and
// QuickServe returns success.
TEST_F(MoxsdkTest, QuickServeServesUntilSigterm) {
  nacossim::Process sim;
  ASSERT_TRUE(sim.Start()) << sim.LastError();
  const auto rpc = static_cast<std::uint16_t>(moxtest::FreePort());
  Config cfg{"moxsvc", "secret", ":" + std::to_string(rpc), "", "127.0.0.1", sim.Port()};
  std::promise<base::Error> closed;
  std::promise<base::Error> served;
  std::thread serve([&] {
    served.set_value(QuickServe(cfg, EchoReceiver(), [&](base::Error e) { closed.set_value(e); }));
  });
  std::string ip = tessel::util::GetLocalIPv4();
  if (ip.empty()) {
    ip = "127.0.0.1";
  }
  ASSERT_TRUE(nacossim::Process::WaitUntil(
      [&] { return moxtest::Accepts(rpc) && !sim.InstancesOf("moxsvc").empty(); }, 10s));
  EXPECT_TRUE(ListensHere(rpc));
  const auto inst = sim.InstancesOf("moxsvc");
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_EQ(inst[0]["ip"], ip);
  EXPECT_EQ(inst[0]["port"], rpc);
  EXPECT_EQ(inst[0]["weight"], 10.0);
  EXPECT_EQ(inst[0]["groupName"], "DEFAULT_GROUP");
  EXPECT_EQ(inst[0]["clusterName"], "DEFAULT");
  EXPECT_TRUE(inst[0]["metadata"].empty());

  auto client = GetClient();
  ASSERT_NE(client, nullptr);
  StringValue arg, reply;
  const base::Error err = client->Call(tessel::Context::Background(), "moxsvc.Meta", &arg, &reply);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(reply.value(), "app=moxsvc;appkey=secret;");

  ::kill(::getpid(), SIGTERM);
  auto served_f = served.get_future();
  ASSERT_EQ(served_f.wait_for(15s), std::future_status::ready);
  EXPECT_FALSE(served_f.get());
  serve.join();
  auto closed_f = closed.get_future();
  ASSERT_EQ(closed_f.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(closed_f.get());
  EXPECT_TRUE(client->Closed());
  EXPECT_TRUE(sim.InstancesOf("moxsvc").empty());
  EXPECT_FALSE(ListensHere(rpc));
}

}  // namespace
}  // namespace moxsdk
