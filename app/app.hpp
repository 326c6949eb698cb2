#pragma once

// Start-up of the name service: the MySQL connection, the name pool's rows over it, the pool the
// configuration describes and its first load, and the load whose failure ends the process.
//
// Thread contract: `Init` on the start-up thread, before anything serves. What it returns belongs
// to the owner, which hands the pool to the RPC handler, the center handler and the HTTP
// administration, and closes it when they have stopped.

#include <expected>
#include <memory>
#include <string>

#include "app/names/name_pool.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "db/db.hpp"

namespace app {

// What Init makes.
struct Names {
  db::DatabasePtr MainDB;          // the name service's database handle; empty without a host
  std::shared_ptr<NamePool> pool;  // loaded once
};

// Connects MainDB when the `maindb` section names a host ("failed to connection MainDB
// <host>:<port>: <cause>" when it cannot), makes the pool of `cfg` over it on `runtime` and loads
// it (the load's error when that fails; the pool is closed then).
// `events`, when given, hears of the pool's watches (metrics).
std::expected<Names, base::Error> Init(base::Runtime& runtime, const config::Config& cfg,
                                       std::shared_ptr<NamePoolEvents> events = nullptr);

// Opens a pool on the section's data source and pings it. Errors are returned unchanged.
std::expected<db::DatabasePtr, base::Error> connMySQL(const config::DatabaseSection& d);

// The pool's rows from the server table `table` over `database`: SELECT ID, ServerName FROM
// <table> WHERE ServerName LIKE '<prefix, quoted>%', run with no arguments; the database's error
// unchanged. Without a database every call answers ErrNoMainDB.
NameSource DatabaseNameSource(db::DatabasePtr database, std::string table);

// The rows of a names query as the pool takes them: `ID` as a number (0 when missing or not a
// number), `ServerName` (empty when missing); `rows` itself goes into `keep`, for the pool to
// release after its build.
NameRows NameRowsOf(db::Results rows);

// The pool's settings from the configuration: `apps` and `recycle_timeout` (seconds; longer
// than a hundred years is cut to that, so that deadlines cannot overflow).
NamePool::Options NamePoolOptions(const config::Config& cfg, NameSource source);

// pool.InitNames(isReconnCenter) whose failure ends the process: a panic-level record with the
// pool's error. The load of the center-close path and of the HTTP "/reload" (whose handler drops
// the request on the panic).
void InitNames(NamePool& pool, bool isReconnCenter = false);

}  // namespace app
