#include "tessel/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "app/plugins.hpp"
#include "base/bridge.hpp"
#include "base/runtime.hpp"
#include "namepb/moxname.hpp"

namespace tessel {
namespace {

using namespace std::chrono_literals;

// The blocking operations refuse on an event loop at once, with the one on-loop error, instead
// of waiting for a loop that their own wait would hold.
class ClientOnLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::RegisterDefaultPlugins();
    base::Runtime::Install(&rt_);
  }
  void TearDown() override {
    rt_.Stop();
    base::Runtime::Uninstall(&rt_);
  }
  base::Runtime rt_{{.loops = 2, .workers = 1}};
};

TEST_F(ClientOnLoopTest, BlockingOperationsRefuseOnALoop) {
  // Something to dial: a listener whose backlog completes the handshake.
  asio::ip::tcp::acceptor listener(rt_.Loop(1), {asio::ip::address_v4::loopback(), 0});
  const std::string address = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  ClientConfig config;
  config.service = "echo";
  config.timeout = 1s;
  auto client = Client::Dial(address, config);
  ASSERT_TRUE(client.has_value()) << client.error().Text();

  struct Seen {
    base::Error dial, call, heartbeat;
  };
  std::promise<Seen> seen;
  asio::post(rt_.Loop(0), [&] {
    Seen s;
    auto d = Client::Dial(address);
    s.dial = d ? base::Error() : d.error();
    namepb::Data arg, reply;
    s.call = (*client)->Call("Echo", &arg, &reply);
    s.heartbeat = (*client)->Heartbeat();
    seen.set_value(s);
  });
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  const Seen s = f.get();
  EXPECT_TRUE(s.dial.Is(base::ErrOnLoop)) << s.dial.Text();
  EXPECT_TRUE(s.call.Is(base::ErrOnLoop)) << s.call.Text();
  EXPECT_TRUE(s.heartbeat.Is(base::ErrOnLoop)) << s.heartbeat.Text();
  (void)(*client)->Close();
}

}  // namespace
}  // namespace tessel
