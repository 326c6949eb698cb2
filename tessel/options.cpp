/*
 * Builds an options record by filling in defaults and then running each option's closure over it
 * in order. The `With` functions only capture a value; nothing changes until `NewOptions` applies
 * them. Options are shared and const, so one can serve many records.
 */
#include "tessel/options.hpp"

#include "tessel/plugins.hpp"

namespace tessel {

// An empty `f` is accepted here and throws `std::bad_function_call` only when applied.
OptionPtr newFuncOption(std::function<void(Options&)> f) {
  return std::make_shared<funcOption>(std::move(f));
}

OptionPtr WithRegistry(std::shared_ptr<Registry> registry) {
  // The closure copies its pointer on each apply, so records built with this option share one
  // registry.
  return newFuncOption([registry = std::move(registry)](Options& o) { o.SetRegistry(registry); });
}

OptionPtr WithMaxMessageLength(std::uint32_t n) {
  return newFuncOption([n](Options& o) { o.SetMaxMessageLength(n); });
}

OptionPtr WithFrameTimeout(std::chrono::milliseconds d) {
  return newFuncOption([d](Options& o) { o.SetFrameTimeout(d); });
}

OptionPtr WithIdleTimeout(std::chrono::milliseconds d) {
  return newFuncOption([d](Options& o) { o.SetIdleTimeout(d); });
}

OptionPtr WithFrameBudget(std::shared_ptr<FrameBudget> budget) {
  return newFuncOption([budget = std::move(budget)](Options& o) { o.SetFrameBudget(budget); });
}

Options newDefaultOptions(const Plugins& registries) {
  // Message length, time-outs and frame budget are not set below; they keep the initialisers in
  // `Options`.
  Options o;
  o.SetProtocolName(registries.firstProtocolName());
  o.SetCodecName(registries.firstCodecName());
  o.SetTransporterName(registries.firstTransporterName());
  o.SetRegistry(NewDefaultRegistry());
  o.SetBalancer(NewDefaultBalancer());
  o.SetHeartbeatInterval(60);
  o.SetMaxConcurrentRequests(1024);
  o.SetEnableMessagePool(false);
  return o;
}

Options newDefaultOptions() { return newDefaultOptions(plugins()); }

Options NewOptions(const Plugins& registries, const std::vector<OptionPtr>& options) {
  Options o = newDefaultOptions(registries);
  for (const OptionPtr& option : options) {
    // Null entries are skipped.
    if (option) {
      option->apply(o);
    }
  }
  return o;
}

Options NewOptions(const std::vector<OptionPtr>& options) { return NewOptions(plugins(), options); }

}  // namespace tessel
