#include "tessel/registry/nacos/nacos.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tessel/logger.hpp"
#include "tests/support/framework_log.hpp"

namespace tessel::nacos {
namespace {

// A naming client that records what it is asked and answers as told.
class FakeClient : public NamingClient {
 public:
  std::expected<bool, base::Error> RegisterInstance(const RegisterInstanceParam& p) override {
    std::lock_guard lock(mu);
    registered.push_back(p);
    return answer;
  }
  std::expected<bool, base::Error> DeregisterInstance(const DeregisterInstanceParam& p) override {
    std::lock_guard lock(mu);
    deregistered.push_back(p);
    return answer;
  }
  std::expected<std::vector<Instance>, base::Error> SelectInstances(
      const SelectInstancesParam& p) override {
    selects.fetch_add(1);
    if (gate) {
      gate->wait();
    }
    std::lock_guard lock(mu);
    last_select = p;
    return select_answer;
  }
  base::Error Subscribe(const std::shared_ptr<SubscribeParam>& p) override {
    std::lock_guard lock(mu);
    subs.push_back(p);
    return sub_error;
  }
  base::Error Unsubscribe(const std::shared_ptr<SubscribeParam>& p) override {
    std::lock_guard lock(mu);
    unsubs.push_back(p);
    return sub_error;
  }
  void Close() override { closed = true; }

  std::mutex mu;
  std::expected<bool, base::Error> answer = true;
  std::expected<std::vector<Instance>, base::Error> select_answer = std::vector<Instance>{};
  std::shared_ptr<std::shared_future<void>> gate;
  std::atomic<int> selects{0};
  SelectInstancesParam last_select;
  base::Error sub_error;
  std::vector<RegisterInstanceParam> registered;
  std::vector<DeregisterInstanceParam> deregistered;
  std::vector<std::shared_ptr<SubscribeParam>> subs;
  std::vector<std::shared_ptr<SubscribeParam>> unsubs;
  bool closed = false;
};

Instance Host(std::string ip, std::uint64_t port, bool valid = true, bool enable = true) {
  Instance i;
  i.Ip = std::move(ip);
  i.Port = port;
  i.Valid = valid;
  i.Enable = enable;
  i.Weight = 10;
  return i;
}

ServiceInfo Info(std::string name, std::string addr) {
  return ServiceInfo{name + "@" + addr, name, addr, std::nullopt};
}

using LogCapture = moxtest::FrameworkLogCapture;

class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClient> fake = std::make_shared<FakeClient>();
  std::shared_ptr<Registry> reg = std::make_shared<Registry>(fake);
};

// Register passes IP and port from the address, weight 10, enabled, healthy, ephemeral, empty
// group, cluster and tenant, and no metadata.
TEST_F(RegistryTest, RegisterPassesTheInstance) {
  ServiceInfo info = Info("moxname", "10.0.0.5:8080");
  info.Meta = std::map<std::string, std::string>{{"k", "v"}};
  ASSERT_FALSE(reg->Register(info));
  ASSERT_EQ(fake->registered.size(), 1u);
  const auto& p = fake->registered[0];
  EXPECT_EQ(p.Ip, "10.0.0.5");
  EXPECT_EQ(p.Port, 8080u);
  EXPECT_EQ(p.Weight, 10.0);
  EXPECT_TRUE(p.Enable);
  EXPECT_TRUE(p.Healthy);
  EXPECT_TRUE(p.Ephemeral);
  EXPECT_EQ(p.ServiceName, "moxname");
  EXPECT_EQ(p.GroupName, "");
  EXPECT_EQ(p.ClusterName, "");
  EXPECT_EQ(p.Tenant, "");
  EXPECT_TRUE(p.Metadata.empty());

  ASSERT_FALSE(reg->Deregister(info));
  ASSERT_EQ(fake->deregistered.size(), 1u);
  EXPECT_EQ(fake->deregistered[0].Ip, "10.0.0.5");
  EXPECT_EQ(fake->deregistered[0].Port, 8080u);
  EXPECT_TRUE(fake->deregistered[0].Ephemeral);
  EXPECT_EQ(fake->deregistered[0].Cluster, "");
}

// Addresses without exactly one colon and a positive decimal port are refused before the
// naming client is asked.
TEST_F(RegistryTest, InvalidAddressesAreRefused) {
  for (const std::string addr : {"10.0.0.5", "10.0.0.5:0", "10.0.0.5:http", "10.0.0.5:",
                                 "10.0.0.5:80x", "a:b:c", "a:b:1", "[::1]:80", "10.0.0.5:-1", ""}) {
    EXPECT_EQ(reg->Register(Info("s", addr)).Text(), "invalid service addr: " + addr) << addr;
    EXPECT_EQ(reg->Deregister(Info("s", addr)).Text(), "invalid service addr: " + addr) << addr;
  }
  EXPECT_TRUE(fake->registered.empty());
  EXPECT_TRUE(fake->deregistered.empty());
  // The host part is not looked at.
  EXPECT_FALSE(reg->Register(Info("s", ":80")));
}

// The naming client's error comes back unchanged; no success without an error has its own text.
TEST_F(RegistryTest, ClientOutcomes) {
  const base::Error boom("nacos: connect: Connection refused");
  fake->answer = std::unexpected(boom);
  EXPECT_TRUE(reg->Register(Info("s", "1.2.3.4:5")) == boom);
  EXPECT_TRUE(reg->Deregister(Info("s", "1.2.3.4:5")) == boom);
  fake->answer = false;
  EXPECT_EQ(reg->Register(Info("s", "1.2.3.4:5")).Text(), "failed to register service");
  EXPECT_EQ(reg->Deregister(Info("s", "1.2.3.4:5")).Text(), "failed to deregister service");
}

// A look-up keeps valid and enabled instances in order, caches them by key, subscribes once,
// and later calls are answered without asking Nacos again.
TEST_F(RegistryTest, GetServicesLooksUpOnceAndSubscribes) {
  fake->select_answer = std::vector<Instance>{Host("1.1.1.1", 1), Host("2.2.2.2", 2, false),
                                              Host("3.3.3.3", 3, true, false), Host("4.4.4.4", 4)};
  const auto got = reg->GetServices("svc");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Info("svc", "1.1.1.1:1"));
  EXPECT_EQ(got[1], Info("svc", "4.4.4.4:4"));
  EXPECT_EQ(fake->last_select.ServiceName, "svc");
  EXPECT_EQ(fake->last_select.Clusters, std::vector<std::string>{""});
  EXPECT_TRUE(fake->last_select.HealthyOnly);
  EXPECT_EQ(reg->GetServices("svc"), got);
  EXPECT_EQ(fake->selects.load(), 1);
  ASSERT_EQ(fake->subs.size(), 1u);
  EXPECT_EQ(fake->subs[0]->ServiceName, "svc");
  // The look-up filled the address cache.
  EXPECT_EQ(reg->GetService("svc", "4.4.4.4:4"), Info("svc", "4.4.4.4:4"));
}

// Concurrent callers of one name wait for a single Nacos query and get its answer.
TEST_F(RegistryTest, ConcurrentLookUpsShareOneQuery) {
  std::promise<void> open;
  fake->gate = std::make_shared<std::shared_future<void>>(open.get_future().share());
  fake->select_answer = std::vector<Instance>{Host("1.1.1.1", 1)};
  std::vector<std::future<std::vector<ServiceInfo>>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return reg->GetServices("svc"); }));
  }
  while (fake->selects.load() == 0) {
    std::this_thread::yield();
  }
  open.set_value();
  for (auto& c : calls) {
    EXPECT_EQ(c.get().size(), 1u);
  }
  EXPECT_EQ(fake->selects.load(), 1);
}

// A failed look-up logs its line, gives an empty list, and the next call asks again; the empty
// list answer counts as a result and is cached and subscribed.
TEST_F(RegistryTest, FailedAndEmptyLookUps) {
  LogCapture log;
  fake->select_answer = std::unexpected(base::Error("nacos: GET: connect: refused"));
  EXPECT_TRUE(reg->GetServices("svc").empty());
  EXPECT_TRUE(
      log.Has("tessel.registry.nacos: failed to select instances, service: svc, error: "
              "failed to select instance: nacos: GET: connect: refused"));
  EXPECT_TRUE(fake->subs.empty());
  fake->select_answer = std::unexpected(ErrInstanceListEmpty);
  EXPECT_TRUE(reg->GetServices("svc").empty());
  EXPECT_EQ(fake->selects.load(), 2);
  EXPECT_EQ(fake->subs.size(), 1u);
  EXPECT_TRUE(reg->GetServices("svc").empty());
  EXPECT_EQ(fake->selects.load(), 2);
}

// A push becomes a change notice only with a callback set and the service looked up; the
// cached list follows the push either way.
TEST_F(RegistryTest, PushesBecomeChanges) {
  fake->select_answer = std::vector<Instance>{Host("1.1.1.1", 1), Host("2.2.2.2", 2)};
  reg->GetServices("svc");
  ASSERT_EQ(fake->subs.size(), 1u);
  auto push = fake->subs[0]->SubscribeCallback;

  push({Host("2.2.2.2", 2), Host("3.3.3.3", 3)}, {});  // no callback yet
  EXPECT_EQ(reg->GetServices("svc").size(), 2u);
  EXPECT_EQ(reg->GetServices("svc")[1].Addr, "3.3.3.3:3");

  std::vector<std::vector<ServiceChanged>> seen;
  reg->OnChange([&](const std::vector<ServiceChanged>& c) { seen.push_back(c); });
  push({Host("3.3.3.3", 3)}, {});
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].size(), 1u);
  EXPECT_EQ(seen[0][0].Type, ServiceChangedType::LEAVE);
  EXPECT_EQ(seen[0][0].Changed.Key, "svc");
  EXPECT_EQ(seen[0][0].Changed.Value, std::vector<ServiceInfo>{Info("svc", "2.2.2.2:2")});
  push({Host("3.3.3.3", 3)}, {});  // no change: still called, with nothing in it
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].empty());
  push({}, {});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2][0].Type, ServiceChangedType::LEAVE);
  EXPECT_TRUE(reg->GetServices("svc").empty());

  std::size_t visited = 0;
  push({Host("5.5.5.5", 5), Host("6.6.6.6", 6)}, {});
  reg->Range([&](const ServiceInfo&) { return ++visited < 1; });
  EXPECT_EQ(visited, 1u);
}

// Stop ends every subscription, logs failures and goes on; the client stays open until the
// registry goes.
TEST_F(RegistryTest, StopUnsubscribesEverything) {
  LogCapture log;
  reg->GetServices("a");
  reg->GetServices("b");
  fake->sub_error = base::Error("boom");
  reg->Stop();
  ASSERT_EQ(fake->unsubs.size(), 2u);
  EXPECT_EQ(fake->unsubs[0], fake->subs[0]);
  EXPECT_EQ(fake->unsubs[1], fake->subs[1]);
  EXPECT_TRUE(log.Has("tessel.registry.nacos: failed to unsubscribe serivce a: boom"));
  EXPECT_TRUE(log.Has("tessel.registry.nacos: failed to unsubscribe serivce b: boom"));
  EXPECT_FALSE(fake->closed);
  reg.reset();
  EXPECT_TRUE(fake->closed);
}

// GetService makes up an entry for a new key and keeps it until 256 other keys were used.
TEST_F(RegistryTest, GetServiceCache) {
  const auto first = reg->GetService("svc", "9.9.9.9:9");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Info("svc", "9.9.9.9:9"));
  EXPECT_FALSE(first->Meta);
  for (int i = 0; i < 255; ++i) {
    reg->GetService("other", "1.1.1.1:" + std::to_string(i + 1));
  }
  EXPECT_EQ(reg->GetService("svc", "9.9.9.9:9"), first);  // still cached, now most recent
  for (int i = 0; i < 256; ++i) {
    reg->GetService("more", "2.2.2.2:" + std::to_string(i + 1));
  }
  // Evicted: a fresh entry equal in value comes back.
  EXPECT_EQ(reg->GetService("svc", "9.9.9.9:9"), first);
}

struct DiffCase {
  std::vector<std::string> old_addrs, new_addrs;
  std::vector<std::string> joined, left;  // expected, left in any order
};

class DiffTest : public ::testing::TestWithParam<DiffCase> {};

// servicesDiffSet: JOIN of what is new (in the new list's order), then LEAVE of what is gone.
TEST_P(DiffTest, Changes) {
  auto list = [](const std::vector<std::string>& addrs) {
    std::vector<ServiceInfo> out;
    for (const auto& a : addrs) {
      out.push_back(Info("svc", a));
    }
    return out;
  };
  const auto& c = GetParam();
  const auto changes = servicesDiffSet(list(c.old_addrs), list(c.new_addrs));
  std::size_t at = 0;
  if (!c.joined.empty()) {
    ASSERT_GT(changes.size(), at);
    EXPECT_EQ(changes[at].Type, ServiceChangedType::JOIN);
    EXPECT_EQ(changes[at].Changed.Key, "svc");
    EXPECT_EQ(changes[at].Changed.Value, list(c.joined));
    ++at;
  }
  if (!c.left.empty()) {
    ASSERT_GT(changes.size(), at);
    EXPECT_EQ(changes[at].Type, ServiceChangedType::LEAVE);
    auto left = changes[at].Changed.Value;
    std::sort(left.begin(), left.end(), [](auto& a, auto& b) { return a.Key < b.Key; });
    EXPECT_EQ(left, list(c.left));
    ++at;
  }
  EXPECT_EQ(changes.size(), at);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiffTest,
    ::testing::Values(DiffCase{{"a:1", "b:1"}, {"b:1", "c:1"}, {"c:1"}, {"a:1"}},
                      DiffCase{{"a:1", "b:1"}, {"b:1", "a:1"}, {}, {}},
                      DiffCase{{"a:1", "b:1"}, {}, {}, {"a:1", "b:1"}},
                      DiffCase{{}, {"d:1", "c:1"}, {"d:1", "c:1"}, {}}, DiffCase{{}, {}, {}, {}}));

}  // namespace
}  // namespace tessel::nacos
