#include "tessel/registry/nacos/http_naming_client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <expected>
#include <thread>

#include <fmt/format.h>

#include "base/bridge.hpp"
#include "tests/support/ports.hpp"
#include "tools/nacos-sim/nacos_sim_driver.hpp"

namespace tessel::nacos {
namespace {

using namespace std::chrono_literals;
using nacossim::Process;

using moxtest::LoopbackSocket;

// A server that answers every request with `body` as JSON and closes the connection: a list
// the substitute would never give (it leaves disabled instances out).
class CannedServer {
 public:
  explicit CannedServer(std::string body) : body_(std::move(body)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t Port() const { return listener_.Port(); }

 private:
  void Serve() {
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body_.size(), body_);
    while (!stop_) {
      pollfd p{listener_.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      const int fd = ::accept(listener_.Fd(), nullptr, nullptr);
      if (fd < 0) {
        continue;
      }
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd r{fd, POLLIN, 0};
        if (::poll(&r, 1, 5000) <= 0) {
          break;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        head.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(fd, answer.data(), answer.size());
      ::close(fd);
    }
  }

  LoopbackSocket listener_{true};
  const std::string body_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::size_t CountRequests(const Process& sim, const std::string& method, const std::string& path) {
  std::size_t n = 0;
  const auto reqs = sim.Requests();
  if (reqs.is_array()) {
    for (const auto& r : reqs) {
      n += r["method"] == method && r["path"] == path ? 1 : 0;
    }
  }
  return n;
}

class HttpNamingClientTest : public ::testing::Test {
 protected:
  void StartSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--beat-interval-ms",   "100", "--cache-millis",    "100",
                                     "--unhealthy-after-ms", "800", "--delete-after-ms", "1600"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(sim.Start(args)) << sim.LastError();
    client = MakeClient(sim.Port(), 2000);
  }

  std::shared_ptr<HttpNamingClient> MakeClient(std::uint16_t port, std::uint64_t timeout_ms,
                                               std::uint64_t beat_ms = 100) {
    ClientConfig cc;
    cc.TimeoutMs = timeout_ms;
    cc.BeatInterval = beat_ms;
    auto c = HttpNamingClient::Create(rt, cc, {ServerConfig{"127.0.0.1", port, "/nacos"}});
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }

  RegisterInstanceParam Param(std::uint64_t port) {
    RegisterInstanceParam p;
    p.Ip = "10.1.2.3";
    p.Port = port;
    p.Weight = 10;
    p.ServiceName = "svc";
    return p;
  }

  DeregisterInstanceParam Dereg(std::uint64_t port) {
    DeregisterInstanceParam p;
    p.Ip = "10.1.2.3";
    p.Port = port;
    p.ServiceName = "svc";
    return p;
  }

  void TearDown() override {
    if (client) {
      client->Close();
    }
    client.reset();
    sim.Stop();
  }

  base::Runtime rt{{.loops = 2, .workers = 2}};
  Process sim;
  std::shared_ptr<HttpNamingClient> client;
};

// A registration reaches the server with the defaults filled in; beats keep the instance
// healthy past the server's unhealthy time; deregistration removes it and ends the beats.
TEST_F(HttpNamingClientTest, RegisterBeatDeregister) {
  StartSim();
  auto r = client->RegisterInstance(Param(7001));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(*r);
  auto inst = sim.InstancesOf("DEFAULT_GROUP@@svc");
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_EQ(inst[0]["namespaceId"], "public");
  EXPECT_EQ(inst[0]["clusterName"], "DEFAULT");
  EXPECT_EQ(inst[0]["ip"], "10.1.2.3");
  EXPECT_EQ(inst[0]["port"], 7001);
  EXPECT_EQ(inst[0]["weight"], 10.0);
  EXPECT_EQ(inst[0]["ephemeral"], true);
  EXPECT_EQ(inst[0]["enabled"], true);

  // Beats arrive (as form bodies carrying the beat JSON) and outlast the unhealthy time.
  ASSERT_TRUE(Process::WaitUntil(
      [&] { return CountRequests(sim, "PUT", "/nacos/v1/ns/instance/beat") >= 12; }, 10s));
  const auto beat = nlohmann::json::parse(
      sim.Requests().back()["params"].value("beat", std::string("{}")), nullptr, false);
  EXPECT_EQ(beat.value("ip", ""), "10.1.2.3");
  EXPECT_EQ(beat.value("port", 0), 7001);
  inst = sim.InstancesOf("DEFAULT_GROUP@@svc");
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_EQ(inst[0]["healthy"], true);

  r = client->DeregisterInstance(Dereg(7001));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(sim.InstancesOf("DEFAULT_GROUP@@svc").empty());
  sim.ClearRequests();
  std::this_thread::sleep_for(400ms);  // four beat periods
  EXPECT_EQ(CountRequests(sim, "PUT", "/nacos/v1/ns/instance/beat"), 0u);
  EXPECT_TRUE(sim.InstancesOf("DEFAULT_GROUP@@svc").empty());
}

// Selection keeps healthy, enabled instances; a service without instances is the
// "instance list is empty!" error. A subscriber hears the list, each change, and the empty
// list; after unsubscribing, polling stops.
TEST_F(HttpNamingClientTest, SelectAndSubscribe) {
  StartSim();
  auto sel = client->SelectInstances({{""}, "svc", "", true});
  ASSERT_FALSE(sel.has_value());
  EXPECT_TRUE(sel.error().Is(ErrInstanceListEmpty));
  EXPECT_EQ(sel.error().Text(), "instance list is empty!");

  ASSERT_TRUE(client->RegisterInstance(Param(7001)).value_or(false));
  sel = client->SelectInstances({{""}, "svc", "", true});
  ASSERT_TRUE(sel.has_value()) << sel.error().Text();
  ASSERT_EQ(sel->size(), 1u);
  EXPECT_EQ((*sel)[0].Ip, "10.1.2.3");
  EXPECT_EQ((*sel)[0].Port, 7001u);
  EXPECT_TRUE((*sel)[0].Valid && (*sel)[0].Enable);
  EXPECT_EQ((*sel)[0].ClusterName, "DEFAULT");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<Instance>> seen;
  auto sub = std::make_shared<SubscribeParam>();
  sub->ServiceName = "svc";
  sub->Clusters = {""};
  sub->SubscribeCallback = [&](const std::vector<Instance>& list, const base::Error&) {
    std::lock_guard lock(mu);
    seen.push_back(list);
    cv.notify_all();
  };
  auto wait_for = [&](std::size_t hosts) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return !seen.empty() && seen.back().size() == hosts; });
  };
  ASSERT_FALSE(client->Subscribe(sub));
  ASSERT_TRUE(wait_for(1));
  ASSERT_TRUE(client->RegisterInstance(Param(7002)).value_or(false));
  ASSERT_TRUE(wait_for(2));
  ASSERT_TRUE(client->DeregisterInstance(Dereg(7001)).value_or(false));
  ASSERT_TRUE(client->DeregisterInstance(Dereg(7002)).value_or(false));
  ASSERT_TRUE(wait_for(0));
  {
    std::lock_guard lock(mu);
    // Deliveries are changes only, never a poll that found the same list again (the two
    // removals may fall into one poll).
    EXPECT_GE(seen.size(), 3u);
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_NE(seen[i], seen[i - 1]) << i;
    }
  }

  ASSERT_FALSE(client->Unsubscribe(sub));
  sim.ClearRequests();
  std::this_thread::sleep_for(400ms);  // four poll periods
  EXPECT_EQ(CountRequests(sim, "GET", "/nacos/v1/ns/instance/list"), 0u);
}

// The beat period follows the server's `clientBeatInterval`: a client that starts with 3 s
// between beats sends them every 100 ms once the first answer asked for that.
TEST_F(HttpNamingClientTest, BeatPeriodFollowsTheServer) {
  StartSim();
  client = MakeClient(sim.Port(), 2000, /*beat_ms=*/3000);
  ASSERT_TRUE(client->RegisterInstance(Param(7001)).value_or(false));
  // At the first period alone, 20 s would hold 6 beats.
  EXPECT_TRUE(Process::WaitUntil(
      [&] { return CountRequests(sim, "PUT", "/nacos/v1/ns/instance/beat") >= 10; }, 20s))
      << CountRequests(sim, "PUT", "/nacos/v1/ns/instance/beat") << " beats";
}

// Selecting healthy instances leaves out the unhealthy, the disabled and those of weight 0;
// selecting unhealthy ones gives the enabled unhealthy instances of positive weight.
TEST_F(HttpNamingClientTest, SelectionFilter) {
  struct Host {
    const char* ip;
    bool healthy, enabled;
    double weight;
  };
  const std::vector<Host> hosts = {
      {"1.0.0.1", true, true, 1},    // selected as healthy
      {"1.0.0.2", true, false, 1},   // disabled
      {"1.0.0.3", true, true, 0},    // weight 0
      {"1.0.0.4", false, true, 1},   // selected as unhealthy
      {"1.0.0.5", false, false, 1},  // disabled
      {"1.0.0.6", false, true, 0},   // weight 0
  };
  nlohmann::json list = {{"name", "DEFAULT_GROUP@@svc"}, {"cacheMillis", 1000}, {"hosts", {}}};
  for (const Host& h : hosts) {
    list["hosts"].push_back({{"ip", h.ip},
                             {"port", 80},
                             {"weight", h.weight},
                             {"healthy", h.healthy},
                             {"enabled", h.enabled}});
  }
  CannedServer server(list.dump());
  auto c = MakeClient(server.Port(), 2000);
  auto ips = [&](bool healthy) {
    std::vector<std::string> out;
    auto sel = c->SelectInstances({{""}, "svc", "", healthy});
    EXPECT_TRUE(sel.has_value()) << sel.error().Text();
    for (const Instance& i : sel.value_or(std::vector<Instance>{})) {
      out.push_back(i.Ip);
    }
    return out;
  };
  EXPECT_EQ(ips(true), std::vector<std::string>{"1.0.0.1"});
  EXPECT_EQ(ips(false), std::vector<std::string>{"1.0.0.4"});
  c->Close();
}

// While the list stays the same, polls go on and the subscriber hears nothing after the first
// delivery.
TEST_F(HttpNamingClientTest, NoDeliveryWhileTheListIsUnchanged) {
  StartSim({"--unhealthy-after-ms", "60000", "--delete-after-ms", "120000"});
  ASSERT_TRUE(client->RegisterInstance(Param(7001)).value_or(false));
  std::atomic<int> deliveries{0};
  auto sub = std::make_shared<SubscribeParam>();
  sub->ServiceName = "svc";
  sub->Clusters = {""};
  sub->SubscribeCallback = [&](const std::vector<Instance>&, const base::Error&) {
    deliveries.fetch_add(1);
  };
  ASSERT_FALSE(client->Subscribe(sub));
  ASSERT_TRUE(Process::WaitUntil([&] { return deliveries.load() == 1; }, 5s));
  sim.ClearRequests();
  // Polls are one after the other: once the sixth has reached the server, the five before it
  // have been answered and looked at.
  ASSERT_TRUE(Process::WaitUntil(
      [&] { return CountRequests(sim, "GET", "/nacos/v1/ns/instance/list") >= 6; }, 10s));
  EXPECT_EQ(deliveries.load(), 1);
  ASSERT_FALSE(client->Unsubscribe(sub));
}

// The instance comes back by the client's own registration when a beat answers "not found" and
// when the server answers again after being away, even on a server that does not re-create
// instances from beats.
TEST_F(HttpNamingClientTest, RegistersAgain) {
  StartSim({"--recreate-from-beat", "false"});
  ASSERT_TRUE(client->RegisterInstance(Param(7001)).value_or(false));
  auto back = [&] { return sim.InstancesOf("DEFAULT_GROUP@@svc").size() == 1; };

  // "Not found" from a server that forgot the instance while staying up.
  sim.Get("/sim/instances", "DELETE");
  ASSERT_TRUE(sim.InstancesOf("DEFAULT_GROUP@@svc").empty());
  ASSERT_TRUE(Process::WaitUntil(back, 5s));

  // A server that was away for a few beats and lost everything.
  sim.Kill();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(sim.Restart()) << sim.LastError();
  ASSERT_TRUE(Process::WaitUntil(back, 5s));
  EXPECT_GE(CountRequests(sim, "POST", "/nacos/v1/ns/instance"), 1u);
}

// Health follows the registration: registered with its beats answered, beats counted as failed
// and the instance as lost while the server is away, registered again when it is back, and
// nothing registered after the deregistration.
TEST_F(HttpNamingClientTest, HealthFollowsBeats) {
  StartSim();
  NamingHealth h = client->Health();
  EXPECT_EQ(h.registered, 0u);
  EXPECT_FALSE(h.lastBeatAnswered);
  ASSERT_TRUE(client->RegisterInstance(Param(7001)).value_or(false));
  ASSERT_TRUE(Process::WaitUntil(
      [&] { return CountRequests(sim, "PUT", "/nacos/v1/ns/instance/beat") >= 2; }, 10s));
  h = client->Health();
  EXPECT_EQ(h.registered, 1u);
  EXPECT_TRUE(h.lastBeatAnswered);
  EXPECT_EQ(h.beatsFailed, 0u);

  sim.Kill();
  ASSERT_TRUE(Process::WaitUntil([&] { return client->Health().beatsFailed >= 2; }, 10s));
  h = client->Health();
  EXPECT_EQ(h.registered, 0u);
  EXPECT_FALSE(h.lastBeatAnswered);

  ASSERT_TRUE(sim.Restart()) << sim.LastError();
  ASSERT_TRUE(Process::WaitUntil(
      [&] {
        const NamingHealth now = client->Health();
        return now.registered == 1 && now.lastBeatAnswered;
      },
      10s));
  ASSERT_TRUE(client->DeregisterInstance(Dereg(7001)).value_or(false));
  EXPECT_EQ(client->Health().registered, 0u);
}

// A beat still in flight when its instance is deregistered (the server frozen, so the beat
// waits out its request time-out) no longer counts: after the deregistration nothing is
// registered, whichever way the beat ends.
TEST_F(HttpNamingClientTest, BeatInFlightAtDeregistrationIsNotCounted) {
  StartSim();
  client->Close();
  client = MakeClient(sim.Port(), 600);
  ASSERT_TRUE(client->RegisterInstance(Param(7001)).value_or(false));
  ASSERT_TRUE(Process::WaitUntil(
      [&] { return CountRequests(sim, "PUT", "/nacos/v1/ns/instance/beat") >= 2; }, 10s));
  ASSERT_EQ(client->Health().registered, 1u);
  sim.Freeze();
  std::this_thread::sleep_for(300ms);  // three beat periods: a beat waits on the frozen server
  std::expected<bool, base::Error> dereg;
  std::thread t([&] { dereg = client->DeregisterInstance(Dereg(7001)); });
  std::this_thread::sleep_for(800ms);  // the beat times out meanwhile
  sim.Thaw();
  t.join();
  ASSERT_TRUE(dereg.has_value()) << dereg.error().Text();
  EXPECT_TRUE(*dereg);
  EXPECT_EQ(client->Health().registered, 0u);
  EXPECT_TRUE(sim.InstancesOf("DEFAULT_GROUP@@svc").empty());
}

// An unreachable server fails a call at once (connection refused) or within the request
// time-out (a server that never answers), with a time-out error.
TEST_F(HttpNamingClientTest, UnreachableServers) {
  LoopbackSocket closed(false);
  auto c = MakeClient(closed.Port(), 5000);
  auto start = std::chrono::steady_clock::now();
  auto r = c->RegisterInstance(Param(7001));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("connect"), std::string::npos) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  LoopbackSocket silent(true);
  c = MakeClient(silent.Port(), 300);
  start = std::chrono::steady_clock::now();
  r = c->RegisterInstance(Param(7001));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsKind(base::ErrorKind::kTimeout)) << r.error().Text();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

// A synchronous call made on an event loop fails at once instead of waiting for that loop.
TEST_F(HttpNamingClientTest, SynchronousCallOnLoopFails) {
  StartSim();
  std::promise<base::Error> got;
  asio::post(rt.Loop(0), [&] {
    auto r = client->RegisterInstance(Param(7001));
    got.set_value(r ? base::Error() : r.error());
  });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(f.get().Is(base::ErrOnLoop));
  client->Close();
  auto r = client->RegisterInstance(Param(7001));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrClientClosed));
}

}  // namespace
}  // namespace tessel::nacos
