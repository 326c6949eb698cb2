/*
 * Turns a naming client into a service registry that caches the instance list of each service
 * name. The first request for a name selects its instances and subscribes to it; later requests
 * are answered from the cache, which each push replaces. A cache entry is a function: while the
 * look-up runs it waits for the result, afterwards it returns a stored list. These functions and
 * the user's callbacks run with no registry lock held, because they may block or call back in.
 */
#include "tessel/registry/nacos/nacos.hpp"

#include <charconv>
#include <condition_variable>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "tessel/logger.hpp"
#include "tessel/registry/nacos/http_naming_client.hpp"

namespace tessel::nacos {

namespace {

struct Endpoint {
  std::string ip;
  std::uint64_t port = 0;
};

// IP ":" decimal port above zero; the IP is not looked at further.
std::optional<Endpoint> ParseAddr(std::string_view addr) {
  const auto colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view port = addr.substr(colon + 1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The end check refuses trailing characters: "80x" parses as 80 but stops before the x. A number
  // too large for 64 bits is refused through ec.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n == 0) {
    return std::nullopt;
  }
  return Endpoint{std::string(addr.substr(0, colon)), n};
}

base::Error InvalidAddr(std::string_view addr) {
  return base::Error(fmt::format("invalid service addr: {}", addr));
}

}  // namespace

// Compares by Key alone, so a service whose other fields changed is not reported. Old {a, b}
// against new {b, c} gives JOIN with c, then LEAVE with a; equal lists give an empty result.
std::vector<ServiceChanged> servicesDiffSet(const std::vector<ServiceInfo>& oldList,
                                            const std::vector<ServiceInfo>& newList) {
  std::unordered_map<std::string, const ServiceInfo*> index;
  for (const auto& s : oldList) {
    index[s.Key] = &s;
  }
  std::vector<ServiceInfo> joined;
  for (const auto& s : newList) {
    // Erasing a key found in both lists leaves in the index just the services that are gone; 0
    // erased means the old list lacked the key.
    if (index.erase(s.Key) == 0) {
      joined.push_back(s);
    }
  }
  std::vector<ServiceInfo> left;
  for (const auto& [key, s] : index) {
    left.push_back(*s);
  }
  std::vector<ServiceChanged> out;
  if (!joined.empty()) {
    // The name is copied in a statement of its own: inside the call, the list could be moved away
    // before its front is read.
    std::string key = joined.front().Name;
    out.push_back(NewServiceChanged(ServiceChangedType::JOIN, std::move(key), std::move(joined)));
  }
  if (!left.empty()) {
    std::string key = left.front().Name;
    out.push_back(NewServiceChanged(ServiceChangedType::LEAVE, std::move(key), std::move(left)));
  }
  return out;
}

// A look-up in progress: its callers wait for the latch, then read the result.
struct Registry::placeholder {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<ServiceInfo> result;

  // Returns a copy, so many callers can read one result. The flag is not reset, so a caller
  // arriving after the release returns at once.
  std::vector<ServiceInfo> Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return result;
  }
  void Release(std::vector<ServiceInfo> r) {
    {
      std::lock_guard lock(mu);
      result = std::move(r);
      released = true;
    }
    cv.notify_all();
  }
};

Registry::Registry(NamingClientPtr client) : client_(std::move(client)) {}

Registry::~Registry() {
  if (client_) {
    client_->Close();
  }
}

base::Error Registry::Register(const ServiceInfo& info) {
  const auto ep = ParseAddr(info.Addr);
  if (!ep) {
    return InvalidAddr(info.Addr);
  }
  RegisterInstanceParam p;
  p.Ip = ep->ip;
  p.Port = ep->port;
  p.Weight = 10.0;
  p.Enable = true;
  p.Healthy = true;
  p.ClusterName = cluster_;
  p.ServiceName = info.Name;
  p.Ephemeral = true;
  const auto r = client_->RegisterInstance(p);
  if (!r) {
    return r.error();
  }
  // Three outcomes: the client's error is passed on, an answer of false becomes an error here, and
  // an empty Error means success.
  return *r ? base::Error() : base::Error("failed to register service");
}

base::Error Registry::Deregister(const ServiceInfo& info) {
  const auto ep = ParseAddr(info.Addr);
  if (!ep) {
    return InvalidAddr(info.Addr);
  }
  // Address, cluster and service name are built as in Register, so that both calls name the same
  // instance.
  DeregisterInstanceParam p;
  p.Ip = ep->ip;
  p.Port = ep->port;
  p.Cluster = cluster_;
  p.ServiceName = info.Name;
  p.Ephemeral = true;
  const auto r = client_->DeregisterInstance(p);
  if (!r) {
    return r.error();
  }
  return *r ? base::Error() : base::Error("failed to deregister service");
}

std::vector<ServiceInfo> Registry::toServices(const std::string& name,
                                              const std::vector<Instance>& instances) {
  std::vector<ServiceInfo> out;
  for (const auto& in : instances) {
    if (!in.Valid || !in.Enable) {
      continue;
    }
    ServiceInfo s;
    s.Addr = fmt::format("{}:{}", in.Ip, in.Port);
    s.Key = name + "@" + s.Addr;
    s.Name = name;
    addrCache_.Add(s.Key, s);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ServiceInfo> Registry::GetServices(std::string_view name_view) {
  const std::string name(name_view);
  getServicesFunc fn;
  {
    std::lock_guard lock(nameMu_);
    if (const auto it = nameCache_.find(name); it != nameCache_.end()) {
      fn = it->second.fn;
    }
  }
  // Called after the lock is released: during a look-up it waits for the server's answer, and
  // holding the lock would stall requests for other names too.
  if (fn) {
    return fn();
  }
  return lookup(name);
}

std::vector<ServiceInfo> Registry::lookup(const std::string& name) {
  auto ph = std::make_shared<placeholder>();
  getServicesFunc existing;
  {
    std::lock_guard lock(nameMu_);
    // Another thread may have inserted the name since GetServices checked. The one whose insert
    // succeeds asks the server; the others wait on its entry. The function shares ownership of the
    // placeholder, so a waiter can outlive the entry.
    const auto [it, inserted] =
        nameCache_.try_emplace(name, nameEntry{[ph] { return ph->Wait(); }, ph});
    if (!inserted) {
      existing = it->second.fn;
    }
  }
  if (existing) {
    return existing();
  }

  SelectInstancesParam p;
  p.Clusters = {cluster_};
  p.ServiceName = name;
  p.HealthyOnly = true;
  auto r = client_->SelectInstances(p);
  // An empty instance list is a valid result: it is cached and subscribed to, so instances that
  // appear later arrive by push. For other errors the waiters get an empty list and nothing stays
  // cached.
  if (!r && !r.error().Is(ErrInstanceListEmpty)) {
    ph->Release({});
    {
      // The next call looks the service up again.
      std::lock_guard lock(nameMu_);
      // Only this look-up's own entry is removed; one that has replaced it meanwhile has a
      // different pending value and stays.
      if (const auto it = nameCache_.find(name);
          it != nameCache_.end() && it->second.pending == ph) {
        nameCache_.erase(it);
      }
    }
    const base::Error err(fmt::format("failed to select instance: {}", r.error().Text()));
    logger().Errorf("tessel.registry.nacos: failed to select instances, service: {}, error: {}",
                    name, err.Text());
    return {};
  }
  std::vector<ServiceInfo> result = r ? toServices(name, *r) : std::vector<ServiceInfo>{};
  ph->Release(result);
  {
    std::lock_guard lock(nameMu_);
    // Stored before subscribing: with the order reversed, this older list could overwrite a newer
    // one already pushed.
    nameCache_[name] = nameEntry{[result] { return result; }, nullptr};
  }
  subscribe(name);
  return result;
}

void Registry::subscribe(const std::string& name) {
  auto param = std::make_shared<SubscribeParam>();
  param->ServiceName = name;
  param->Clusters = {cluster_};
  // The registry keeps the parameter and the parameter keeps the callback, so a strong pointer
  // here would form a cycle and the destructor would never run. The registry must be owned by a
  // shared_ptr, or the weak pointer is empty and pushes are dropped.
  std::weak_ptr<Registry> weak = weak_from_this();
  param->SubscribeCallback = [weak, name](const std::vector<Instance>& instances,
                                          const base::Error&) {
    if (auto self = weak.lock()) {
      self->onPush(name, instances);
    }
  };
  {
    std::lock_guard lock(subMu_);
    subscribeParams_.push_back(param);
  }
  if (base::Error err = client_->Subscribe(param); err) {
    logger().Errorf("tessel.registry.nacos: failed to subscribe serivce {}: {}", name, err.Text());
  }
}

// Runs for each delivery of the subscription. The change callback comes before the cache is
// replaced, so GetServices called from it for this name still returns the old list.
void Registry::onPush(const std::string& name, const std::vector<Instance>& instances) {
  std::vector<ServiceInfo> fresh = toServices(name, instances);
  ChangeCallback cb;
  {
    std::lock_guard lock(changeMu_);
    cb = onChange_;
  }
  getServicesFunc old;
  {
    std::lock_guard lock(nameMu_);
    if (const auto it = nameCache_.find(name); it != nameCache_.end()) {
      old = it->second.fn;
    }
  }
  // Without an earlier entry there is nothing to compare with, so the list is stored silently. The
  // callback also runs when the difference is empty.
  if (cb && old) {
    cb(servicesDiffSet(old(), fresh));
  }
  std::lock_guard lock(nameMu_);
  // Must follow the comparison, since it moves the new list into the entry.
  nameCache_[name] = nameEntry{[fresh = std::move(fresh)] { return fresh; }, nullptr};
}

// Never returns nullopt: an address not in the cache gets an entry made from the name and address
// alone, without asking the server.
std::optional<ServiceInfo> Registry::GetService(std::string_view name, std::string_view addr) {
  const std::string key = fmt::format("{}@{}", name, addr);
  if (auto hit = addrCache_.Get(key)) {
    return hit;
  }
  ServiceInfo s{key, std::string(name), std::string(addr), std::nullopt};
  addrCache_.Add(key, s);
  return s;
}

void Registry::OnChange(ChangeCallback callback) {
  std::lock_guard lock(changeMu_);
  onChange_ = std::move(callback);
}

// Works on functions copied under the lock, so the visitor may call the registry. A name still
// being looked up makes it wait; a visitor returning false ends the whole walk.
void Registry::Range(const RangeVisitor& visitor) {
  std::vector<getServicesFunc> fns;
  {
    std::lock_guard lock(nameMu_);
    for (const auto& [name, entry] : nameCache_) {
      fns.push_back(entry.fn);
    }
  }
  for (const auto& fn : fns) {
    for (const auto& s : fn()) {
      if (!visitor(s)) {
        return;
      }
    }
  }
}

void Registry::Stop() {
  std::vector<std::shared_ptr<SubscribeParam>> params;
  {
    std::lock_guard lock(subMu_);
    // Taking the list leaves it empty, so a second Stop does not unsubscribe the same parameters
    // again. Unsubscribe gets the very objects given to Subscribe, and a failure is logged without
    // ending the loop.
    params.swap(subscribeParams_);
  }
  for (const auto& p : params) {
    if (base::Error err = client_->Unsubscribe(p); err) {
      logger().Errorf("tessel.registry.nacos: failed to unsubscribe serivce {}: {}", p->ServiceName,
                      err.Text());
    }
  }
}

std::expected<RegistryPtr, base::Error> NewRegistry(base::Runtime& rt, ClientConfig config,
                                                    std::vector<ServerConfig> servers) {
  auto client = HttpNamingClient::Create(rt, std::move(config), std::move(servers));
  if (!client) {
    return std::unexpected(client.error());
  }
  // Shared ownership is needed for the weak pointer taken in subscribe.
  return std::make_shared<Registry>(*client);
}

std::expected<RegistryPtr, base::Error> NewRegistryWithDefaultConfig(base::Runtime& rt,
                                                                     std::string namespaceId,
                                                                     std::string ip,
                                                                     std::uint64_t port) {
  ClientConfig cc;
  cc.TimeoutMs = kRequestTimeoutMs;
  cc.DeregisterTimeoutMs = kDeregisterTimeoutMs;
  cc.ListenInterval = 30000;
  cc.NamespaceId = std::move(namespaceId);
  cc.UpdateThreadNum = 20;
  cc.NotLoadCacheAtStart = true;
  cc.UpdateCacheWhenEmpty = true;
  ServerConfig sc;
  sc.IpAddr = std::move(ip);
  sc.Port = port;
  sc.ContextPath = "/nacos";
  return NewRegistry(rt, std::move(cc), {std::move(sc)});
}

std::expected<RegistryPtr, base::Error> NewRegistryWithDefaultConfig(std::string namespaceId,
                                                                     std::string ip,
                                                                     std::uint64_t port) {
  return NewRegistryWithDefaultConfig(base::Runtime::Get(), std::move(namespaceId), std::move(ip),
                                      port);
}

}  // namespace tessel::nacos
