#pragma once

// The call context handed to RPC methods, filters and connection handlers: an immutable value
// derived from the empty root by adding one key and value or a cancel operation. Copies are
// cheap (shared nodes). A context may be read from many threads; cancellation is atomic.

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tessel {

class Context {
 public:
  // The empty root.
  Context() = default;
  static Context Background() { return Context(); }

  // A context that also holds `value` under `key`. Keys are equal only when their types and
  // their values are equal (`K` needs ==).
  template <class K>
  Context WithValue(K key, std::any value) const {
    Context derived = *this;
    derived.values_ = std::make_shared<const ValueNode>(
        ValueNode{values_, std::any(std::move(key)), std::move(value)});
    return derived;
  }

  // The value of the newest derivation that set a key equal to `key`; nullptr when none did.
  template <class K>
  const std::any* Value(const K& key) const {
    for (const ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
      if (const K* k = std::any_cast<K>(&n->key); k != nullptr && *k == key) {
        return &n->value;
      }
    }
    return nullptr;
  }

  // The value under `key` when it holds a `V`; nullptr otherwise.
  template <class V, class K>
  const V* ValueAs(const K& key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<V>(v);
  }

  // Whether this context or one it was derived from has been cancelled; never waits.
  bool IsCancelled() const;

  // The same context: the same derivations, not merely equal values.
  friend bool operator==(const Context& a, const Context& b) {
    return a.values_ == b.values_ && a.cancel_ == b.cancel_;
  }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

  struct ValueNode {
    std::shared_ptr<const ValueNode> parent;
    std::any key;
    std::any value;
  };
  struct CancelNode {
    std::shared_ptr<CancelNode> parent;
    std::atomic<bool> cancelled{false};
  };

  std::shared_ptr<const ValueNode> values_;
  std::shared_ptr<CancelNode> cancel_;
};

using CancelFunc = std::function<void()>;

// A context derived from `parent` and the operation that cancels it (and every context derived
// from it). Cancelling again does nothing. The function is thread-safe.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// Context keys of the framework: a type of their own, so they never equal plain strings.
struct ContextKey {
  std::string name;
  friend bool operator==(const ContextKey&, const ContextKey&) = default;
};

// The key under which a context holds the call's meta data.
extern const ContextKey MetaDataContextKey;  // "tessel_meta_data"

// Ordered by key (so encodings are stable); looked up by string_view without a copy.
using MetaMap = std::map<std::string, std::string, std::less<>>;
// Meta data are shared, not copied: a context, a request header and its reply see one map.
// The map itself is not synchronised.
using MetaPtr = std::shared_ptr<MetaMap>;

// Stores the pair in the context's meta-data map in place and returns the same context; a
// context without a map gets a derived one holding a new map with the pair.
Context SetMeta(const Context& ctx, std::string key, std::string value);
// A context derived from `ctx` that holds `metaData` itself (not a copy).
Context SetMetaData(const Context& ctx, MetaPtr metaData);
// The context's meta-data map; nullptr when it has none.
MetaPtr GetMetaData(const Context& ctx);

}  // namespace tessel
