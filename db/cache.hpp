#pragma once

// `Cache`: the process-wide store of namespaces (name -> (key -> value)), made at start with the
// empty namespace "default". Thread-safe.

#include <any>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace db {

class CacheStore {
 public:
  CacheStore();
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  // Makes the namespace if it does not exist.
  void Set(std::string_view ns, std::string_view key, std::any value);
  // nullopt when the namespace or the key does not exist.
  std::optional<std::any> Get(std::string_view ns, std::string_view key) const;
  void Delete(std::string_view ns, std::string_view key);
  bool HasNamespace(std::string_view ns) const;
  // Number of keys in the namespace; 0 when it does not exist.
  std::size_t Size(std::string_view ns) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::any, std::less<>>, std::less<>> spaces_;
};

extern CacheStore Cache;

}  // namespace db
