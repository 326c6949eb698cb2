#pragma once

// The options record of a server, transport server or client, and the options that change it.
// A record is built by one thread and then only read.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessel/balancer.hpp"
#include "tessel/registry.hpp"

namespace tessel {

class Plugins;

class Options {
 public:
  const std::string& GetProtocolName() const { return protocolName_; }
  const std::string& GetCodecName() const { return codecName_; }
  const std::string& GetTransporterName() const { return transporterName_; }
  const std::shared_ptr<Registry>& GetRegistry() const { return registry_; }
  const std::shared_ptr<Balancer>& GetBalancer() const { return balancer_; }
  std::int64_t GetHeartbeatInterval() const { return heartbeatInterval_; }
  int GetMaxConcurrentRequests() const { return maxConcurrentRequests_; }
  // True selects the codec's pooling message pool.
  bool GetEnableMessagePool() const { return enableMessagePool_; }

  // For option functions.
  void SetProtocolName(std::string name) { protocolName_ = std::move(name); }
  void SetCodecName(std::string name) { codecName_ = std::move(name); }
  void SetTransporterName(std::string name) { transporterName_ = std::move(name); }
  void SetRegistry(std::shared_ptr<Registry> registry) { registry_ = std::move(registry); }
  void SetBalancer(std::shared_ptr<Balancer> balancer) { balancer_ = std::move(balancer); }
  void SetHeartbeatInterval(std::int64_t interval) { heartbeatInterval_ = interval; }
  void SetMaxConcurrentRequests(int n) { maxConcurrentRequests_ = n; }
  void SetEnableMessagePool(bool enable) { enableMessagePool_ = enable; }

 private:
  std::string protocolName_;
  std::string codecName_;
  std::string transporterName_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Balancer> balancer_;
  std::int64_t heartbeatInterval_ = 60;
  int maxConcurrentRequests_ = 1024;
  bool enableMessagePool_ = false;
};

// Changes an options record.
class Option {
 public:
  virtual ~Option() = default;
  virtual void apply(Options& options) const = 0;
};

class funcOption : public Option {
 public:
  explicit funcOption(std::function<void(Options&)> f) : f_(std::move(f)) {}
  void apply(Options& options) const override { f_(options); }

 private:
  std::function<void(Options&)> f_;
};

using OptionPtr = std::shared_ptr<const Option>;

OptionPtr newFuncOption(std::function<void(Options&)> f);
OptionPtr WithRegistry(std::shared_ptr<Registry> registry);

// The first registered plug-in of each kind, a new empty `DefaultRegistry`, the default
// balancer, heartbeat 60, 1024 concurrent requests, no message pool.
Options newDefaultOptions();
Options newDefaultOptions(const Plugins& plugins);

// The defaults with every option applied in order; a later option overrides an earlier one.
Options NewOptions(const std::vector<OptionPtr>& options = {});
Options NewOptions(const Plugins& plugins, const std::vector<OptionPtr>& options);

}  // namespace tessel
