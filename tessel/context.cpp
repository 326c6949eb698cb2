/*
 * Derives contexts by linking new nodes to the parent's, so cancellation is found by walking up
 * towards the root, while meta data is one shared map changed in place.
 */
#include "tessel/context.hpp"

namespace tessel {

bool Context::IsCancelled() const {
  for (const CancelNode* n = cancel_.get(); n != nullptr; n = n->parent.get()) {
    // Pairs with the release store in WithCancel: whoever sees the flag also sees the canceller's
    // earlier writes.
    if (n->cancelled.load(std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context derived = parent;
  auto node = std::make_shared<Context::CancelNode>();
  node->parent = parent.cancel_;
  derived.cancel_ = node;
  CancelFunc cancel = [node] { node->cancelled.store(true, std::memory_order_release); };
  return {std::move(derived), std::move(cancel)};
}

const ContextKey MetaDataContextKey{"tessel_meta_data"};

Context SetMeta(const Context& ctx, std::string key, std::string value) {
  if (MetaPtr meta = GetMetaData(ctx)) {
    (*meta)[std::move(key)] = std::move(value);
    return ctx;
  }
  auto meta = std::make_shared<MetaMap>();
  meta->emplace(std::move(key), std::move(value));
  return ctx.WithValue(MetaDataContextKey, std::move(meta));
}

Context SetMetaData(const Context& ctx, MetaPtr metaData) {
  return ctx.WithValue(MetaDataContextKey, std::move(metaData));
}

MetaPtr GetMetaData(const Context& ctx) {
  // A null MetaPtr stored under the key reads like none, so SetMeta then derives a context with a
  // new map.
  const MetaPtr* meta = ctx.ValueAs<MetaPtr>(MetaDataContextKey);
  return meta == nullptr ? nullptr : *meta;
}

}  // namespace tessel
