#pragma once

// The Nacos naming client as the registry sees it: register and deregister an ephemeral
// instance, select instances, subscribe and unsubscribe. `HttpNamingClient` speaks the HTTP
// Open API v1; tests of the registry use a fake of their own.
//
// Thread contract: thread-safe. The operations other than Close block their caller for at most
// the request time-out (per server tried) and are for threads outside the event loops.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tessel::nacos {

// "instance list is empty!": the server knows no instance of the service.
extern const base::Error ErrInstanceListEmpty;

// Client settings. The values the registry leaves unset keep these defaults.
struct ClientConfig {
  std::uint64_t TimeoutMs = 10000;  // one HTTP request: connect, write, read
  // The whole of a deregistration (the beat in flight it waits for, then its request); 0:
  // TimeoutMs. The service's stop waits no longer for a Nacos that stopped answering.
  std::uint64_t DeregisterTimeoutMs = 0;
  std::uint64_t ListenInterval = 30000;  // accepted and not used by naming
  std::uint64_t BeatInterval = 5000;     // the first heartbeat period; then the server's
  std::string NamespaceId;               // empty: "public"
  std::uint64_t UpdateThreadNum = 20;    // accepted; polls run on one event loop
  bool NotLoadCacheAtStart = true;       // there is no local cache to load
  bool UpdateCacheWhenEmpty = true;      // an empty list replaces the cached one
  std::string Username;                  // sent with every call when set
  std::string Password;
  // Bounds of the subscription poll period, which follows the server's `cacheMillis`.
  std::uint64_t MinPollMs = 100;
  std::uint64_t MaxPollMs = 60000;
};

struct ServerConfig {
  std::string IpAddr;
  std::uint64_t Port = 8848;
  std::string ContextPath = "/nacos";
};

// One instance as the server lists it.
struct Instance {
  std::string InstanceId;
  std::string Ip;
  std::uint64_t Port = 0;
  double Weight = 0;
  bool Valid = false;  // healthy
  bool Enable = false;
  bool Ephemeral = true;
  std::string ClusterName;
  std::string ServiceName;
  std::map<std::string, std::string> Metadata;

  friend bool operator==(const Instance&, const Instance&) = default;
};

struct RegisterInstanceParam {
  std::string Ip;
  std::uint64_t Port = 0;
  std::string Tenant;  // empty: the client's namespace
  double Weight = 1;
  bool Enable = true;
  bool Healthy = true;
  std::map<std::string, std::string> Metadata;
  std::string ClusterName;  // empty: the server's default cluster
  std::string ServiceName;
  std::string GroupName;  // empty: "DEFAULT_GROUP"
  bool Ephemeral = true;
};

struct DeregisterInstanceParam {
  std::string Ip;
  std::uint64_t Port = 0;
  std::string Tenant;
  std::string Cluster;
  std::string ServiceName;
  std::string GroupName;
  bool Ephemeral = true;
};

struct SelectInstancesParam {
  std::vector<std::string> Clusters;  // joined by ","; empty or {""}: every cluster
  std::string ServiceName;
  std::string GroupName;
  bool HealthyOnly = true;
};

// A subscription. The callback gets the service's complete current instance list (an empty
// one too) and an error value; it runs on the client's event loop and must not block. The
// record is identified by its address: unsubscribe with the same record.
struct SubscribeParam {
  std::string ServiceName;
  std::vector<std::string> Clusters;
  std::string GroupName;
  std::function<void(const std::vector<Instance>& services, const base::Error& err)>
      SubscribeCallback;
};

// How the client's registrations fare, as metrics and readiness checks read it.
struct NamingHealth {
  std::uint32_t registered = 0;   // instances registered and not lost since
  bool lastBeatAnswered = false;  // the last heartbeat (or registration) was answered with ok
  std::uint64_t beatsFailed = 0;  // heartbeats (or registrations again) that failed
};

class NamingClient {
 public:
  virtual ~NamingClient() = default;

  // A snapshot; from any thread, never waits. A client that does not track it says nothing.
  virtual NamingHealth Health() const { return {}; }

  // Success flag or error; a registered ephemeral instance is kept alive by heartbeats until
  // it is deregistered or the client closes.
  virtual std::expected<bool, base::Error> RegisterInstance(const RegisterInstanceParam& p) = 0;
  virtual std::expected<bool, base::Error> DeregisterInstance(const DeregisterInstanceParam& p) = 0;
  // The instances with healthy == HealthyOnly that are enabled and have a positive weight;
  // ErrInstanceListEmpty when the server lists none at all.
  virtual std::expected<std::vector<Instance>, base::Error> SelectInstances(
      const SelectInstancesParam& p) = 0;
  virtual base::Error Subscribe(const std::shared_ptr<SubscribeParam>& p) = 0;
  virtual base::Error Unsubscribe(const std::shared_ptr<SubscribeParam>& p) = 0;
  // Stops heartbeats and polls; never waits for a server. Idempotent.
  virtual void Close() = 0;
};

using NamingClientPtr = std::shared_ptr<NamingClient>;

}  // namespace tessel::nacos
