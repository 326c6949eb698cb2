/*
 * Looks columns up by exact name with find, so reading a missing column does not add it to the
 * row.
 */
#include "db/row.hpp"

#include "db/text.hpp"

namespace db {

std::string OneRow::Get(std::string_view field) const {
  auto it = columns.find(std::string(field));
  return it == columns.end() ? std::string() : it->second;
}

std::int64_t OneRow::GetInt(std::string_view field) const {
  auto it = columns.find(std::string(field));
  return it == columns.end() ? 0 : Atoi(it->second);
}

}  // namespace db
