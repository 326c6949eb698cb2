// The module's state, made at start: the identifier quote, the default handle, the cache and
// the statement queue with its worker.
#include "db/db.hpp"

namespace db {

const char WrapSymbol = '`';
DatabasePtr Obj;

// The "default" namespace exists from the start, so HasNamespace("default") is true before the
// first Set.
CacheStore::CacheStore() { spaces_["default"]; }

void CacheStore::Set(std::string_view ns, std::string_view key, std::any value) {
  std::lock_guard lk(mu_);
  auto it = spaces_.find(ns);
  // The first Set in a namespace creates it. Looking it up beforehand means the key string is
  // built only for a new one.
  if (it == spaces_.end()) it = spaces_.emplace(std::string(ns), decltype(it->second)()).first;
  it->second.insert_or_assign(std::string(key), std::move(value));
}

std::optional<std::any> CacheStore::Get(std::string_view ns, std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = spaces_.find(ns);
  if (it == spaces_.end()) return std::nullopt;
  auto kit = it->second.find(key);
  if (kit == it->second.end()) return std::nullopt;
  // The copy is made while the lock is held, so a later Set or Delete can't replace what the
  // caller got.
  return kit->second;
}

void CacheStore::Delete(std::string_view ns, std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = spaces_.find(ns);
  if (it == spaces_.end()) return;
  auto kit = it->second.find(key);
  // Erasing the last key leaves an empty namespace: HasNamespace stays true while Size gives 0.
  if (kit != it->second.end()) it->second.erase(kit);
}

bool CacheStore::HasNamespace(std::string_view ns) const {
  std::lock_guard lk(mu_);
  return spaces_.find(ns) != spaces_.end();
}

std::size_t CacheStore::Size(std::string_view ns) const {
  std::lock_guard lk(mu_);
  auto it = spaces_.find(ns);
  return it == spaces_.end() ? 0 : it->second.size();
}

CacheStore Cache;

namespace {
// Defined after Obj and Cache, so it is destroyed before them at exit.
StatementQueue queue;
}  // namespace

StatementQueue& Queue() { return queue; }

}  // namespace db
