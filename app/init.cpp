/*
 * Connects to the name database, builds the name pool on top of it and loads the names before the
 * caller receives the pool. Init runs the steps in a fixed order: connection, row source, pool
 * options, pool, first load. The row source is a closure with its own copy of the database handle,
 * so it stays usable after Init has returned. Failures travel back as error values up to Init's
 * caller, whereas the free InitNames turns a failed load into a panic.
 */
#include "app/app.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <utility>

#include "xlog/xlog.hpp"

namespace app {

namespace {

// The pool counts in int; a larger setting means "as many as int can say".
int PoolCount(std::int64_t n) { return static_cast<int>(std::min<std::int64_t>(n, INT_MAX)); }

// A frozen server fails a statement, or a connect, after this long instead of holding it for
// ever.
constexpr std::int64_t kDefaultIOTimeoutSeconds = 30;
// The driver counts seconds in an unsigned int.
std::int64_t IOTimeout(std::int64_t s) {
  // Zero or a negative setting means the default, so 0 gives 30 while 5 stays 5.
  return s > 0 ? std::min<std::int64_t>(s, INT_MAX) : kDefaultIOTimeoutSeconds;
}

}  // namespace

// ReadTimeout also limits the connect, as `timeout`. The handle is handed out only after Ping has
// succeeded.
std::expected<db::DatabasePtr, base::Error> connMySQL(const config::DatabaseSection& d) {
  // The fields go in as they are: the data source is the operator's own configuration.
  const std::string dsn = d.User + ":" + d.Pass + "@tcp(" + d.Host + ":" + d.Port + ")/" +
                          d.Dbname + "?charset=" + d.Charset +
                          "&timeout=" + std::to_string(IOTimeout(d.ReadTimeout)) +
                          "s&readTimeout=" + std::to_string(IOTimeout(d.ReadTimeout)) +
                          "s&writeTimeout=" + std::to_string(IOTimeout(d.WriteTimeout)) + "s";
  auto opened = db::Database::Open("mysql", dsn);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  db::DatabasePtr handle = *opened;
  // A setting of zero or less is not passed on, so the handle keeps the limits it was opened with.
  if (d.MaxIdleConnection > 0) {
    handle->SetMaxIdleConns(PoolCount(d.MaxIdleConnection));
    handle->SetConnMaxLifetime(0);
  }
  if (d.MaxConnection > 0) {
    handle->SetMaxOpenConns(PoolCount(d.MaxConnection));
  }
  if (base::Error err = handle->Ping()) {
    return std::unexpected(err);
  }
  return handle;
}

std::expected<Names, base::Error> Init(base::Runtime& runtime, const config::Config& cfg,
                                       std::shared_ptr<NamePoolEvents> events) {
  Names names;
  // Without the section, or with an empty Host, no connection is tried and MainDB stays null; the
  // source then answers ErrNoMainDB when it is asked for rows.
  if (cfg.MainDB && !cfg.MainDB->Host.empty()) {
    const config::DatabaseSection& d = *cfg.MainDB;
    auto handle = connMySQL(d);
    if (!handle) {
      return std::unexpected(base::Error::Wrap(
          "failed to connection MainDB " + d.Host + ":" + d.Port, handle.error()));
    }
    names.MainDB = *handle;
  }
  NamePool::Options options =
      NamePoolOptions(cfg, DatabaseNameSource(names.MainDB, cfg.ServerTableName));
  // Must be set before Create, which takes the options over.
  options.events = std::move(events);
  names.pool = NamePool::Create(runtime, std::move(options));
  // Nothing to serve without names: the caller ends the process on this error.
  if (base::Error err = names.pool->InitNames()) {
    // The caller gets only the error and no pool to close, so it is closed here.
    names.pool->Close();
    return std::unexpected(err);
  }
  return names;
}

// The application name is ignored; only the prefix selects rows, so "game" asks for ServerName
// LIKE 'game%'.
NameSource DatabaseNameSource(db::DatabasePtr database, std::string table) {
  return
      [database = std::move(database), table = std::move(table)](
          const std::string&, const std::string& prefix) -> std::expected<NameRows, base::Error> {
        if (!database) {
          return std::unexpected(ErrNoMainDB);
        }
        auto rows = db::Select("ID, ServerName")
                        .DB(database)
                        .From(table)
                        .Where("ServerName LIKE '" + db::Quote(prefix) + "%'")
                        .Query();
        if (!rows) {
          return std::unexpected(rows.error());
        }
        return NameRowsOf(std::move(*rows));
      };
}

NameRows NameRowsOf(db::Results rows) {
  NameRows out;
  out.reserve(rows.size());
  for (const db::OneRow& row : rows) {
    out.push_back(NameRow{row.GetInt("ID"), row.Get("ServerName")});
  }
  // Moved only after the loop has read the rows; `keep` then holds the result set for as long as
  // the returned rows need it.
  out.keep = std::make_shared<const db::Results>(std::move(rows));
  return out;
}

NamePool::Options NamePoolOptions(const config::Config& cfg, NameSource source) {
  constexpr std::int64_t kMaxTimeoutSeconds = 100LL * 365 * 24 * 3600;
  NamePool::Options o;
  // The cap of 3,153,600,000 seconds is about 3.2e18 ns, which still fits a 64-bit nanosecond
  // count (about 9.2e18). There is no lower bound: zero and negative values pass through.
  o.recycle_timeout = std::chrono::seconds(std::min(cfg.RecycleTimeout, kMaxTimeoutSeconds));
  o.apps = cfg.Apps;
  o.source = std::move(source);
  return o;
}

// For callers that have no way to return an error.
void InitNames(NamePool& pool, bool isReconnCenter) {
  if (base::Error err = pool.InitNames(isReconnCenter)) {
    xlog::Panicf("{}", err.Text());
  }
}

}  // namespace app
