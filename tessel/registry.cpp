/*
 * Keeps an in-process table of service endpoints in two maps under one shared mutex: the lists by
 * service name and one entry per address. Changes go through `add`, `SetServices`, `DelServices`
 * and `Stop`, which update both maps together so that lookups by name and by address agree.
 * Lookups return copies, so a result stays valid after the lock is released. The change callback
 * is called from `add` and `DelServices` once the maps are updated.
 */
#include "tessel/registry.hpp"

#include <mutex>
#include <utility>

namespace tessel {

namespace {
// The names of the change types; other values print as their number.
const std::map<ServiceChangedType, std::string> kServiceChangedTypeNames = {
    {ServiceChangedType::JOIN, "JOIN"},
    {ServiceChangedType::LEAVE, "LEAVE"},
};
}  // namespace

// The cast gives std::to_string a number to work with, as a scoped enum does not convert by
// itself; a value of 7 prints as "7".
std::string ToString(ServiceChangedType type) {
  if (auto it = kServiceChangedTypeNames.find(type); it != kServiceChangedTypeNames.end()) {
    return it->second;
  }
  return std::to_string(static_cast<unsigned>(type));
}

ServiceChanged NewServiceChanged(ServiceChangedType type, std::string key,
                                 std::vector<ServiceInfo> value) {
  return ServiceChanged{type, ServiceInfoChanged{std::move(key), std::move(value)}};
}

DefaultRegistry::DefaultRegistry(const std::vector<ServiceInfo>& services) {
  // No lock is needed while the object is under construction, and `onChange_` is still empty, so
  // `add` finds no callback to run.
  for (const ServiceInfo& info : services) {
    add(info.Key, info.Name, info.Addr, info.Meta);
  }
}

base::Error DefaultRegistry::Deregister(const ServiceInfo&) { return {}; }

std::optional<ServiceInfo> DefaultRegistry::GetService(std::string_view, std::string_view addr) {
  std::shared_lock lock(mu_);
  if (auto it = servicesAddr_.find(std::string(addr)); it != servicesAddr_.end()) {
    return it->second;
  }
  return std::nullopt;
}

std::vector<ServiceInfo> DefaultRegistry::GetServices(std::string_view name) {
  std::shared_lock lock(mu_);
  if (auto it = services_.find(std::string(name)); it != services_.end()) {
    return it->second;
  }
  return {};
}

void DefaultRegistry::OnChange(ChangeCallback callback) {
  std::unique_lock lock(mu_);
  onChange_ = std::move(callback);
}

void DefaultRegistry::Range(const RangeVisitor& visitor) {
  std::shared_lock lock(mu_);
  for (const auto& [name, list] : services_) {
    for (const ServiceInfo& info : list) {
      // The shared lock is held during the whole walk, so a visitor that calls a writing method of
      // this registry would block on itself.
      if (!visitor(info)) {
        return;
      }
    }
  }
}

base::Error DefaultRegistry::Register(const ServiceInfo&) { return {}; }

void DefaultRegistry::Stop() {
  std::unique_lock lock(mu_);
  servicesAddr_.clear();
  services_.clear();
}

void DefaultRegistry::SetServices(ServiceMap services) {
  std::unique_lock lock(mu_);
  services_ = std::move(services);
  servicesAddr_.clear();
  for (const auto& [name, list] : services_) {
    for (const ServiceInfo& info : list) {
      // If an address occurs more than once, the entry visited last stays in the index.
      servicesAddr_[info.Addr] = info;
    }
  }
}

void DefaultRegistry::AddService(std::string name, std::string addr,
                                 std::optional<std::map<std::string, std::string>> meta) {
  std::unique_lock lock(mu_);
  add(std::string(), std::move(name), std::move(addr), std::move(meta));
}

void DefaultRegistry::DelServices(std::string_view name) {
  std::unique_lock lock(mu_);
  std::vector<ServiceInfo> removed;
  if (auto it = services_.find(std::string(name)); it != services_.end()) {
    // The list is moved out before the map node goes, because its addresses are needed to clean
    // the index and its entries for the notice.
    removed = std::move(it->second);
    services_.erase(it);
  }
  for (const ServiceInfo& info : removed) {
    servicesAddr_.erase(info.Addr);
  }
  if (onChange_) {
    onChange_(
        {NewServiceChanged(ServiceChangedType::LEAVE, std::string(name), std::move(removed))});
  }
}

// Called with the write lock held (or from the constructor).
void DefaultRegistry::add(std::string key, std::string name, std::string addr,
                          std::optional<std::map<std::string, std::string>> meta) {
  if (name.empty() || addr.empty()) {
    return;
  }
  if (key.empty()) {
    key = name + "@" + addr;
  }
  std::vector<ServiceInfo>& list = services_[name];
  // Nothing checks for duplicates: adding the same pair twice gives two list entries, while the
  // index keeps the later one.
  list.push_back(ServiceInfo{std::move(key), name, addr, std::move(meta)});
  servicesAddr_[addr] = list.back();
  if (onChange_) {
    onChange_({NewServiceChanged(ServiceChangedType::JOIN, name, {list.back()})});
  }
}

std::shared_ptr<DefaultRegistry> NewDefaultRegistry(const std::vector<ServiceInfo>& services) {
  return std::make_shared<DefaultRegistry>(services);
}

}  // namespace tessel
