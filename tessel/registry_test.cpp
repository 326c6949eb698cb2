#include "tessel/registry.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessel {
namespace {

// The change types print by name; other values as their number.
TEST(ServiceChangedTypeTest, TextForm) {
  EXPECT_EQ(ToString(ServiceChangedType::JOIN), "JOIN");
  EXPECT_EQ(ToString(ServiceChangedType::LEAVE), "LEAVE");
  EXPECT_EQ(ToString(static_cast<ServiceChangedType>(7)), "7");
  EXPECT_EQ(fmt::format("{}", ServiceChangedType::LEAVE), "LEAVE");
}

// A registry that records every change notice it sends.
class DefaultRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.OnChange([this](const std::vector<ServiceChanged>& changes) {
      notices_.insert(notices_.end(), changes.begin(), changes.end());
    });
  }

  DefaultRegistry r_;
  std::vector<ServiceChanged> notices_;
};

// An added entry is keyed name@address, found by name and by address under any name, and
// announced as one JOIN.
TEST_F(DefaultRegistryTest, AddServiceIsFoundAndAnnounced) {
  r_.AddService("svc", "1.2.3.4:5", std::map<std::string, std::string>{{"zone", "a"}});
  const ServiceInfo want{"svc@1.2.3.4:5", "svc", "1.2.3.4:5",
                         std::map<std::string, std::string>{{"zone", "a"}}};
  EXPECT_EQ(r_.GetServices("svc"), std::vector<ServiceInfo>{want});
  EXPECT_EQ(r_.GetService("svc", "1.2.3.4:5"), want);
  EXPECT_EQ(r_.GetService("any", "1.2.3.4:5"), want);
  EXPECT_EQ(r_.GetService("svc", "1.2.3.4:6"), std::nullopt);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].Type, ServiceChangedType::JOIN);
  EXPECT_EQ(notices_[0].Changed.Key, "svc");
  EXPECT_EQ(notices_[0].Changed.Value, std::vector<ServiceInfo>{want});
}

// An empty name or address changes nothing and sends nothing.
TEST_F(DefaultRegistryTest, AddServiceIgnoresEmptyParts) {
  const std::pair<std::string, std::string> cases[] = {{"", "1.2.3.4:5"}, {"svc", ""}, {"", ""}};
  for (const auto& [name, addr] : cases) {
    r_.AddService(name, addr);
  }
  int visited = 0;
  r_.Range([&](const ServiceInfo&) { return ++visited, true; });
  EXPECT_EQ(visited, 0);
  EXPECT_TRUE(r_.GetServices("").empty());
  EXPECT_TRUE(notices_.empty());
}

// The same address twice: the list keeps both, the address finds the newer.
TEST_F(DefaultRegistryTest, SameAddressTwiceKeepsBoth) {
  r_.AddService("svc", "1.2.3.4:5");
  r_.AddService("other", "1.2.3.4:5");
  r_.AddService("svc", "1.2.3.4:5");
  EXPECT_EQ(r_.GetServices("svc").size(), 2u);
  EXPECT_EQ(r_.GetService("", "1.2.3.4:5")->Name, "svc");
  EXPECT_EQ(notices_.size(), 3u);
}

// DelServices removes a name's entries from both tables and announces them as one LEAVE, also
// with an empty list for a name never added.
TEST_F(DefaultRegistryTest, DelServicesAnnouncesLeave) {
  r_.AddService("svc", "1.2.3.4:5");
  r_.AddService("svc", "1.2.3.4:6");
  r_.AddService("keep", "1.2.3.4:7");
  notices_.clear();

  r_.DelServices("svc");
  EXPECT_TRUE(r_.GetServices("svc").empty());
  EXPECT_EQ(r_.GetService("", "1.2.3.4:5"), std::nullopt);
  EXPECT_EQ(r_.GetService("", "1.2.3.4:6"), std::nullopt);
  EXPECT_EQ(r_.GetServices("keep").size(), 1u);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].Type, ServiceChangedType::LEAVE);
  EXPECT_EQ(notices_[0].Changed.Key, "svc");
  ASSERT_EQ(notices_[0].Changed.Value.size(), 2u);
  EXPECT_EQ(notices_[0].Changed.Value[1].Addr, "1.2.3.4:6");

  r_.DelServices("never");
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[1].Type, ServiceChangedType::LEAVE);
  EXPECT_EQ(notices_[1].Changed.Key, "never");
  EXPECT_TRUE(notices_[1].Changed.Value.empty());
}

// Range visits every entry, each list in order, and stops at the first false.
TEST_F(DefaultRegistryTest, RangeStopsOnFalse) {
  r_.AddService("a", "1.1.1.1:1");
  r_.AddService("a", "1.1.1.1:2");
  r_.AddService("b", "2.2.2.2:1");
  std::vector<std::string> all;
  r_.Range([&](const ServiceInfo& info) { return all.push_back(info.Addr), true; });
  EXPECT_EQ(all.size(), 3u);
  auto first = std::find(all.begin(), all.end(), "1.1.1.1:1");
  auto second = std::find(all.begin(), all.end(), "1.1.1.1:2");
  EXPECT_LT(first, second);
  int visited = 0;
  r_.Range([&](const ServiceInfo&) { return ++visited, false; });
  EXPECT_EQ(visited, 1);
}

// Stop empties the tables silently and keeps the callback; Register and Deregister do nothing.
TEST_F(DefaultRegistryTest, StopKeepsCallback) {
  r_.AddService("svc", "1.2.3.4:5");
  EXPECT_FALSE(r_.Register(ServiceInfo{"k", "x", "9.9.9.9:9", std::nullopt}));
  EXPECT_FALSE(r_.Deregister(ServiceInfo{"svc@1.2.3.4:5", "svc", "1.2.3.4:5", std::nullopt}));
  EXPECT_EQ(r_.GetServices("svc").size(), 1u);
  EXPECT_TRUE(r_.GetServices("x").empty());
  notices_.clear();
  r_.Stop();
  EXPECT_TRUE(r_.GetServices("svc").empty());
  EXPECT_EQ(r_.GetService("", "1.2.3.4:5"), std::nullopt);
  EXPECT_TRUE(notices_.empty());
  r_.AddService("svc", "1.2.3.4:5");
  EXPECT_EQ(notices_.size(), 1u);
}

// SetServices takes the table and rebuilds the address index without a notice.
TEST_F(DefaultRegistryTest, SetServicesRebuildsIndex) {
  r_.AddService("old", "1.2.3.4:5");
  notices_.clear();
  DefaultRegistry::ServiceMap table;
  table["new"] = {ServiceInfo{"own-key", "new", "5.6.7.8:9", std::nullopt}};
  r_.SetServices(table);
  EXPECT_EQ(r_.GetService("", "1.2.3.4:5"), std::nullopt);
  EXPECT_EQ(r_.GetService("", "5.6.7.8:9")->Key, "own-key");
  EXPECT_TRUE(r_.GetServices("old").empty());
  EXPECT_TRUE(notices_.empty());
}

// A registry made from a list keeps each entry's own key and skips entries without a name or
// an address.
TEST(NewDefaultRegistryTest, KeepsOwnKeys) {
  auto r = NewDefaultRegistry({ServiceInfo{"mine", "svc", "1.2.3.4:5", std::nullopt},
                               ServiceInfo{"", "svc", "1.2.3.4:6", std::nullopt},
                               ServiceInfo{"k", "", "1.2.3.4:7", std::nullopt}});
  auto list = r->GetServices("svc");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Key, "mine");
  EXPECT_EQ(list[1].Key, "svc@1.2.3.4:6");
  EXPECT_EQ(r->GetService("", "1.2.3.4:7"), std::nullopt);
}

}  // namespace
}  // namespace tessel
