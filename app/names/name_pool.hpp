#pragma once

// The name pool: the names of every configured application, which of them are in use, and the
// watches on names just handed out. A plain object: its owner makes it with the applications,
// the recycle time-out and a name source (where the rows come from), and hands it to whoever
// serves it; it reads no configuration and knows no database. Thread-safe.
//
// Locks: `mu` (reader/writer, its readers spread over cache lines) first, then at most one
// table's lock, then one shard of the watch queue. A reload asks the name source (for several
// applications at once when `parallel_queries` allows) and builds its new tables without `mu`;
// it holds `mu` for writing only to swap them in, replaying what happened meanwhile: every
// GetName, PutName, recycle, join and leave that arrives while a reload runs takes effect on the
// tables it produces. Reloads run one at a time, in the order they were called. Nothing here blocks
// a loop for long: GetName, PutName, joins and leaves take `mu` for reading and one table's lock
// for a few steps.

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

#include "app/names/name_table.hpp"
#include "app/names/pool_locks.hpp"
#include "app/names/watch_queue.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"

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
// What a name source answers when it has no database to ask (no `maindb` section, or an empty
// host): the load logs the application at error and goes on with the next one, keeping its
// table. Any other error of the source fails the load.
extern const base::Error ErrNoMainDB;

// One row of the server table as a name source gives it.
struct NameRow {
  std::int64_t ID = 0;     // the row's ID as a decimal number; 0 when missing or not a number
  std::string ServerName;  // empty when missing or NULL
};
// The rows of one application, in the order the store returned them. `keep` may hold what the
// source read them from (the database layer's result): the pool releases it together with the
// rows once it has built the table from them. Released earlier, before the build, a big result
// leaves the allocator's arena fragmented under the new table, and the reload's end then stalls
// GetName for tens of milliseconds (1,000,000 rows: up to 70 ms against 12 ms).
struct NameRows : BigVector<NameRow> {
  using BigVector<NameRow>::BigVector;
  std::shared_ptr<const void> keep;
};

// Gives the rows of one application: those whose ServerName begins with `prefix`, in the order
// the store returns them, or the store's error. Called by the reload that runs, off the event
// loops, for up to `parallel_queries` applications at once; it may block.
using NameSource = std::function<std::expected<NameRows, base::Error>(const std::string& app,
                                                                      const std::string& prefix)>;

// One name's state as the tests and tools see it.
struct NameState {
  std::uint32_t ID = 0;
  std::string Name;
  bool Used = false;
};

// How a used name became used last.
enum class UsedHow : std::uint8_t {
  kUnknown = 0,
  kHandedOut,  // GetName handed it out (its watch may still wait for the join)
  kJoined,     // handed out, then its server joined: the hand-out is confirmed
  kCenter,     // the center announced its server (a join or handshake without a hand-out)
};

// One application's counts, as a scrape reads them.
struct AppCensus {
  const std::string& App;
  std::size_t Total = 0;
  std::size_t Free = 0;
  std::size_t Used = 0;
  std::size_t Assigning = 0;  // handed out, their watches still waiting for the join
};

// One used name, as a status page shows it.
struct UsedName {
  std::uint32_t ID = 0;
  std::string_view Name;  // valid during the visit only
  UsedHow How = UsedHow::kUnknown;
  bool Assigning = false;  // its watch still waits: since Since, until Deadline
  std::chrono::steady_clock::time_point Since{};
  std::chrono::steady_clock::time_point Deadline{};
};

// Told of what the pool's watches do, for metrics. Called under a table's lock: quick, never
// calls the pool, never waits.
class NamePoolEvents {
 public:
  virtual ~NamePoolEvents() = default;
  // A watch ran out without a join (the recycle line is logged).
  virtual void Recycled(const std::string& app) = 0;
  // A watch ended by its server's join, `sinceHandOut` after GetName handed the name out.
  virtual void WatchJoined(const std::string& app, std::chrono::nanoseconds sinceHandOut) = 0;
};

class NamePool {
 public:
  struct Options {
    // How long a handed-out name waits for its server to join; <= 0 expires at once.
    std::chrono::milliseconds recycle_timeout = std::chrono::seconds(15);
    std::map<std::string, std::string> apps;  // application name -> name prefix
    NameSource source;                        // empty: every application answers ErrNoMainDB
    std::shared_ptr<NamePoolEvents> events;   // empty: nobody is told
    // How many applications' queries a load runs side by side (the database pool's connections
    // bound it); 1 or less: one after the other on the loading thread.
    int parallel_queries = 1;
  };

  // What the last reload measured.
  struct LoadFigures {
    std::chrono::nanoseconds exclusive{0};  // how long it held `mu` for writing
    std::size_t table_bytes = 0;            // memory held by the tables
  };

  // `runtime` carries the watch timer (on its first loop) and the recycles (on its short lane)
  // and must outlive the pool; the reloads of QueueReload wait on its blocking lane.
  static std::shared_ptr<NamePool> Create(base::Runtime& runtime, Options options);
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

  // The server `serverID` is on the platform: its name, if the pool has one, is used, and the
  // watch of a name being assigned to it ends. Which servers count is the caller's business (the
  // center adapter passes on the joins of login and web servers only).
  base::Error OnJoin(std::uint32_t serverID);
  // The server `serverID` left the platform: its name, if used, is free again; a running watch
  // for it goes on.
  base::Error OnLeave(std::uint32_t serverID);

  // Read-only probes for metrics and status pages. Each application is read under its table's
  // lock, with `mu` held for reading no longer than that; nothing is allocated per name.
  //
  // Calls `visit` for every application, in table order, after releasing its locks.
  void Census(const std::function<void(const AppCensus&)>& visit);
  // Calls `visit` for every used name of `app` in table order, under the table's lock in steps
  // of a few thousand entries (a reload between two steps may show an entry twice or skip
  // one); `visit` must be quick and must not call the pool. False for an unknown application.
  bool VisitUsed(const std::string& app, const std::function<void(const UsedName&)>& visit);
  // True once a load has finished (the first one at start-up): readiness asks for it.
  bool Loaded();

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
  struct Load;
  class Prefetch;
  struct Event {
    bool join = false;
    std::uint32_t id = 0;
  };
  struct RowCounts {
    std::size_t skipped = 0;
    std::size_t overwritten = 0;
    std::size_t collided = 0;
    std::size_t empty = 0;
    std::size_t repeated = 0;  // rows whose name an earlier row of another ID has
    std::string repeatedRows;  // the first kRepeatedShown of them
  };

  NamePool(base::Runtime& runtime, Options options);

  // The steps of InitNames, in their order.
  // Waits for this reload's turn; the guard passes the turn on however the reload ends.
  struct Turn;
  Turn TakeTurn();
  // Under `mu` held for writing, briefly: from here on the tables note what changes in them.
  void StartRecording();
  // Builds one application's next table outside `mu` from the answer to its query; false when
  // the query failed, which ends the load.
  bool LoadApp(const std::string& appName, const std::string& prefix,
               std::expected<NameRows, base::Error> rows, Load& load);
  // Under `mu` held for writing: swaps the built tables and the ID map in, replays the events
  // that found no entry meanwhile, and logs the tables' sizes and the used list.
  void SwapIn(Load& load);
  // Gives back what the replaced tables and the rows took.
  void ReleaseSpare();

  std::expected<NameRows, base::Error> Query(const std::string& appName, const std::string& prefix);
  // Builds an application's next table outside `mu`; the state of the entries it keeps is
  // copied from `old` under its lock, in short steps.
  void Build(Table& t, bool fresh, bool keep, const NameRows& rows, Load& load, RowCounts& counts);
  // The entries of the rows into `next`: IDs, names, and which old entry each one keeps.
  void AddRows(Table& t, NameTable& next, const NameTable* old, const NameRows& rows,
               RowCounts& counts);
  // The used flags, hand-out numbers and free order of the kept entries, copied from `old`.
  void CopyKeptState(Table& t, NameTable& next, const NameTable* old, Load& load);
  // Counts the entries of a built table whose name an earlier entry of another ID has: each is
  // handed out on its own, so the name can go to two callers at once.
  static void CountRepeated(const NameTable& table, RowCounts& counts);
  static void WarnRows(const std::string& appName, const RowCounts& counts);
  // Under `mu` held for writing.
  void Apply(Built& b);
  // Under `mu` (either way): the joins and leaves proper. `record`: a reload is running and an
  // event that finds no entry is kept for the tables it produces.
  base::Error Join(std::uint32_t id, bool record);
  base::Error Leave(std::uint32_t id, bool record);
  void Defer(bool join, std::uint32_t id, bool record);
  void Touch(Table& t, std::uint32_t i);  // table lock held
  base::Error recycleName(const std::string& appName, const std::string& serverName);
  void FinishExpired(const std::vector<std::uint32_t>& tickets);
  // Makes room in the watch queue for as many watches as the tables have names.
  void ReserveWatches();

  const Options options_;
  std::shared_ptr<WatchQueue> watches_;

  // Queued reloads, one at a time over the blocking lane.
  asio::strand<base::Runtime::LaneExecutor> reloads_;
  // Reloads in call order.
  std::mutex reloadMu_;
  std::condition_variable reloadTurn_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;

  ReaderShardedMutex mu;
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
};

}  // namespace app
