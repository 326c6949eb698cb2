#pragma once

// The name pool: the names of every configured application, which of them are in use, and the
// watches on names just handed out. Thread-safe.
//
// Locks: `mu` (reader/writer) first, then at most one table's lock, then the watch queue's. A
// reload queries the database and builds its new tables without `mu`; it holds `mu` for writing
// only to swap them in, replaying what happened meanwhile: every GetName, PutName, recycle, join
// and leave that arrives while a reload runs takes effect on the tables it produces. Reloads run
// one at a time, in the order they were called. Nothing here blocks a loop for long: GetName,
// PutName, joins and leaves take `mu` for reading and one table's lock for a few steps.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/strand.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "db/db.hpp"
#include "internal/app/name_table.hpp"
#include "internal/app/watch_queue.hpp"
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
// What a load answers for an application when the pool has neither a database nor a row source
// (no `maindb` section, or an empty host).
extern const base::Error ErrNoMainDB;

// Reads one application's rows: "SELECT ID, ServerName FROM <table> WHERE <cond>".
using NameSource = std::function<std::expected<db::Results, base::Error>(const std::string& table,
                                                                         const std::string& cond)>;

// One name's state as the tests and tools see it.
struct NameState {
  std::uint32_t ID = 0;
  std::string Name;
  bool Used = false;
};

class NamePool : public std::enable_shared_from_this<NamePool> {
 public:
  struct Options {
    base::Runtime* runtime = nullptr;  // the watch timer's loop and the recycle workers; must
                                       // outlive the pool. nullptr: base::Runtime::Get()
    // How long a handed-out name waits for its server to join; <= 0 expires at once.
    std::chrono::milliseconds recycle_timeout = std::chrono::seconds(15);
    std::map<std::string, std::string> apps;  // application name -> name prefix
    std::string table;                        // the server table
    db::DatabasePtr database;
    NameSource source;  // when set, rows come from here instead of `database`
  };

  // What the last reload measured.
  struct LoadFigures {
    std::chrono::nanoseconds exclusive{0};  // how long it held `mu` for writing
    std::size_t table_bytes = 0;            // memory held by the tables
  };

  static std::shared_ptr<NamePool> Create(Options options);
  ~NamePool();  // Close
  NamePool(const NamePool&) = delete;
  NamePool& operator=(const NamePool&) = delete;

  // (Re)loads every application's names. With isReconnCenter used names become free (the center
  // link reconnected and will announce who is present). A failed query ends the load with
  // "failed to query %s (%s) names: %s": the applications before it have their new tables, it
  // and those after it keep their old ones. The caller decides what the failure means.
  [[nodiscard]] base::Error InitNames(bool isReconnCenter = false);
  // Runs `job` on the blocking lane after every job queued here before it has ended, one at a
  // time: the reloads of RPC "Reload" and of "/reload" wait here as queued jobs, holding no
  // thread until their turn.
  void QueueReload(std::move_only_function<void()> job);

  base::Error GetName(const CallContext& context, const NameArg& arg, NameArg& reply);
  base::Error PutName(const CallContext& context, const NameArg& arg, NameArg& reply);
  // InitNames(); a failure is logged at error and answered, and the old tables stay.
  base::Error Reload(const CallContext& context, const NameArg& arg, NameArg& reply);

  // The center's reactions (CenterHandle forwards to them).
  base::Error OnJoin(const mox::CommonServer& server);
  base::Error OnLeave(const mox::MsgCommonServerLeavePlatform& server);

  // Every entry of an application's table, in table order; empty for an unknown one.
  std::vector<NameState> Names(const std::string& app);
  // Watches that have not ended yet (pending, or expired and not yet recycled).
  std::size_t WatchCount();
  // Watches whose time has not run out yet.
  std::size_t PendingWatches();
  // Waits until at most `n` watches are left; false when `limit` passed first.
  bool WaitWatches(std::size_t n, std::chrono::milliseconds limit);
  LoadFigures LastLoad();
  // Cancels the watch timer and drops pending watches; later GetName calls start none.
  // Idempotent; waits for nothing.
  void Close();

 private:
  struct Table;
  struct Built;
  struct Event {
    bool join = false;
    mox::CommonServer server;
  };
  struct RowCounts {
    std::size_t skipped = 0;
    std::size_t overwritten = 0;
    std::size_t collided = 0;
    std::size_t empty = 0;
    std::size_t repeated = 0;  // rows whose name an earlier row of another ID has
    std::string repeatedRows;  // the first kRepeatedShown of them
  };

  explicit NamePool(Options options);

  std::expected<db::Results, base::Error> Query(const std::string& cond);
  // Builds an application's next table outside `mu`; the state of the entries it keeps is
  // copied from `old` under its lock, in short steps.
  void Build(Table& t, bool fresh, bool keep, const db::Results& rows, bool reconn,
             RowCounts& counts, std::string& usedList, int& usedCount);
  // Counts the entries of a built table whose name an earlier entry of another ID has: each is
  // handed out on its own, so the name can go to two callers at once.
  static void CountRepeated(const NameTable& table, RowCounts& counts);
  // Under `mu` held for writing.
  void Apply(Built& b);
  // Under `mu` (either way): the joins and leaves proper. `record`: a reload is running and an
  // event that finds no entry is kept for the tables it produces.
  base::Error Join(const mox::CommonServer& server, bool record);
  base::Error Leave(const mox::CommonServer& server, bool record);
  void Defer(bool join, const mox::CommonServer& server, bool record);
  void Touch(Table& t, std::uint32_t i);  // table lock held
  base::Error recycleName(const std::string& appName, const std::string& serverName);
  void FinishExpired(const std::vector<std::uint32_t>& tickets);

  const Options options_;
  std::shared_ptr<WatchQueue> watches_;

  // Queued reloads, one at a time over the blocking lane.
  asio::strand<base::Runtime::LaneExecutor> reloads_;
  // Reloads in call order.
  std::mutex reloadMu_;
  std::condition_variable reloadTurn_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;

  std::shared_mutex mu;
  std::vector<std::unique_ptr<Table>> tables_;              // never shrinks; index = table number
  std::unordered_map<std::string, std::uint32_t> NameData;  // application -> table number
  ServerApps ServerIDAndAppMap;
  bool isLoaded = false;
  bool reloading_ = false;
  LoadFigures figures_;

  // Only the reload that runs touches these.
  ServerApps nextApps_;
  BigVector<std::int64_t> rawIds_;

  std::mutex eventsMu_;
  std::vector<Event> events_;  // joins and leaves that found no entry while a reload ran

  std::atomic<std::uint32_t> generation_{0};  // of the last hand-out
};

// The pool the rest of the service reaches: the center handler, the HTTP "/reload" and the free
// functions below. The owner installs the pool it made; Pool() without one installs a pool made
// from the published configuration and MainDB (the start-up path of Init). Thread-safe.
void InstallPool(std::shared_ptr<NamePool> pool);
std::shared_ptr<NamePool> InstalledPool();  // null when none is installed
NamePool& Pool();

// The pool's options from the published configuration, MainDB and the process's runtime.
NamePool::Options PoolOptionsFromConfig();

// The installed pool's operations. InitNames here is the load whose failure ends the process
// (a panic-level record with the pool's error): the center-close path and the HTTP "/reload",
// whose handler drops the request on it.
void InitNames(bool isReconnCenter = false);
base::Error GetName(const CallContext& context, const NameArg& arg, NameArg& reply);
base::Error PutName(const CallContext& context, const NameArg& arg, NameArg& reply);
base::Error Reload(const CallContext& context, const NameArg& arg, NameArg& reply);

}  // namespace app
