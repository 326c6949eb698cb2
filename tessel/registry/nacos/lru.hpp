#pragma once

// A least-recently-used cache of fixed capacity. Thread-safe: one lock, never held while
// calling out.

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tessel::nacos {

template <class V>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The value under `key`, which becomes the most recently used.
  std::optional<V> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto it = index_.find(key);
    if (it == index_.end()) {
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Stores `value` under `key` as the most recently used; the least recently used entry goes
  // when the cache is full.
  void Add(const std::string& key, V value) {
    std::lock_guard lock(mu_);
    if (const auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  bool Contains(const std::string& key) {
    std::lock_guard lock(mu_);
    return index_.contains(key);
  }

  std::size_t Len() {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::list<std::pair<std::string, V>> order_;  // most recently used first
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

}  // namespace tessel::nacos
