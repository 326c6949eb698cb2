#include "app/names/name_pool.hpp"

#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "base/log_value.hpp"
#include "xlog/xlog.hpp"

namespace app {

const base::Error ErrAppNameEmtpy("app name empty");
const base::Error ErrNoName("no name available");
const base::Error ErrNoMainDB("no database (the maindb section is absent or its host is empty)");

namespace {

// Recycle work is handed to the workers in chunks of this many expired watches.
constexpr std::size_t kRecycleChunk = 256;
// A reload copies the state of the entries it keeps in steps of this many, taking the table's
// lock for each step only.
constexpr std::size_t kCopyStep = 4096;
// The load's warn record names this many of the rows that repeat another ID's name.
constexpr std::size_t kRepeatedShown = 10;

base::Error AppNotExist(const std::string& app) {
  return base::Error(fmt::format("app not exist: {}", app));
}

}  // namespace

// One application's names. Made once per application and kept for the life of the pool.
struct NamePool::Table {
  Table(std::string a, std::uint32_t i) : app(std::move(a)), index(i) {}

  const std::string app;
  const std::uint32_t index;
  std::mutex mu;           // guards the entries' state in `names` and `generation`
  NameTable names;         // its structure changes only under the pool's `mu` held for writing
  bool recording = false;  // a reload runs: note what changes
  std::vector<std::uint32_t> dirty;  // entries of `names` changed since the reload began
  // Only the reload that runs touches these: the table it builds (the one it replaced, once it
  // is swapped in, until the reload ends), and which old entry each new one keeps.
  NameTable spare;
  BigVector<std::uint32_t> oldOf;
  std::uint32_t generation = 0;  // of the table's last hand-out
};

// An application's table as a reload builds it.
struct NamePool::Built {
  Table* target = nullptr;       // the application's table
  std::unique_ptr<Table> fresh;  // owns `target` until Apply when the application is new
};

std::shared_ptr<NamePool> NamePool::Create(base::Runtime& runtime, Options options) {
  std::shared_ptr<NamePool> pool(new NamePool(runtime, std::move(options)));
  base::Runtime* rt = &runtime;
  std::vector<asio::io_context*> loops;
  for (std::size_t i = 0; i < runtime.Loops(); ++i) {
    loops.push_back(&runtime.Loop(i));
  }
  pool->watches_ = WatchQueue::Create(
      std::move(loops), pool->options_.recycle_timeout,
      [weak = std::weak_ptr<NamePool>(pool), rt](std::vector<std::uint32_t> tickets) {
        for (std::size_t i = 0; i < tickets.size(); i += kRecycleChunk) {
          const auto from = tickets.begin() + static_cast<std::ptrdiff_t>(i);
          const auto count =
              static_cast<std::ptrdiff_t>(std::min(kRecycleChunk, tickets.size() - i));
          rt->Work([weak, chunk = std::vector<std::uint32_t>(from, from + count)] {
            if (auto self = weak.lock()) {
              self->FinishExpired(chunk);
            }
          });
        }
      });
  return pool;
}

NamePool::NamePool(base::Runtime& runtime, Options options)
    : options_(std::move(options)), reloads_(asio::make_strand(runtime.BlockingExecutor())) {}

void NamePool::QueueReload(std::move_only_function<void()> job) {
  asio::post(reloads_, std::move(job));
}

NamePool::~NamePool() { Close(); }

std::expected<NameRows, base::Error> NamePool::Query(const std::string& appName,
                                                     const std::string& prefix) {
  if (!options_.source) {
    return std::unexpected(ErrNoMainDB);
  }
  return options_.source(appName, prefix);
}

// What one reload gathers on its way.
struct NamePool::Load {
  bool reconn = false;  // the reconnect flag
  bool loaded = false;  // a load has ended before: the tables keep the entries of IDs that stay
  std::uint32_t nextIndex = 0;  // the number of the next new table
  std::vector<Built> built;
  base::Error failure;
  std::string failedApp;
  std::string failedPrefix;
  std::string usedList;
  int usedCount = 0;
};

// The queries of one load, run side by side on `width` threads in application order, at most
// `width` answers ahead of the build that takes them in that order; what a query gives is the
// build's to take. The destructor stops the queries not yet begun and joins the threads, so a
// load that ends early waits only for the queries in flight.
class NamePool::Prefetch {
 public:
  Prefetch(NamePool& pool, std::size_t width) : pool_(pool), width_(width) {
    for (const auto& app : pool.options_.apps) {
      apps_.push_back(&app);
    }
    answers_.resize(apps_.size());
    const std::size_t threads = std::min(width_, apps_.size());
    threads_.reserve(threads);
    try {
      for (std::size_t k = 0; k < threads; ++k) {
        threads_.emplace_back([this] { Run(); });
      }
    } catch (...) {
      // A thread that could not start: the ones that did stop, and the load fails as a query
      // that throws fails the one-after-the-other load.
      {
        std::lock_guard lock(mu_);
        stop_ = true;
      }
      changed_.notify_all();
      threads_.clear();
      throw;
    }
  }
  ~Prefetch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    threads_.clear();  // joins
  }
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // The answer for application `i`, once its query has ended (an application with an empty
  // prefix is not queried).
  std::expected<NameRows, base::Error> Take(std::size_t i) {
    std::unique_lock lock(mu_);
    taken_ = i;
    changed_.notify_all();
    changed_.wait(lock, [&] { return answers_[i].has_value(); });
    auto out = std::move(*answers_[i]);
    answers_[i].reset();
    return out;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock,
                    [&] { return stop_ || next_ >= apps_.size() || next_ < taken_ + width_; });
      if (stop_ || next_ >= apps_.size()) {
        return;
      }
      const std::size_t i = next_++;
      const auto& [app, prefix] = *apps_[i];
      std::expected<NameRows, base::Error> rows{NameRows()};
      if (!prefix.empty()) {
        lock.unlock();
        // An exception of the source would end the process on this thread: it becomes the
        // query's error, which ends the load at this application.
        try {
          rows = pool_.Query(app, prefix);
        } catch (const std::exception& e) {
          rows = std::unexpected(base::Error(e.what()));
        } catch (...) {
          rows = std::unexpected(base::Error("unknown exception"));
        }
        lock.lock();
      }
      answers_[i].emplace(std::move(rows));
      changed_.notify_all();
    }
  }

  NamePool& pool_;
  const std::size_t width_;
  std::vector<const std::pair<const std::string, std::string>*> apps_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::optional<std::expected<NameRows, base::Error>>> answers_;
  std::size_t next_ = 0;   // the next application to query
  std::size_t taken_ = 0;  // the application the build waits for or works on
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

struct NamePool::Turn {
  NamePool& p;
  ~Turn() {
    std::lock_guard l(p.reloadMu_);
    ++p.serving_;
    p.reloadTurn_.notify_all();
  }
};

NamePool::Turn NamePool::TakeTurn() {
  std::unique_lock turn(reloadMu_);
  const std::uint64_t ticket = nextTicket_++;
  reloadTurn_.wait(turn, [&] { return serving_ == ticket; });
  return Turn{*this};
}

// The tables are built one application after the other, in the order of `apps`, and the build
// stops at the first failed query; the tables built before it are swapped in together, so a
// failed query leaves the applications before it with new tables and the rest with their old
// ones. With `parallel_queries` above 1 the queries run ahead of the builds, side by side.
base::Error NamePool::InitNames(bool isReconnCenter) {
  // One reload at a time, in call order.
  const Turn turn = TakeTurn();
  xlog::Infof("init names ({}) ...", isReconnCenter);
  if (options_.apps.empty()) {
    std::unique_lock lock(mu);
    xlog::Error("apps setting is empty");
    isLoaded = true;
    return {};
  }

  Load load;
  load.reconn = isReconnCenter;
  // Written by reloads only, and this is the one running: read here without `mu`.
  load.loaded = isLoaded;
  load.nextIndex = static_cast<std::uint32_t>(tables_.size());
  StartRecording();
  if (options_.parallel_queries <= 1) {
    for (const auto& [appName, prefix] : options_.apps) {
      if (prefix.empty()) {
        xlog::Errorf("{} prefix is empty", appName);
        continue;
      }
      if (!LoadApp(appName, prefix, Query(appName, prefix), load)) {
        break;
      }
    }
  } else {
    Prefetch queries(*this, static_cast<std::size_t>(options_.parallel_queries));
    std::size_t i = 0;
    for (const auto& [appName, prefix] : options_.apps) {
      auto rows = queries.Take(i++);
      if (prefix.empty()) {
        xlog::Errorf("{} prefix is empty", appName);
        continue;
      }
      if (!LoadApp(appName, prefix, std::move(rows), load)) {
        break;
      }
    }
  }
  SwapIn(load);
  ReleaseSpare();
  ReserveWatches();
  if (load.failure) {
    return base::Error::Wrap(
        fmt::format("failed to query {} ({}) names", load.failedApp, load.failedPrefix),
        load.failure);
  }
  return {};
}

void NamePool::StartRecording() {
  {
    std::unique_lock lock(mu);
    reloading_ = true;
    for (auto& t : tables_) {
      t->recording = true;
      t->dirty.clear();
    }
  }
  nextApps_.CopyFrom(ServerIDAndAppMap);
}

bool NamePool::LoadApp(const std::string& appName, const std::string& prefix,
                       std::expected<NameRows, base::Error> rows, Load& load) {
  if (!rows) {
    if (rows.error().Is(ErrNoMainDB)) {
      xlog::Errorf("{} ({}) names not loaded: {}", appName, prefix, rows.error().Text());
      return true;
    }
    load.failure = rows.error();
    load.failedApp = appName;
    load.failedPrefix = prefix;
    return false;
  }
  Built b;
  if (auto found = NameData.find(appName); found != NameData.end()) {
    b.target = tables_[found->second].get();
  } else {
    b.fresh = std::make_unique<Table>(appName, load.nextIndex++);
    b.target = b.fresh.get();
  }
  RowCounts counts;
  Build(*b.target, b.fresh != nullptr, load.loaded && !b.fresh, *rows, load, counts);
  *rows = NameRows();  // the rows and what they were read from go now, after the build
  WarnRows(appName, counts);
  load.built.push_back(std::move(b));
  return true;
}

void NamePool::WarnRows(const std::string& appName, const RowCounts& counts) {
  if (counts.skipped + counts.overwritten + counts.empty + counts.repeated == 0) {
    return;
  }
  xlog::Warnf(
      "app: {} rows skipped: {} (ID not a number, or 0 in its low 32 bits); rows replaced by a "
      "later row of the same ID: {} ({} of them a different ID before the 32-bit "
      "conversion); empty or NULL names: {}; rows whose name an earlier row of another ID "
      "has (both can be handed out at once): {}{}{}{}",
      appName, counts.skipped, counts.overwritten, counts.collided, counts.empty, counts.repeated,
      counts.repeated > 0 ? " (" : "", counts.repeatedRows, counts.repeated > 0 ? ")" : "");
}

void NamePool::SwapIn(Load& load) {
  std::unique_lock lock(mu);
  const auto start = std::chrono::steady_clock::now();
  for (Built& b : load.built) {
    Apply(b);
  }
  std::swap(ServerIDAndAppMap, nextApps_);
  reloading_ = false;
  for (auto& t : tables_) {
    t->recording = false;
    std::vector<std::uint32_t>().swap(t->dirty);
  }
  std::vector<Event> events;
  {
    std::lock_guard l(eventsMu_);
    events.swap(events_);
  }
  // As if they arrived right after the load.
  for (const Event& e : events) {
    if (base::Error err = e.join ? Join(e.id, false) : Leave(e.id, false)) {
      xlog::Errorf("{}", err.Text());
    }
  }
  for (const Built& b : load.built) {
    xlog::Infof("app: {} has {} names", b.target->app, b.target->names.Size());
  }
  if (!load.failure && !load.usedList.empty()) {
    xlog::Infof("current used list (total: {}): {}", load.usedCount, xlog::Whole{load.usedList});
  }
  isLoaded = true;
  figures_.exclusive = std::chrono::steady_clock::now() - start;
  figures_.table_bytes = ServerIDAndAppMap.Bytes();
  for (const auto& t : tables_) {
    figures_.table_bytes += t->names.Bytes();
  }
}

// What the old tables and the rows took goes back to the system now, not at some later
// allocation: a reload must not leave the process bigger than the tables it made.
void NamePool::ReleaseSpare() {
  for (const auto& t : tables_) {
    t->spare = NameTable();
    BigVector<std::uint32_t>().swap(t->oldOf);
  }
  nextApps_ = ServerApps();
  BigVector<std::int64_t>().swap(rawIds_);
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// Builds into t.spare, or into t.names for a `fresh` table that nobody sees yet. `keep`: t.names
// is the old table whose entries the IDs that stay keep.
void NamePool::Build(Table& t, bool fresh, bool keep, const NameRows& rows, Load& load,
                     RowCounts& counts) {
  NameTable& next = fresh ? t.names : t.spare;
  const NameTable* old = keep ? &t.names : nullptr;
  AddRows(t, next, old, rows, counts);
  next.IndexNames();
  CountRepeated(next, counts);
  CopyKeptState(t, next, old, load);
}

void NamePool::AddRows(Table& t, NameTable& next, const NameTable* old, const NameRows& rows,
                       RowCounts& counts) {
  std::size_t bytes = 0;
  for (const NameRow& row : rows) {
    bytes += row.ServerName.size();
  }
  next.Reset(rows.size(), bytes);
  t.oldOf.clear();
  t.oldOf.reserve(rows.size());
  rawIds_.clear();
  rawIds_.reserve(rows.size());
  for (const NameRow& row : rows) {
    const std::int64_t raw = row.ID;
    const auto id = static_cast<std::uint32_t>(static_cast<std::uint64_t>(raw));
    if (id == 0) {
      ++counts.skipped;
      continue;
    }
    nextApps_.Set(id, t.index);
    if (const std::uint32_t i = next.FindId(id); i != NameTable::kNone) {
      // A later row with the same ID replaces the earlier one.
      ++counts.overwritten;
      counts.collided += rawIds_[i] != raw ? 1 : 0;
      rawIds_[i] = raw;
      if (t.oldOf[i] == NameTable::kNone) {
        counts.empty += row.ServerName.empty() ? 1 : 0;
        next.Rename(i, row.ServerName);
      }
      continue;
    }
    // The entry of an ID that stays keeps its name.
    const std::uint32_t o = old != nullptr ? old->FindId(id) : NameTable::kNone;
    if (o != NameTable::kNone) {
      next.Add(id, old->Name(o));
    } else {
      counts.empty += row.ServerName.empty() ? 1 : 0;
      next.Add(id, row.ServerName);
    }
    t.oldOf.push_back(o);
    rawIds_.push_back(raw);
  }
}

// Copied in steps under the table's lock. What changes in the old table after its step is in
// the dirty list, which Apply copies again. The free queue keeps its order for the entries that
// stay free; entries freed by this load and new ones follow in row order.
void NamePool::CopyKeptState(Table& t, NameTable& next, const NameTable* old, Load& load) {
  constexpr std::uint64_t kLate = std::uint64_t{1} << 63;
  BigVector<std::uint64_t> freeOrder;
  freeOrder.reserve(next.Size());
  const auto n = static_cast<std::uint32_t>(next.Size());
  for (std::uint32_t from = 0; from < n; from += kCopyStep) {
    const std::uint32_t to = std::min<std::uint32_t>(n, from + kCopyStep);
    std::unique_lock<std::mutex> tableLock;
    if (old != nullptr) {
      tableLock = std::unique_lock(t.mu);
    }
    for (std::uint32_t i = from; i < to; ++i) {
      const std::uint32_t o = t.oldOf[i];
      if (o == NameTable::kNone) {
        freeOrder.push_back(kLate | i);
        continue;
      }
      const NameTable::Entry& oe = old->At(o);
      NameTable::Entry& e = next.At(i);
      e.generation = oe.generation;
      e.how = oe.how;
      if (oe.used && !load.reconn) {
        e.used = true;
        load.usedList += fmt::format("\n{} [{}] {}", t.app, e.id, next.Name(i));
        ++load.usedCount;
        continue;
      }
      freeOrder.push_back(oe.used ? (kLate | i) : (std::uint64_t{oe.freed} << 32 | i));
    }
  }
  std::sort(freeOrder.begin(), freeOrder.end());
  for (const std::uint64_t k : freeOrder) {
    next.PushFree(static_cast<std::uint32_t>(k));
  }
}

void NamePool::CountRepeated(const NameTable& table, RowCounts& counts) {
  const auto n = static_cast<std::uint32_t>(table.Size());
  // Each link of a name's chain is one more entry with that name.
  for (std::uint32_t i = 0; i < n; ++i) {
    counts.repeated += table.At(i).same_name != NameTable::kNone ? 1 : 0;
  }
  std::size_t shown = 0;
  for (std::uint32_t i = 0; i < n && shown < std::min(counts.repeated, kRepeatedShown); ++i) {
    const std::uint32_t first = table.FindName(table.Name(i));
    if (first != i) {
      counts.repeatedRows +=
          fmt::format("{}[{}] {} as [{}]", shown == 0 ? "" : ", ", table.At(i).id,
                      base::LogValue(table.Name(i)), table.At(first).id);
      ++shown;
    }
  }
  if (counts.repeated > shown) {
    counts.repeatedRows += ", ...";
  }
}

// `mu` held for writing: the entries changed while the reload ran get their state again, and
// the new table takes the place of the old one.
void NamePool::Apply(Built& b) {
  Table& t = *b.target;
  if (b.fresh) {
    NameData.emplace(t.app, t.index);
    tables_.push_back(std::move(b.fresh));
    return;
  }
  NameTable& next = t.spare;
  for (const std::uint32_t o : t.dirty) {
    const NameTable::Entry& oe = t.names.At(o);
    const std::uint32_t i = next.FindId(oe.id);
    if (i == NameTable::kNone || t.oldOf[i] != o) {
      continue;
    }
    next.At(i).generation = oe.generation;
    next.At(i).how = oe.how;
    if (oe.used) {
      next.MarkUsed(i);
    } else if (next.At(i).used) {
      next.MarkFree(i);
    }
  }
  std::swap(t.names, t.spare);
}

void NamePool::Touch(Table& t, std::uint32_t i) {
  if (t.recording) {
    t.dirty.push_back(i);
  }
}

base::Error NamePool::GetName(const CallContext&, const NameArg& arg, NameArg& reply) {
  if (arg.App.empty()) {
    return ErrAppNameEmtpy;
  }
  const auto now = WatchQueue::Clock::now();
  std::shared_lock lock(mu);
  auto found = NameData.find(arg.App);
  if (found == NameData.end()) {
    return AppNotExist(arg.App);
  }
  Table& t = *tables_[found->second];
  std::lock_guard tableLock(t.mu);
  reply.App = arg.App;
  const std::uint32_t i = t.names.PopFree();
  if (i == NameTable::kNone) {
    return ErrNoName;
  }
  NameTable::Entry& e = t.names.At(i);
  e.used = true;
  if (++t.generation == 0) {
    ++t.generation;
  }
  e.generation = t.generation;
  e.how = static_cast<std::uint8_t>(UsedHow::kHandedOut);
  Touch(t, i);
  reply.Name = t.names.Name(i);
  watches_->Start(WatchQueue::Watch{t.index, e.id, e.generation}, reply.Name, now);
  xlog::Infof("{} get name: {}", base::LogValue(arg.App), reply.Name);
  return {};
}

// Caller holds `mu` for reading.
base::Error NamePool::recycleName(const std::string& appName, const std::string& serverName) {
  auto found = NameData.find(appName);
  if (found == NameData.end()) {
    return AppNotExist(appName);
  }
  Table& t = *tables_[found->second];
  std::lock_guard tableLock(t.mu);
  for (std::uint32_t i = t.names.FindName(serverName); i != NameTable::kNone;
       i = t.names.At(i).same_name) {
    if (t.names.At(i).used) {
      t.names.MarkFree(i);
      Touch(t, i);
      break;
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
  xlog::Infof("{} put name: {}", base::LogValue(arg.App), base::LogValue(arg.Name));
  return {};
}

base::Error NamePool::Reload(const CallContext&, const NameArg&, NameArg&) {
  base::Error err = InitNames();
  if (err) {
    xlog::Errorf("{}", err.Text());
  }
  return err;
}

base::Error NamePool::OnJoin(std::uint32_t serverID) {
  std::shared_lock lock(mu);
  return Join(serverID, reloading_);
}

base::Error NamePool::OnLeave(std::uint32_t serverID) {
  std::shared_lock lock(mu);
  return Leave(serverID, reloading_);
}

// A join or leave that found no entry while a reload runs is kept, to be replayed on the tables
// that reload produces.
void NamePool::Defer(bool join, std::uint32_t id, bool record) {
  if (record) {
    std::lock_guard l(eventsMu_);
    events_.push_back(Event{join, id});
  }
}

base::Error NamePool::Join(std::uint32_t id, bool record) {
  const std::uint32_t a = ServerIDAndAppMap.Find(id);
  if (a == ServerApps::kNone || a >= tables_.size()) {
    Defer(true, id, record);
    return {};
  }
  Table& t = *tables_[a];
  std::lock_guard tableLock(t.mu);
  const std::uint32_t i = t.names.FindId(id);
  if (i == NameTable::kNone) {
    Defer(true, id, record);
    return {};
  }
  if (!t.names.At(i).used) {
    t.names.MarkUsed(i);
    t.names.At(i).how = static_cast<std::uint8_t>(UsedHow::kCenter);
    Touch(t, i);
    xlog::Infof("{} server [{}]{} join", t.app, id, t.names.Name(i));
  }
  const std::string_view name = t.names.Name(i);
  if (auto w = watches_->Join(name)) {
    t.names.At(i).how = static_cast<std::uint8_t>(UsedHow::kJoined);
    if (options_.events) {
      options_.events->WatchJoined(tables_[w->table]->app, WatchQueue::Clock::now() - w->started);
    }
    xlog::Infof("{} name: [{}] {} successfully connected", tables_[w->table]->app, w->id, name);
    watches_->Ended(name);
  }
  return {};
}

base::Error NamePool::Leave(std::uint32_t id, bool record) {
  const std::uint32_t a = ServerIDAndAppMap.Find(id);
  if (a == ServerApps::kNone || a >= tables_.size()) {
    Defer(false, id, record);
    return {};
  }
  Table& t = *tables_[a];
  std::lock_guard tableLock(t.mu);
  const std::uint32_t i = t.names.FindId(id);
  if (i == NameTable::kNone) {
    Defer(false, id, record);
    return {};
  }
  if (t.names.At(i).used) {
    t.names.MarkFree(i);
    Touch(t, i);
    xlog::Infof("{} server [{}]{} leave", t.app, id, t.names.Name(i));
  }
  return {};
}

// On a worker: a watch whose time ran out frees its name only while its own hand-out is still
// the entry's current one, unless a join reached it first.
void NamePool::FinishExpired(const std::vector<std::uint32_t>& tickets) {
  std::string name;
  std::shared_lock lock(mu);
  for (const std::uint32_t ticket : tickets) {
    Table& t = *tables_[watches_->TableOf(ticket)];
    std::unique_lock tableLock(t.mu);
    auto [w, joined] = watches_->Finish(ticket, name);
    // Stale: the name went back and a later GetName handed it out again; that hand-out's own
    // watch frees and reports it.
    bool stale = false;
    if (joined) {
      if (const std::uint32_t i = t.names.FindId(w.id);
          i != NameTable::kNone && t.names.At(i).used) {
        t.names.At(i).how = static_cast<std::uint8_t>(UsedHow::kJoined);
      }
    } else {
      const std::uint32_t i = t.names.FindId(w.id);
      if (i != NameTable::kNone) {
        const NameTable::Entry& e = t.names.At(i);
        stale = e.generation != 0 && e.generation != w.generation;
        if (e.generation == w.generation && e.used) {
          t.names.MarkFree(i);
          Touch(t, i);
        }
      }
    }
    // Logged under the table's lock, as the hand-outs, joins and leaves are: the log then shows
    // one table's changes in the order they happened, and a recycle line never follows the next
    // hand-out of the name it freed.
    if (joined) {
      if (options_.events) {
        options_.events->WatchJoined(t.app, WatchQueue::Clock::now() - w.started);
      }
      xlog::Infof("{} name: [{}] {} successfully connected", t.app, w.id, name);
    } else if (!stale) {
      if (options_.events) {
        options_.events->Recycled(t.app);
      }
      xlog::Infof("recycle {} name: [{}] {}", t.app, w.id, name);
    }
    tableLock.unlock();
    watches_->Ended(name);
  }
}

std::vector<NameState> NamePool::Names(const std::string& app) {
  std::vector<NameState> out;
  std::shared_lock lock(mu);
  auto found = NameData.find(app);
  if (found == NameData.end()) {
    return out;
  }
  Table& t = *tables_[found->second];
  std::lock_guard tableLock(t.mu);
  out.reserve(t.names.Size());
  for (std::uint32_t i = 0; i < t.names.Size(); ++i) {
    out.push_back(NameState{t.names.At(i).id, std::string(t.names.Name(i)), t.names.At(i).used});
  }
  return out;
}

void NamePool::Census(const std::function<void(const AppCensus&)>& visit) {
  for (std::uint32_t index = 0;; ++index) {
    Table* t = nullptr;
    std::size_t total = 0;
    std::size_t free = 0;
    std::size_t assigning = 0;
    {
      std::shared_lock lock(mu);
      if (index >= tables_.size()) {
        return;
      }
      t = tables_[index].get();
      std::lock_guard tableLock(t->mu);
      total = t->names.Size();
      free = t->names.FreeCount();
      assigning = watches_->PendingOf(t->index);
    }
    // Tables live as long as the pool, and their application names never change.
    visit(AppCensus{t->app, total, free, total - free, assigning});
  }
}

bool NamePool::Loaded() {
  std::shared_lock lock(mu);
  return isLoaded;
}

bool NamePool::VisitUsed(const std::string& app,
                         const std::function<void(const UsedName&)>& visit) {
  constexpr std::uint32_t kVisitStep = 4096;
  const auto timeout =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(watches_->Timeout());
  std::vector<std::uint32_t> step;
  std::vector<std::string_view> names;
  std::vector<WatchQueue::Clock::time_point> since;
  step.reserve(kVisitStep);
  names.reserve(kVisitStep);
  for (std::uint32_t from = 0;; from += kVisitStep) {
    std::shared_lock lock(mu);
    auto found = NameData.find(app);
    if (found == NameData.end()) {
      return false;
    }
    Table& t = *tables_[found->second];
    std::lock_guard tableLock(t.mu);
    const auto n = static_cast<std::uint32_t>(t.names.Size());
    if (from >= n) {
      return true;
    }
    const std::uint32_t to = std::min(n, from + kVisitStep);
    step.clear();
    names.clear();
    for (std::uint32_t i = from; i < to; ++i) {
      if (t.names.At(i).used) {
        step.push_back(i);
        names.push_back(t.names.Name(i));
      }
    }
    watches_->PendingSince(names, since);
    for (std::size_t k = 0; k < step.size(); ++k) {
      const NameTable::Entry& e = t.names.At(step[k]);
      UsedName u;
      u.ID = e.id;
      u.Name = names[k];
      u.How = static_cast<UsedHow>(e.how);
      if (since[k] != WatchQueue::Clock::time_point{}) {
        u.Assigning = true;
        u.Since = since[k];
        u.Deadline = since[k] + timeout;
      }
      visit(u);
    }
  }
}

void NamePool::ReserveWatches() {
  std::size_t names = 0;
  {
    std::shared_lock lock(mu);
    for (const auto& t : tables_) {
      names += t->names.Size();
    }
  }
  watches_->Reserve(names);
}

std::size_t NamePool::WatchCount() { return watches_->Count(); }
std::size_t NamePool::PendingWatches() { return watches_->Pending(); }
bool NamePool::WaitWatches(std::size_t n, std::chrono::milliseconds limit) {
  return watches_->WaitCount(n, limit);
}

NamePool::LoadFigures NamePool::LastLoad() {
  std::shared_lock lock(mu);
  return figures_;
}

void NamePool::Close() {
  if (watches_) {
    watches_->Close();
  }
}

}  // namespace app
