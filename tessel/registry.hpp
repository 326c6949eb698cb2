#pragma once

// The registry contract: where an endpoint announces itself and where a client finds the
// endpoints of a service; and `DefaultRegistry`, the in-process registry of default options.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"

namespace tessel {

// One endpoint of a service.
struct ServiceInfo {
  std::string Key;   // the service name, "@", the address
  std::string Name;  // the service name
  std::string Addr;  // dotted IPv4 address, ":", decimal port
  std::optional<std::map<std::string, std::string>> Meta;

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

enum class ServiceChangedType : std::uint8_t {
  JOIN = 0,   // endpoints appeared
  LEAVE = 1,  // endpoints disappeared
};

// "JOIN", "LEAVE", or the decimal number of any other value.
std::string ToString(ServiceChangedType type);

struct ServiceInfoChanged {
  std::string Key;  // the service name
  std::vector<ServiceInfo> Value;
};

// One change notice.
struct ServiceChanged {
  ServiceChangedType Type;
  ServiceInfoChanged Changed;
};

ServiceChanged NewServiceChanged(ServiceChangedType type, std::string key,
                                 std::vector<ServiceInfo> value);

using ChangeCallback = std::function<void(const std::vector<ServiceChanged>&)>;
// Returns false to stop the walk.
using RangeVisitor = std::function<bool(const ServiceInfo&)>;

// The registry interface. Implementations are thread-safe.
class Registry {
 public:
  virtual ~Registry() = default;

  virtual base::Error Deregister(const ServiceInfo& info) = 0;
  virtual std::optional<ServiceInfo> GetService(std::string_view name, std::string_view addr) = 0;
  // Empty when the name has no endpoints.
  virtual std::vector<ServiceInfo> GetServices(std::string_view name) = 0;
  virtual void OnChange(ChangeCallback callback) = 0;
  virtual void Range(const RangeVisitor& visitor) = 0;
  virtual base::Error Register(const ServiceInfo& info) = 0;
  virtual void Stop() = 0;
};

// The in-memory registry: `Register` and `Deregister` do nothing, its table is filled by
// `AddService` and `SetServices`. Readers share the lock; writers take it alone, and change
// callbacks run while it is held, so a callback must not call the same registry.
class DefaultRegistry : public Registry {
 public:
  using ServiceMap = std::unordered_map<std::string, std::vector<ServiceInfo>>;

  DefaultRegistry() = default;
  // Each entry added with its own key, name, address and meta; nothing is notified.
  explicit DefaultRegistry(const std::vector<ServiceInfo>& services);

  base::Error Deregister(const ServiceInfo& info) override;
  // The entry for the address; the name is not looked at.
  std::optional<ServiceInfo> GetService(std::string_view name, std::string_view addr) override;
  std::vector<ServiceInfo> GetServices(std::string_view name) override;
  void OnChange(ChangeCallback callback) override;
  // Names in no defined order, each list in the order added.
  void Range(const RangeVisitor& visitor) override;
  base::Error Register(const ServiceInfo& info) override;
  // Removes every entry; nothing is notified and the callback stays.
  void Stop() override;

  // Takes `services` as the table and rebuilds the address index; nothing is notified.
  void SetServices(ServiceMap services);
  // Adds an entry keyed name@address and notifies JOIN; an empty name or address does nothing.
  void AddService(std::string name, std::string addr,
                  std::optional<std::map<std::string, std::string>> meta = std::nullopt);
  // Removes the name's entries and notifies LEAVE with them (also when there were none).
  void DelServices(std::string_view name);

 private:
  void add(std::string key, std::string name, std::string addr,
           std::optional<std::map<std::string, std::string>> meta);

  std::shared_mutex mu_;
  ChangeCallback onChange_;
  std::unordered_map<std::string, ServiceInfo> servicesAddr_;
  ServiceMap services_;
};

std::shared_ptr<DefaultRegistry> NewDefaultRegistry(const std::vector<ServiceInfo>& services = {});

}  // namespace tessel

template <>
struct fmt::formatter<tessel::ServiceChangedType> : fmt::formatter<std::string> {
  auto format(tessel::ServiceChangedType type, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(tessel::ToString(type), ctx);
  }
};
