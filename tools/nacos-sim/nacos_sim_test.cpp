/*
 * Checks the naming store at two levels: directly through Handle, without sockets, and as a child
 * process reached over loopback HTTP. The store tests build a request, pass it to a fresh Store
 * and judge the result by the reply and by a following list query, so a change counts only once a
 * reader can see it. Time moves by real sleeps, and expiry happens only where a test calls Expire
 * itself. The process test goes through the driver and covers flags, request log, restart and exit
 * status.
 */
#include "tools/nacos-sim/nacos_sim.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tools/nacos-sim/nacos_sim_driver.hpp"

namespace nacossim {
namespace {

using namespace std::chrono_literals;

// The content type is chosen before the body is moved from; a request without a body carries none,
// so its parameters come from the query alone.
Reply Call(Store& s, std::string method, std::string target, std::string body = "") {
  std::string type = body.empty() ? "" : "application/x-www-form-urlencoded";
  return s.Handle({std::move(method), std::move(target), std::move(body), std::move(type)});
}

// EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value; a
// body that is not JSON then makes parse throw, which also fails the test.
nlohmann::json List(Store& s, const std::string& query) {
  const Reply r = Call(s, "GET", "/nacos/v1/ns/instance/list?" + query);
  EXPECT_EQ(r.status, 200u) << r.body;
  return nlohmann::json::parse(r.body);
}

// Bad requests get 400 with Nacos's texts; a deregistration of anything is "ok".
TEST(StoreTest, Errors) {
  Store s({});
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  // The first three cases each leave out one required parameter. "%40%40s" decodes to "@@s", a
  // grouped name whose group is empty.
  for (const auto& c : std::vector<Case>{
           {"POST", "/nacos/v1/ns/instance?ip=1.1.1.1&port=1", 400,
            "Param 'serviceName' is required."},
           {"POST", "/nacos/v1/ns/instance?serviceName=s&port=1", 400, "Param 'ip' is required."},
           {"POST", "/nacos/v1/ns/instance?serviceName=s&ip=1.1.1.1", 400,
            "Param 'port' is required."},
           {"POST", "/nacos/v1/ns/instance?serviceName=s&ip=1.1.1.1&port=x", 400,
            "For input string: \"x\""},
           {"POST", "/nacos/v1/ns/instance?serviceName=%40%40s&ip=1.1.1.1&port=1", 400,
            "Param 'serviceName' is illegal, it should be format as 'groupName@@serviceName'"},
           {"DELETE", "/nacos/v1/ns/instance?serviceName=nope&ip=1.1.1.1&port=1", 200, "ok"},
           {"GET", "/nacos/v1/ns/nothing", 404, "no such endpoint: GET /nacos/v1/ns/nothing"},
       }) {
    const Reply r = Call(s, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

// The group rule, the namespace default, form bodies, clusters echoed verbatim, the cluster
// filter, metadata kept, "enable" as the fallback of "enabled", disabled hosts left out.
TEST(StoreTest, RegisterAndList) {
  Store s({});
  EXPECT_EQ(Call(s, "POST",
                 "/nacos/v1/ns/instance?serviceName=svc&ip=1.1.1.1&port=1&metadata="
                 "%7B%22k%22%3A%22v%22%7D")
                .body,
            "ok");
  // The group inside serviceName wins over groupName, so this lands in G@@svc. The list queries
  // below find it without a namespaceId, so "public" and no namespace are the same one.
  EXPECT_EQ(Call(s, "POST", "/nacos/v1/ns/instance",
                 "serviceName=G%40%40svc&groupName=other&ip=2.2.2.2&port=2&clusterName=c2&"
                 "namespaceId=public&weight=2.5")
                .body,
            "ok");
  EXPECT_EQ(Call(s, "POST",
                 "/nacos/v1/ns/instance?serviceName=svc&groupName=G&ip=3.3.3.3&port=3&"
                 "enable=false")
                .body,
            "ok");

  // Empty clusters and namespaceId values act as if absent: no cluster filter, default namespace.
  auto l = List(s, "serviceName=DEFAULT_GROUP%40%40svc&clusters=&namespaceId=");
  EXPECT_EQ(l["name"], "DEFAULT_GROUP@@svc");
  EXPECT_EQ(l["clusters"], "");
  ASSERT_EQ(l["hosts"].size(), 1u);
  EXPECT_EQ(l["hosts"][0]["metadata"], nlohmann::json({{"k", "v"}}));
  EXPECT_EQ(l["hosts"][0]["clusterName"], "DEFAULT");
  EXPECT_EQ(l["hosts"][0]["instanceId"], "1.1.1.1#1#DEFAULT#DEFAULT_GROUP@@svc");

  // "G@@svc" ignored groupName; the disabled host of group G is not listed.
  l = List(s, "serviceName=svc&groupName=G&clusters=c2,%20DEFAULT");
  // The filter decodes to "c2, DEFAULT"; the space must survive in the echo yet not disturb the
  // matching.
  EXPECT_EQ(l["name"], "G@@svc");
  EXPECT_EQ(l["clusters"], "c2, DEFAULT");
  ASSERT_EQ(l["hosts"].size(), 1u);
  EXPECT_EQ(l["hosts"][0]["ip"], "2.2.2.2");
  EXPECT_EQ(l["hosts"][0]["weight"], 2.5);
  EXPECT_TRUE(List(s, "serviceName=G%40%40svc&clusters=DEFAULT")["hosts"].empty());
  EXPECT_TRUE(List(s, "serviceName=svc&namespaceId=other")["hosts"].empty());
  EXPECT_TRUE(List(s, "serviceName=unknown")["hosts"].empty());

  // Deregistration must match the cluster.
  Call(s, "DELETE", "/nacos/v1/ns/instance?serviceName=G%40%40svc&ip=2.2.2.2&port=2");
  // Without clusterName the request means cluster DEFAULT, so the host in c2 stays. The reply
  // would be "ok" either way, hence the check through the list.
  EXPECT_EQ(List(s, "serviceName=G%40%40svc")["hosts"].size(), 1u);
  Call(s, "DELETE",
       "/nacos/v1/ns/instance?serviceName=G%40%40svc&ip=2.2.2.2&port=2&clusterName=c2");
  EXPECT_TRUE(List(s, "serviceName=G%40%40svc")["hosts"].empty());
}

// Without beats an instance turns unhealthy, then goes; a beat brings health back; a beat of
// an unknown instance re-creates it from its JSON, and without one answers 20404.
TEST(StoreTest, BeatsAndExpiry) {
  Options o;
  o.unhealthy_after = 40ms;
  o.delete_after = 150ms;
  o.beat_interval = 1234;
  Store s(o);
  Call(s, "POST", "/nacos/v1/ns/instance?serviceName=svc&ip=1.1.1.1&port=1");
  // The sleep must end between the two limits: 60 ms is past 40 but short of 150, so the instance
  // is unhealthy and still listed.
  std::this_thread::sleep_for(60ms);
  s.Expire();
  EXPECT_EQ(List(s, "serviceName=svc")["hosts"][0]["healthy"], false);
  EXPECT_TRUE(List(s, "serviceName=svc&healthyOnly=true")["hosts"].empty());
  auto beat = nlohmann::json::parse(
      Call(s, "PUT", "/nacos/v1/ns/instance/beat?serviceName=svc&ip=1.1.1.1&port=1").body);
  EXPECT_EQ(
      beat,
      nlohmann::json({{"clientBeatInterval", 1234}, {"code", 10200}, {"lightBeatEnabled", false}}));
  // Expiry runs again right after the beat to show that the beat also restarted the instance's
  // timer.
  s.Expire();
  EXPECT_EQ(List(s, "serviceName=svc")["hosts"][0]["healthy"], true);
  // Counted from the beat, not from the registration: 170 ms exceeds 150, and one Expire call
  // takes the instance from healthy to gone.
  std::this_thread::sleep_for(170ms);
  s.Expire();
  EXPECT_TRUE(List(s, "serviceName=svc")["hosts"].empty());

  beat = nlohmann::json::parse(
      Call(s, "PUT", "/nacos/v1/ns/instance/beat?serviceName=svc&ip=1.1.1.1&port=1").body);
  EXPECT_EQ(beat["code"], 20404);
  beat = nlohmann::json::parse(
      Call(s, "PUT", "/nacos/v1/ns/instance/beat",
           "serviceName=DEFAULT_GROUP%40%40svc&beat=" +
               std::string("%7B%22ip%22%3A%229.9.9.9%22%2C%22port%22%3A9%2C%22weight%22%3A3%2C%22"
                           "metadata%22%3A%7B%22a%22%3A%22b%22%7D%7D"))
          .body);
  EXPECT_EQ(beat["code"], 10200);
  const auto hosts = List(s, "serviceName=svc")["hosts"];
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["ip"], "9.9.9.9");
  EXPECT_EQ(hosts[0]["weight"], 3.0);
  EXPECT_EQ(hosts[0]["metadata"], nlohmann::json({{"a", "b"}}));
  EXPECT_EQ(hosts[0]["clusterName"], "DEFAULT");
}

// The driver starts the program on a free port, sees its requests, and restarts it on the same
// port with its state gone; SIGTERM ends it with status 0.
TEST(ProcessTest, StartRestartStop) {
  Process sim;
  // 250 differs from the default of 10000, so the list reply below proves that the flag reached
  // the process.
  ASSERT_TRUE(sim.Start({"--cache-millis", "250"})) << sim.LastError();
  const auto port = sim.Port();
  ASSERT_GT(port, 0);
  auto r = Process::Http(port, "POST", "/nacos/v1/ns/instance", "serviceName=s&ip=1.1.1.1&port=1",
                         "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, "ok");
  EXPECT_EQ(sim.InstancesOf("s").size(), 1u);
  r = sim.Get("/nacos/v1/ns/instance/list?serviceName=s");
  ASSERT_TRUE(r);
  EXPECT_EQ(nlohmann::json::parse(r->second)["cacheMillis"], 250);
  // The registration and the list query; the driver's own reads under /sim/ are not logged.
  EXPECT_EQ(sim.Requests().size(), 2u);
  ASSERT_TRUE(sim.Restart()) << sim.LastError();
  EXPECT_EQ(sim.Port(), port);
  EXPECT_TRUE(sim.InstancesOf("s").empty());
  // Stop gives -1 for a process ended by a signal, so 0 means it handled SIGTERM and exited by
  // itself.
  EXPECT_EQ(sim.Stop(), 0);
  // The driver keeps the port number after Stop, so this tries the old port and finds nobody
  // listening.
  EXPECT_FALSE(sim.Get("/sim/instances"));
}

}  // namespace
}  // namespace nacossim
