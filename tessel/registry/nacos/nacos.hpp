#pragma once

// The Nacos registry: registers this endpoint as an ephemeral instance of a Nacos naming
// service, looks services up there once per name, caches what it found and follows later
// changes through subscriptions, which it reports as JOIN and LEAVE changes.
//
// Thread contract: thread-safe. Register, Deregister, GetServices, Range and Stop wait for the
// naming client (within its bound) and are for threads outside the event loops. Subscription
// callbacks arrive on the naming client's loop. No lock of the registry is held while it calls
// the naming client or the change callback.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "tessel/registry.hpp"
#include "tessel/registry/nacos/lru.hpp"
#include "tessel/registry/nacos/naming_client.hpp"

namespace tessel::nacos {

// The bound of one request of the registry's naming client, and of a whole deregistration:
// a stop never waits longer for a Nacos that stopped answering.
inline constexpr std::uint64_t kRequestTimeoutMs = 10000;
inline constexpr std::uint64_t kDeregisterTimeoutMs = 1200;

// The changes from `oldList` to `newList`, by Key: a JOIN of the entries only in the new list
// (in its order), then a LEAVE of those only in the old one; each change's Key is the Name of
// its first entry. No change gives an empty list.
std::vector<ServiceChanged> servicesDiffSet(const std::vector<ServiceInfo>& oldList,
                                            const std::vector<ServiceInfo>& newList);

class Registry : public tessel::Registry, public std::enable_shared_from_this<Registry> {
 public:
  static constexpr std::size_t kAddrCacheSize = 256;

  // Takes the naming client; make it with std::make_shared (subscriptions hold it weakly).
  explicit Registry(NamingClientPtr client);
  // Closes the naming client: its heartbeats and polls end.
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // "invalid service addr: %s" unless the address is IP ":" positive decimal port; the naming
  // client's error unchanged; "failed to deregister service" when it reports no success.
  base::Error Deregister(const ServiceInfo& info) override;
  // The cached entry for name@address, else a new one (cached too); never none.
  std::optional<ServiceInfo> GetService(std::string_view name, std::string_view addr) override;
  // One Nacos look-up per name for the life of the registry, shared by concurrent callers;
  // after it the subscription keeps the answer current. A failed look-up gives an empty list
  // and is tried again by the next call.
  std::vector<ServiceInfo> GetServices(std::string_view name) override;
  void OnChange(ChangeCallback callback) override;
  void Range(const RangeVisitor& visitor) override;
  // As Deregister, with "failed to register service".
  base::Error Register(const ServiceInfo& info) override;
  // Ends every subscription made; the naming client stays open and the instance registered.
  void Stop() override;

  NamingClient& Client() { return *client_; }

 private:
  using getServicesFunc = std::function<std::vector<ServiceInfo>()>;
  struct placeholder;
  struct nameEntry {
    getServicesFunc fn;
    std::shared_ptr<placeholder> pending;  // set while the look-up runs
  };

  std::vector<ServiceInfo> lookup(const std::string& name);
  void subscribe(const std::string& name);
  void onPush(const std::string& name, const std::vector<Instance>& instances);
  std::vector<ServiceInfo> toServices(const std::string& name,
                                      const std::vector<Instance>& instances);

  NamingClientPtr client_;
  std::string cluster_;
  std::mutex nameMu_;
  std::unordered_map<std::string, nameEntry> nameCache_;
  LruCache<ServiceInfo> addrCache_{kAddrCacheSize};
  std::mutex subMu_;
  std::vector<std::shared_ptr<SubscribeParam>> subscribeParams_;
  std::mutex changeMu_;
  ChangeCallback onChange_;
};

using RegistryPtr = std::shared_ptr<Registry>;

// A registry on a new HTTP naming client of `rt`; the client's error unchanged.
std::expected<RegistryPtr, base::Error> NewRegistry(base::Runtime& rt, ClientConfig config,
                                                    std::vector<ServerConfig> servers);
// One request waits at most kRequestTimeoutMs, a whole deregistration at most
// kDeregisterTimeoutMs (a stop never waits longer for a Nacos that stopped answering). Listen
// interval 30 s, 20 update threads, no local cache at start, empty lists replace the cache; one
// server with context path "/nacos".
std::expected<RegistryPtr, base::Error> NewRegistryWithDefaultConfig(base::Runtime& rt,
                                                                     std::string namespaceId,
                                                                     std::string ip,
                                                                     std::uint64_t port);
// The same on the process's runtime (base::Runtime::Get()).
std::expected<RegistryPtr, base::Error> NewRegistryWithDefaultConfig(std::string namespaceId,
                                                                     std::string ip,
                                                                     std::uint64_t port);

}  // namespace tessel::nacos
