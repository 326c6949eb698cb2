#pragma once

// The options record of a server, transport server or client, and the options that change it.
// A record is built by one thread and then only read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessel/balancer.hpp"
#include "tessel/frame_budget.hpp"
#include "tessel/registry.hpp"

namespace tessel {

class Plugins;

class Options {
 public:
  // The largest frame a server reads unless told otherwise.
  static constexpr std::uint32_t kDefaultMaxMessageLength = 64u << 20;
  static constexpr std::chrono::milliseconds kDefaultFrameTimeout{30000};

  const std::string& GetProtocolName() const { return protocolName_; }
  const std::string& GetCodecName() const { return codecName_; }
  const std::string& GetTransporterName() const { return transporterName_; }
  const std::shared_ptr<Registry>& GetRegistry() const { return registry_; }
  const std::shared_ptr<Balancer>& GetBalancer() const { return balancer_; }
  std::int64_t GetHeartbeatInterval() const { return heartbeatInterval_; }
  int GetMaxConcurrentRequests() const { return maxConcurrentRequests_; }
  // True selects the codec's pooling message pool.
  bool GetEnableMessagePool() const { return enableMessagePool_; }
  // Server connections: the largest frame accepted (a longer one closes its connection with
  // "message length invalid"), the time a frame that has begun has to arrive whole, the time a
  // connection may stay without traffic (zero: for ever; a frame timeout of zero too), and the
  // budget of bytes held for incomplete frames (null: none).
  std::uint32_t GetMaxMessageLength() const { return maxMessageLength_; }
  std::chrono::milliseconds GetFrameTimeout() const { return frameTimeout_; }
  std::chrono::milliseconds GetIdleTimeout() const { return idleTimeout_; }
  const std::shared_ptr<FrameBudget>& GetFrameBudget() const { return frameBudget_; }

  // For option functions.
  void SetProtocolName(std::string name) { protocolName_ = std::move(name); }
  void SetCodecName(std::string name) { codecName_ = std::move(name); }
  void SetTransporterName(std::string name) { transporterName_ = std::move(name); }
  void SetRegistry(std::shared_ptr<Registry> registry) { registry_ = std::move(registry); }
  void SetBalancer(std::shared_ptr<Balancer> balancer) { balancer_ = std::move(balancer); }
  void SetHeartbeatInterval(std::int64_t interval) { heartbeatInterval_ = interval; }
  void SetMaxConcurrentRequests(int n) { maxConcurrentRequests_ = n; }
  void SetEnableMessagePool(bool enable) { enableMessagePool_ = enable; }
  void SetMaxMessageLength(std::uint32_t n) { maxMessageLength_ = n; }
  void SetFrameTimeout(std::chrono::milliseconds d) { frameTimeout_ = d; }
  void SetIdleTimeout(std::chrono::milliseconds d) { idleTimeout_ = d; }
  void SetFrameBudget(std::shared_ptr<FrameBudget> b) { frameBudget_ = std::move(b); }

 private:
  std::string protocolName_;
  std::string codecName_;
  std::string transporterName_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Balancer> balancer_;
  std::int64_t heartbeatInterval_ = 60;
  int maxConcurrentRequests_ = 1024;
  bool enableMessagePool_ = false;
  std::uint32_t maxMessageLength_ = kDefaultMaxMessageLength;
  std::chrono::milliseconds frameTimeout_ = kDefaultFrameTimeout;
  std::chrono::milliseconds idleTimeout_{0};
  std::shared_ptr<FrameBudget> frameBudget_ = FrameBudget::Process();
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
OptionPtr WithMaxMessageLength(std::uint32_t n);
OptionPtr WithFrameTimeout(std::chrono::milliseconds d);
OptionPtr WithIdleTimeout(std::chrono::milliseconds d);
OptionPtr WithFrameBudget(std::shared_ptr<FrameBudget> budget);

// The first registered plug-in of each kind, a new empty `DefaultRegistry`, the default
// balancer, heartbeat 60, 1024 concurrent requests, no message pool; frames up to 64 MiB that
// arrive within 30 s, no idle time-out, the process's budget of 256 MiB.
Options newDefaultOptions();
Options newDefaultOptions(const Plugins& plugins);

// The defaults with every option applied in order; a later option overrides an earlier one.
Options NewOptions(const std::vector<OptionPtr>& options = {});
Options NewOptions(const Plugins& plugins, const std::vector<OptionPtr>& options);

}  // namespace tessel
