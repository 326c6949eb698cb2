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

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace db {

using base::Error;

// One result row: column name -> value as text (SQL NULL reads as the empty text).
class OneRow {
 public:
  // The column's text; empty when the row has no such column.
  std::string Get(std::string_view field) const;
  // Atoi of the column's text; 0 when the row has no such column.
  std::int64_t GetInt(std::string_view field) const;

  std::unordered_map<std::string, std::string> columns;
};

using Results = std::vector<OneRow>;

class Database;
using DatabasePtr = std::shared_ptr<Database>;

// The decimal value of the text (optional sign, no blanks); when it does not parse, the default
// if one is given, else 0.
std::int64_t Atoi(std::string_view text, std::optional<std::int64_t> def = std::nullopt);

// Removes every single quote, then doubles every backslash.
std::string Quote(std::string_view text);

}  // namespace db
