#pragma once

// Start-up of the name service: the MySQL connection, the first load of the name pool and the
// start-up sequence that runs the service.
//
// Thread contract: `MainDB` is written once, by `Init` on the main thread, before any other task
// of the service starts (the center link, the HTTP administration task, the RPC service); from
// then on it is only read, and the handle itself is safe for many threads. Tests set it the same
// way, before they start anything that reads it.

#include <expected>
#include <memory>

#include "base/error.hpp"
#include "db/database.hpp"
#include "db/db.hpp"
#include "internal/config/config.hpp"

namespace app {

// The name service's database handle; empty until the connection is made.
extern std::shared_ptr<db::Database> MainDB;

// Connects MainDB when the `maindb` section names a host, then loads the name pool.
base::Error Init();

// Opens a pool on the section's data source and pings it. Errors are returned unchanged.
std::expected<db::DatabasePtr, base::Error> connMySQL(const config::DatabaseSection& d);

}  // namespace app
