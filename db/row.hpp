#pragma once

// Result rows: each row maps column names to their values as text.
// Plain values; a row belongs to whoever holds it.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace db {

// One result row: column name -> value as text (SQL NULL reads as the empty text).
class OneRow {
 public:
  // The column's text; empty when the row has no such column.
  std::string Get(std::string_view field) const;
  // Atoi of the column's text; 0 when the row has no such column.
  std::int64_t GetInt(std::string_view field) const;

  std::unordered_map<std::string, std::string> columns;
};

// The rows in the order the database returned them.
using Results = std::vector<OneRow>;

}  // namespace db
