#pragma once

// The database module: a handle over a MySQL connection pool that runs statements and returns
// rows as texts, and the statement builder `SB`.
//
// Contract used by the rest of the service (the db module may add to it, not change it):
//   auto handle = db::Database::Open("mysql", dsn);            // expected<shared_ptr<Database>>
//   handle.value()->SetMaxIdleConns(n); ->SetConnMaxLifetime(0); ->SetMaxOpenConns(n);
//   base::Error e = handle.value()->Ping();
//   auto rows = db::Select("ID, ServerName").DB(handle).From(t).Where(cond).Query();
//   for (const db::OneRow& r : *rows) { r.GetInt("ID"); r.Get("ServerName"); }
//   db::Quote(text); db::Atoi(text); db::Atoi(text, 7);
//
// Module state (db.cpp): `WrapSymbol`, `Obj`, `Cache` and the statement queue, whose worker
// starts with the process and ends at its exit. Each header states its own thread contract.

#include "base/error.hpp"
#include "db/cache.hpp"
#include "db/database.hpp"
#include "db/dsn.hpp"
#include "db/queue.hpp"
#include "db/row.hpp"
#include "db/sb.hpp"
#include "db/text.hpp"
#include "db/value.hpp"
