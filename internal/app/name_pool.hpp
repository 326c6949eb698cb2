#pragma once

// The name pool: the names of every configured application, which of them are in use, and the
// watches on names just handed out. Thread-safe.
//
// Locks: `mu` (reader/writer) first, then at most one table's lock; the watch queue's own lock is
// taken last and never held while anything else is taken. Nothing blocks an I/O thread: the
// watch timer only moves expired watches onto the worker pool.

#include <boost/asio/steady_timer.hpp>
#include "base/asio.hpp"
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "db/db.hpp"
#include "pkg/mox/server_types.hpp"

namespace app {

// The argument and reply of GetName, PutName and Reload: an application and one of its names.
struct NameArg {
  std::string App;
  std::string Name;
};

// Call context of the pool's methods; they do not look at it.
struct CallContext {};

extern const base::Error ErrAppNameEmtpy;  // "app name empty"
extern const base::Error ErrNoName;        // "no name available"
// What the default row source answers when there is no database handle (no `maindb` section, or
// an empty host).
extern const base::Error ErrNoMainDB;

// Reads one application's rows: "SELECT ID, ServerName FROM <table> WHERE <cond>".
using NameSource = std::function<std::expected<db::Results, base::Error>(const std::string& table,
                                                                         const std::string& cond)>;

// One allocatable name. Shared by its table and the watches on it; a reload keeps the entry of an
// ID that is still in the database. Guarded by its table's lock.
struct ServerName : std::enable_shared_from_this<ServerName> {
  std::string Name;
  bool Used = false;

  std::uint32_t id = 0;
  std::uint32_t generation = 0;  // bumped each time GetName hands the name out
  bool in_free = false;
  ServerName* free_prev = nullptr;  // the table's queue of free entries, longest free first
  ServerName* free_next = nullptr;
  ServerName* name_next = nullptr;  // next entry of the same table with the same Name
};

// The names of one application. Made once per application and kept for the life of the pool; a
// reload replaces `data`.
class NameMap {
 public:
  explicit NameMap(std::string app) : app_(std::move(app)) {}
  NameMap(const NameMap&) = delete;
  NameMap& operator=(const NameMap&) = delete;

  const std::string& App() const { return app_; }

 private:
  friend class NamePool;

  // Free entries in the order they became free. Table lock.
  void PushFree(ServerName* e);
  ServerName* PopFree();
  void RemoveFree(ServerName* e);
  void MarkUsed(ServerName* e);
  void MarkFree(ServerName* e);

  const std::string app_;
  std::mutex mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<ServerName>> data;
  std::unordered_map<std::string_view, ServerName*> byName;  // keys point into the entries
  ServerName* free_head_ = nullptr;
  ServerName* free_tail_ = nullptr;
};

// One name's state as the tests and tools see it.
struct NameState {
  std::uint32_t ID = 0;
  std::string Name;
  bool Used = false;
};

// The pool. Every operation is thread-safe. Made through Create; Close before the last reference
// goes if watches may still be pending (the process-wide pool is never closed).
class NamePool : public std::enable_shared_from_this<NamePool> {
 public:
  struct Options {
    NameSource source;                 // empty: query MainDB
    base::Runtime* runtime = nullptr;  // empty: base::Runtime::Get()
  };

  static std::shared_ptr<NamePool> Create() { return Create(Options{}); }
  static std::shared_ptr<NamePool> Create(Options options);
  ~NamePool();
  NamePool(const NamePool&) = delete;
  NamePool& operator=(const NamePool&) = delete;

  // (Re)loads every application's names. With isReconnCenter used names become free.
  void InitNames(bool isReconnCenter = false);

  base::Error GetName(const CallContext& context, const NameArg& arg, NameArg& reply);
  base::Error PutName(const CallContext& context, const NameArg& arg, NameArg& reply);
  base::Error Reload(const CallContext& context, const NameArg& arg, NameArg& reply);

  // The center's reactions (CenterHandle forwards to them).
  base::Error OnJoin(const mox::CommonServer& server);
  base::Error OnLeave(const mox::MsgCommonServerLeavePlatform& server);

  // Every entry of an application's table, in no particular order; empty for an unknown one.
  std::vector<NameState> Names(const std::string& app);
  // Watches that have not ended yet (pending, or expired and not yet recycled).
  std::size_t WatchCount();
  // Waits until at most `n` watches are left; false when `limit` passed first.
  bool WaitWatches(std::size_t n, std::chrono::milliseconds limit);
  // Cancels the timer and drops pending watches; later GetName calls start no watch.
  void Close();

 private:
  using Clock = std::chrono::steady_clock;
  struct Watch;
  struct WatchList {
    std::int64_t timeout = 0;  // seconds; every watch of a list has the same
    Watch* head = nullptr;
    Watch* tail = nullptr;
  };
  // `assigning`: name -> the join signal (the watch) stored under it, chained through the
  // watches themselves.
  class Assigning {
   public:
    Watch* Find(std::string_view name) const;
    Watch* Find(std::string_view name, std::size_t hash) const;
    // Stores w under its name; a watch stored there before is no longer reachable by name.
    void Store(Watch* w);
    // Removes w if it is still the one stored under its name.
    void Remove(Watch* w);
    std::size_t Size() const { return size_; }

   private:
    std::size_t Bucket(std::size_t hash) const;
    std::vector<Watch*> buckets_;
    std::size_t size_ = 0;
  };
  explicit NamePool(Options options);

  std::expected<db::Results, base::Error> Query(const std::string& table, const std::string& cond);
  void Apply(const std::string& appName, db::Results rows, bool reconn, std::string& usedList,
             int& usedCount);
  base::Error recycleName(const std::string& appName, const std::string& serverName);
  // The application and table a server ID belongs to, for joins and leaves (mu held for
  // reading). Both empty when the ID is unknown; an error when its application has no table.
  struct ServerTable {
    const std::string* app = nullptr;
    NameMap* table = nullptr;
  };
  std::expected<ServerTable, base::Error> TableOfServer(std::uint32_t serverID);

  // Watches. StartWatch, OnTimer, FinishExpired and WatchEnded take watchMu_; Arm, ArmNext,
  // Unlink and PostJoin need it held.
  void StartWatch(NameMap* table, std::shared_ptr<ServerName> n);
  void Arm(Clock::time_point at);
  void ArmNext();
  void OnTimer(std::uint64_t seq);
  void Unlink(Watch* w);
  // A join for `name`: the watch it ends, if that watch was still pending (the caller logs and
  // drops it); an expired watch is only marked, and its recycle then treats it as joined.
  std::unique_ptr<Watch> PostJoin(std::string_view name);
  void FinishExpired(std::unique_ptr<Watch> w);
  void EndJoined(std::unique_ptr<Watch> w);
  void WatchEnded();

  Options options_;

  std::shared_mutex mu;
  std::unordered_map<std::string, std::unique_ptr<NameMap>> NameData;
  std::unordered_map<std::uint32_t, std::string> ServerIDAndAppMap;
  bool isLoaded = false;

  std::mutex watchMu_;
  std::condition_variable watchCv_;
  Assigning assigning;
  std::vector<WatchList> lists_;
  std::size_t watches_ = 0;
  bool closed_ = false;
  asio::steady_timer timer_;
  bool armed_ = false;
  Clock::time_point armedAt_{};
  std::uint64_t armSeq_ = 0;
};

// The process-wide pool, the one the functions below and the center handler use.
NamePool& Pool();

// (Re)loads every application's names from MainDB. With isReconnCenter, used names become free
// (the center link reconnected and will announce who is present).
void InitNames(bool isReconnCenter = false);

base::Error GetName(const CallContext& context, const NameArg& arg, NameArg& reply);
base::Error PutName(const CallContext& context, const NameArg& arg, NameArg& reply);
base::Error Reload(const CallContext& context, const NameArg& arg, NameArg& reply);

}  // namespace app
