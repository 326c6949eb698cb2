#include "internal/app/name_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include "base/asio.hpp"
#include <new>
#include <utility>

#include "internal/app/app.hpp"
#include "internal/config/config.hpp"
#include "xlog/xlog.hpp"

namespace app {

const base::Error ErrAppNameEmtpy("app name empty");
const base::Error ErrNoName("no name available");
const base::Error ErrNoMainDB("no database (the maindb section is absent or its host is empty)");

namespace {

// Recycle work is handed to the workers in chunks of this many expired watches.
constexpr std::size_t kRecycleChunk = 256;
// Longer timeouts are cut to this (a hundred years) so that deadlines cannot overflow.
constexpr std::int64_t kMaxTimeoutSeconds = 100LL * 365 * 24 * 3600;

base::Error AppNotExist(const std::string& app) {
  return base::Error(fmt::format("app not exist: {}", app));
}

}  // namespace

// A watch on a handed-out name: waits for the join of its server or for `recycle_timeout`.
// Pending watches sit in their list in deadline order; the one stored in `assigning` under the
// name is the name's join signal.
struct NamePool::Watch {
  enum State : std::uint8_t { kPending, kExpiring, kJoined };

  Watch* prev = nullptr;
  Watch* next = nullptr;
  Watch* hash_next = nullptr;
  std::size_t hash = 0;  // of n->Name
  std::shared_ptr<ServerName> n;
  NameMap* table = nullptr;  // the application of the request; tables live as long as the pool
  Clock::time_point deadline{};
  std::uint32_t generation = 0;  // the assignment this watch belongs to
  std::uint16_t list = 0;
  State state = kPending;
  bool in_assigning = false;
};

// ---- NameMap ----

void NameMap::PushFree(ServerName* e) {
  e->in_free = true;
  e->free_next = nullptr;
  e->free_prev = free_tail_;
  if (free_tail_ != nullptr) {
    free_tail_->free_next = e;
  } else {
    free_head_ = e;
  }
  free_tail_ = e;
}

ServerName* NameMap::PopFree() {
  ServerName* e = free_head_;
  if (e != nullptr) {
    RemoveFree(e);
  }
  return e;
}

void NameMap::RemoveFree(ServerName* e) {
  if (!e->in_free) {
    return;
  }
  (e->free_prev != nullptr ? e->free_prev->free_next : free_head_) = e->free_next;
  (e->free_next != nullptr ? e->free_next->free_prev : free_tail_) = e->free_prev;
  e->free_prev = e->free_next = nullptr;
  e->in_free = false;
}

void NameMap::MarkUsed(ServerName* e) {
  if (!e->Used) {
    e->Used = true;
    RemoveFree(e);
  }
}

void NameMap::MarkFree(ServerName* e) {
  if (e->Used) {
    e->Used = false;
    PushFree(e);
  }
}

// ---- assigning ----

std::size_t NamePool::Assigning::Bucket(std::size_t hash) const {
  return hash & (buckets_.size() - 1);
}

NamePool::Watch* NamePool::Assigning::Find(std::string_view name) const {
  return Find(name, std::hash<std::string_view>{}(name));
}

NamePool::Watch* NamePool::Assigning::Find(std::string_view name, std::size_t hash) const {
  if (buckets_.empty()) {
    return nullptr;
  }
  for (Watch* w = buckets_[Bucket(hash)]; w != nullptr; w = w->hash_next) {
    if (w->hash == hash && w->n->Name == name) {
      return w;
    }
  }
  return nullptr;
}

void NamePool::Assigning::Store(Watch* w) {
  w->hash = std::hash<std::string_view>{}(w->n->Name);
  if (Watch* old = Find(w->n->Name, w->hash); old != nullptr) {
    Remove(old);
  }
  if (size_ + 1 > buckets_.size()) {
    std::vector<Watch*> old(std::max<std::size_t>(16, buckets_.size() * 2), nullptr);
    old.swap(buckets_);
    for (Watch* head : old) {
      while (head != nullptr) {
        Watch* next = head->hash_next;
        Watch*& b = buckets_[Bucket(head->hash)];
        head->hash_next = b;
        b = head;
        head = next;
      }
    }
  }
  Watch*& b = buckets_[Bucket(w->hash)];
  w->hash_next = b;
  b = w;
  w->in_assigning = true;
  ++size_;
}

void NamePool::Assigning::Remove(Watch* w) {
  if (!w->in_assigning) {
    return;
  }
  for (Watch** p = &buckets_[Bucket(w->hash)]; *p != nullptr; p = &(*p)->hash_next) {
    if (*p == w) {
      *p = w->hash_next;
      break;
    }
  }
  w->hash_next = nullptr;
  w->in_assigning = false;
  --size_;
}

// ---- the pool ----

std::shared_ptr<NamePool> NamePool::Create(Options options) {
  return std::shared_ptr<NamePool>(new NamePool(std::move(options)));
}

NamePool::NamePool(Options options)
    : options_(std::move(options)),
      timer_((options_.runtime != nullptr ? *options_.runtime : base::Runtime::Get()).Io()) {
  if (options_.runtime == nullptr) {
    options_.runtime = &base::Runtime::Get();
  }
}

NamePool::~NamePool() {
  for (WatchList& l : lists_) {
    while (l.head != nullptr) {
      std::unique_ptr<Watch> w(l.head);
      Unlink(w.get());
    }
  }
}

std::expected<db::Results, base::Error> NamePool::Query(const std::string& table,
                                                        const std::string& cond) {
  if (options_.source) {
    return options_.source(table, cond);
  }
  db::DatabasePtr handle = MainDB;
  if (!handle) {
    return std::unexpected(ErrNoMainDB);
  }
  return db::Select("ID, ServerName").DB(handle).From(table).Where(cond).Query();
}

// The queries run before `mu` is taken, one application after the other, and stop at the first
// failure; their results are then applied under `mu` in the same order, so a failed query leaves
// the applications before it with new tables and the rest with their old ones.
void NamePool::InitNames(bool isReconnCenter) {
  const std::shared_ptr<const config::Config> cfg = config::Data();
  xlog::Infof("init names ({}) ...", isReconnCenter);
  if (cfg->Apps.empty()) {
    std::unique_lock lock(mu);
    xlog::Error("apps setting is empty");
    isLoaded = true;
    return;
  }

  std::vector<std::pair<std::string, db::Results>> loaded;
  base::Error failure;
  std::string failedApp;
  std::string failedPrefix;
  for (const auto& [appName, prefix] : cfg->Apps) {
    if (prefix.empty()) {
      xlog::Errorf("{} prefix is empty", appName);
      continue;
    }
    auto rows = Query(cfg->ServerTableName, "ServerName LIKE '" + db::Quote(prefix) + "%'");
    if (!rows) {
      if (rows.error().Is(ErrNoMainDB)) {
        xlog::Errorf("{} ({}) names not loaded: {}", appName, prefix, rows.error().Text());
        continue;
      }
      failure = rows.error();
      failedApp = appName;
      failedPrefix = prefix;
      break;
    }
    loaded.emplace_back(appName, std::move(*rows));
  }

  {
    std::unique_lock lock(mu);
    std::string usedList;
    int usedCount = 0;
    for (auto& [appName, rows] : loaded) {
      Apply(appName, std::move(rows), isReconnCenter, usedList, usedCount);
    }
    if (!failure && !usedList.empty()) {
      xlog::Infof("current used list (total: {}): {}", usedCount, usedList);
    }
    isLoaded = true;
  }
  if (failure) {
    xlog::Panicf("failed to query {} ({}) names: {}", failedApp, failedPrefix, failure.Text());
  }
}

// Caller holds `mu` for writing.
void NamePool::Apply(const std::string& appName, db::Results rows, bool reconn,
                     std::string& usedList, int& usedCount) {
  auto found = NameData.find(appName);
  NameMap* table = found != NameData.end() ? found->second.get() : nullptr;
  NameMap* old = isLoaded ? table : nullptr;

  std::unordered_map<std::uint32_t, std::shared_ptr<ServerName>> next;
  next.reserve(rows.size());
  std::vector<std::shared_ptr<ServerName>> rowOrder;  // keeps entries replaced by a later row alive
  rowOrder.reserve(rows.size());
  for (const db::OneRow& row : rows) {
    const auto id = static_cast<std::uint32_t>(static_cast<std::uint64_t>(row.GetInt("ID")));
    if (id == 0) {
      continue;
    }
    std::shared_ptr<ServerName> e;
    if (old != nullptr) {
      if (auto o = old->data.find(id); o != old->data.end()) {
        e = o->second;
      }
    }
    if (e) {
      if (!reconn && e->Used) {
        usedList += fmt::format("\n{} [{}] {}", appName, id, e->Name);
        ++usedCount;
      }
      if (reconn) {
        e->Used = false;
      }
    } else {
      e = std::make_shared<ServerName>();
      e->Name = row.Get("ServerName");
      e->id = id;
    }
    rowOrder.push_back(e);
    next.insert_or_assign(id, std::move(e));
    ServerIDAndAppMap[id] = appName;
  }

  if (table == nullptr) {
    table = NameData.emplace(appName, std::make_unique<NameMap>(appName)).first->second.get();
  }
  std::lock_guard tableLock(table->mu);
  auto current = [&next](ServerName* e) {
    auto it = next.find(e->id);
    return it != next.end() && it->second.get() == e;
  };
  // The free queue keeps its order for the entries that stay free; entries freed by this load
  // and new ones follow in row order.
  std::vector<ServerName*> wasFree;
  while (ServerName* e = table->PopFree()) {
    wasFree.push_back(e);
  }
  for (ServerName* e : wasFree) {
    if (old != nullptr && current(e) && !e->Used) {
      table->PushFree(e);
    }
  }
  for (const auto& e : rowOrder) {
    if (!e->Used && !e->in_free && current(e.get())) {
      table->PushFree(e.get());
    }
  }
  table->byName.clear();
  table->byName.reserve(next.size());
  for (auto& [id, e] : next) {
    e->name_next = nullptr;
    auto [slot, inserted] = table->byName.try_emplace(e->Name, e.get());
    if (!inserted) {
      e->name_next = slot->second;
      slot->second = e.get();
    }
  }
  table->data = std::move(next);
  xlog::Infof("app: {} has {} names", appName, table->data.size());
}

base::Error NamePool::GetName(const CallContext&, const NameArg& arg, NameArg& reply) {
  if (arg.App.empty()) {
    return ErrAppNameEmtpy;
  }
  std::shared_lock lock(mu);
  auto found = NameData.find(arg.App);
  if (found == NameData.end()) {
    return AppNotExist(arg.App);
  }
  NameMap& table = *found->second;
  std::lock_guard tableLock(table.mu);
  const std::string app = arg.App;
  reply.App = app;
  ServerName* e = table.PopFree();
  if (e == nullptr) {
    return ErrNoName;
  }
  e->Used = true;
  ++e->generation;
  reply.Name = e->Name;
  StartWatch(&table, e->shared_from_this());
  xlog::Infof("{} get name: {}", app, e->Name);
  return {};
}

// Caller holds `mu` for reading.
base::Error NamePool::recycleName(const std::string& appName, const std::string& serverName) {
  auto found = NameData.find(appName);
  if (found == NameData.end()) {
    return AppNotExist(appName);
  }
  NameMap& table = *found->second;
  std::lock_guard tableLock(table.mu);
  if (auto it = table.byName.find(serverName); it != table.byName.end()) {
    for (ServerName* e = it->second; e != nullptr; e = e->name_next) {
      if (e->Used) {
        table.MarkFree(e);
        break;
      }
    }
  }
  return {};
}

base::Error NamePool::PutName(const CallContext&, const NameArg& arg, NameArg&) {
  if (arg.App.empty() || arg.Name.empty()) {
    return base::Error("param invalid");
  }
  std::shared_lock lock(mu);
  if (base::Error err = recycleName(arg.App, arg.Name)) {
    return err;
  }
  xlog::Infof("{} put name: {}", arg.App, arg.Name);
  return {};
}

base::Error NamePool::Reload(const CallContext&, const NameArg&, NameArg&) {
  InitNames();
  return {};
}

std::expected<NamePool::ServerTable, base::Error> NamePool::TableOfServer(std::uint32_t serverID) {
  auto appOf = ServerIDAndAppMap.find(serverID);
  if (appOf == ServerIDAndAppMap.end()) {
    return ServerTable{};
  }
  auto found = NameData.find(appOf->second);
  if (found == NameData.end()) {
    return std::unexpected(
        base::Error(fmt::format("map exception {} {}", serverID, appOf->second)));
  }
  return ServerTable{&appOf->second, found->second.get()};
}

base::Error NamePool::OnJoin(const mox::CommonServer& server) {
  if (server.ServerType != mox::ServerTypeLogin && server.ServerType != mox::ServerTypeWeb) {
    return {};
  }
  xlog::Debugf("typeid: {}, serverid: {}, serverip: {}, serverport: {} join", server.ServerType,
               server.ServerID, server.ServerIP, server.ServerPort);
  std::shared_lock lock(mu);
  auto found = TableOfServer(server.ServerID);
  if (!found || found->table == nullptr) {
    return found ? base::Error() : found.error();
  }
  NameMap& table = *found->table;
  std::lock_guard tableLock(table.mu);
  auto entry = table.data.find(server.ServerID);
  if (entry == table.data.end()) {
    return {};
  }
  ServerName* e = entry->second.get();
  if (!e->Used) {
    table.MarkUsed(e);
    xlog::Infof("{} server [{}]{} join", *found->app, server.ServerID, e->Name);
  }
  std::unique_ptr<Watch> ended;
  {
    std::lock_guard watchLock(watchMu_);
    ended = PostJoin(e->Name);
  }
  if (ended) {
    EndJoined(std::move(ended));
  }
  return {};
}

base::Error NamePool::OnLeave(const mox::MsgCommonServerLeavePlatform& server) {
  std::shared_lock lock(mu);
  auto found = TableOfServer(server.ServerID);
  if (!found || found->table == nullptr) {
    return found ? base::Error() : found.error();
  }
  NameMap& table = *found->table;
  std::lock_guard tableLock(table.mu);
  auto entry = table.data.find(server.ServerID);
  if (entry != table.data.end() && entry->second->Used) {
    table.MarkFree(entry->second.get());
    xlog::Infof("{} server [{}]{} leave", *found->app, server.ServerID, entry->second->Name);
  }
  return {};
}

std::vector<NameState> NamePool::Names(const std::string& app) {
  std::vector<NameState> out;
  std::shared_lock lock(mu);
  auto found = NameData.find(app);
  if (found == NameData.end()) {
    return out;
  }
  NameMap& table = *found->second;
  std::lock_guard tableLock(table.mu);
  out.reserve(table.data.size());
  for (const auto& [id, e] : table.data) {
    out.push_back(NameState{id, e->Name, e->Used});
  }
  return out;
}

// ---- watches ----

void NamePool::StartWatch(NameMap* table, std::shared_ptr<ServerName> n) {
  const std::int64_t timeout = std::min(config::Data()->RecycleTimeout, kMaxTimeoutSeconds);
  auto w = std::make_unique<Watch>();
  w->generation = n->generation;
  w->n = std::move(n);
  w->table = table;

  std::lock_guard watchLock(watchMu_);
  if (closed_) {
    return;
  }
  auto list = std::find_if(lists_.begin(), lists_.end(),
                           [timeout](const WatchList& l) { return l.timeout == timeout; });
  if (list == lists_.end()) {
    list = lists_.insert(lists_.end(), WatchList{timeout});
  }
  const Clock::time_point now = Clock::now();
  w->deadline = timeout > 0 ? now + std::chrono::seconds(timeout) : now;
  w->list = static_cast<std::uint16_t>(list - lists_.begin());
  w->prev = list->tail;
  (list->tail != nullptr ? list->tail->next : list->head) = w.get();
  list->tail = w.get();
  assigning.Store(w.get());
  ++watches_;
  if (!armed_ || w->deadline < armedAt_) {
    Arm(w->deadline);
  }
  w.release();  // owned by its list until it ends
}

// watchMu_ held.
void NamePool::Arm(Clock::time_point at) {
  armed_ = true;
  armedAt_ = at;
  const std::uint64_t seq = ++armSeq_;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), seq](const std::error_code& ec) {
    if (!ec) {
      self->OnTimer(seq);
    }
  });
}

// watchMu_ held.
void NamePool::ArmNext() {
  bool any = false;
  Clock::time_point at{};
  for (const WatchList& l : lists_) {
    if (l.head != nullptr && (!any || l.head->deadline < at)) {
      at = l.head->deadline;
      any = true;
    }
  }
  if (any) {
    Arm(at);
  }
}

// watchMu_ held.
void NamePool::Unlink(Watch* w) {
  WatchList& l = lists_[w->list];
  (w->prev != nullptr ? w->prev->next : l.head) = w->next;
  (w->next != nullptr ? w->next->prev : l.tail) = w->prev;
  w->prev = w->next = nullptr;
}

// Runs on an I/O thread: moves the expired watches to the workers and never takes `mu`.
void NamePool::OnTimer(std::uint64_t seq) {
  std::vector<Watch*> expired;
  {
    std::lock_guard watchLock(watchMu_);
    if (closed_ || seq != armSeq_) {
      return;
    }
    armed_ = false;
    const Clock::time_point now = Clock::now();
    for (WatchList& l : lists_) {
      while (l.head != nullptr && l.head->deadline <= now) {
        Watch* w = l.head;
        Unlink(w);
        w->state = Watch::kExpiring;
        expired.push_back(w);
      }
    }
    ArmNext();
  }
  for (std::size_t i = 0; i < expired.size(); i += kRecycleChunk) {
    std::vector<Watch*> chunk(
        expired.begin() + static_cast<std::ptrdiff_t>(i),
        expired.begin() + static_cast<std::ptrdiff_t>(std::min(i + kRecycleChunk, expired.size())));
    options_.runtime->Work([self = shared_from_this(), chunk = std::move(chunk)] {
      for (Watch* w : chunk) {
        self->FinishExpired(std::unique_ptr<Watch>(w));
      }
    });
  }
}

// watchMu_ held.
std::unique_ptr<NamePool::Watch> NamePool::PostJoin(std::string_view name) {
  Watch* w = assigning.Find(name);
  if (w == nullptr) {
    return nullptr;
  }
  assigning.Remove(w);
  const bool pending = w->state == Watch::kPending;
  w->state = Watch::kJoined;
  if (!pending) {
    return nullptr;  // its recycle, already on its way, sees the join
  }
  Unlink(w);
  return std::unique_ptr<Watch>(w);
}

void NamePool::EndJoined(std::unique_ptr<Watch> w) {
  xlog::Infof("{} name: [{}] {} successfully connected", w->table->App(), w->n->id, w->n->Name);
  w.reset();
  WatchEnded();
}

// A watch whose time ran out: it frees its name only while its own assignment is still the
// current one, and removes only its own signal from `assigning`.
void NamePool::FinishExpired(std::unique_ptr<Watch> w) {
  const std::string& app = w->table->App();
  bool joined = false;
  bool missing = false;
  {
    std::shared_lock lock(mu);
    auto found = NameData.find(app);
    if (found == NameData.end()) {
      missing = true;
      std::lock_guard watchLock(watchMu_);
      joined = w->state == Watch::kJoined;
      assigning.Remove(w.get());
    } else {
      NameMap& table = *found->second;
      std::lock_guard tableLock(table.mu);
      {
        std::lock_guard watchLock(watchMu_);
        joined = w->state == Watch::kJoined;
        assigning.Remove(w.get());
      }
      ServerName* e = w->n.get();
      auto entry = table.data.find(e->id);
      if (!joined && entry != table.data.end() && entry->second.get() == e &&
          e->generation == w->generation) {
        table.MarkFree(e);
      }
    }
  }
  if (joined) {
    EndJoined(std::move(w));
    return;
  }
  if (missing) {
    xlog::Errorf("failed to recycle {} name [{}] {}: {}", app, w->n->id, w->n->Name,
                 AppNotExist(app).Text());
  } else {
    xlog::Infof("recycle {} name: [{}] {}", app, w->n->id, w->n->Name);
  }
  w.reset();
  WatchEnded();
}

void NamePool::WatchEnded() {
  std::lock_guard watchLock(watchMu_);
  --watches_;
  watchCv_.notify_all();
}

std::size_t NamePool::WatchCount() {
  std::lock_guard watchLock(watchMu_);
  return watches_;
}

bool NamePool::WaitWatches(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock watchLock(watchMu_);
  return watchCv_.wait_for(watchLock, limit, [&] { return watches_ <= n; });
}

void NamePool::Close() {
  std::lock_guard watchLock(watchMu_);
  closed_ = true;
  timer_.cancel();
  for (WatchList& l : lists_) {
    while (l.head != nullptr) {
      std::unique_ptr<Watch> w(l.head);
      Unlink(w.get());
      assigning.Remove(w.get());
      --watches_;
    }
  }
  watchCv_.notify_all();
}

// ---- the process-wide pool ----

NamePool& Pool() {
  // Never destroyed: watch timers and recycle jobs may outlive static destruction. The handle
  // lives in static storage, so leak checkers still see the pool as reachable.
  alignas(
      std::shared_ptr<NamePool>) static unsigned char storage[sizeof(std::shared_ptr<NamePool>)];
  static std::shared_ptr<NamePool>* const pool =
      new (storage) std::shared_ptr<NamePool>(NamePool::Create());
  return **pool;
}

void InitNames(bool isReconnCenter) { Pool().InitNames(isReconnCenter); }

base::Error GetName(const CallContext& context, const NameArg& arg, NameArg& reply) {
  return Pool().GetName(context, arg, reply);
}

base::Error PutName(const CallContext& context, const NameArg& arg, NameArg& reply) {
  return Pool().PutName(context, arg, reply);
}

base::Error Reload(const CallContext& context, const NameArg& arg, NameArg& reply) {
  return Pool().Reload(context, arg, reply);
}

}  // namespace app
