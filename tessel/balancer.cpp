/*
 * Spreads calls over a service's endpoints by the clock, with no state kept between calls.
 */
#include "tessel/balancer.hpp"

#include <chrono>

#include "tessel/errors.hpp"

namespace tessel {

std::expected<ServiceInfo, base::Error> defaultBalancer::Next(
    const Context&, const std::vector<ServiceInfo>& services, std::string_view) {
  if (services.empty()) {
    return std::unexpected(ErrServiceListEmpty);
  }
  if (services.size() == 1) {
    return services.front();
  }
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // With three services, a clock reading of 1000001 microseconds gives index 2, the last entry;
  // the result is below the count.
  return services[static_cast<std::size_t>(micros) % services.size()];
}

std::shared_ptr<Balancer> NewDefaultBalancer() { return std::make_shared<defaultBalancer>(); }

}  // namespace tessel
