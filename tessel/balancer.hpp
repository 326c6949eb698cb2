#pragma once

// Picks one endpoint of a service for a client call. `defaultBalancer` is the balancer of
// default options. Thread-safe.

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tessel/context.hpp"
#include "tessel/registry.hpp"

#include <expected>

namespace tessel {

class Balancer {
 public:
  virtual ~Balancer() = default;
  virtual std::expected<ServiceInfo, base::Error> Next(const Context& ctx,
                                                       const std::vector<ServiceInfo>& services,
                                                       std::string_view key) = 0;
};

// No entries: `ErrServiceListEmpty`; one: that entry; otherwise the entry at the current time
// in microseconds since the epoch modulo the count. The context and the key are not used.
class defaultBalancer : public Balancer {
 public:
  std::expected<ServiceInfo, base::Error> Next(const Context& ctx,
                                               const std::vector<ServiceInfo>& services,
                                               std::string_view key) override;
};

std::shared_ptr<Balancer> NewDefaultBalancer();

}  // namespace tessel
