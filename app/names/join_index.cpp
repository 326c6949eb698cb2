/*
 * Keeps one ticket per name, the last one stored, so a replaced ticket can neither be found nor
 * remove its successor.
 */
#include "app/names/join_index.hpp"

namespace app {

std::optional<std::uint32_t> JoinIndex::Store(std::string_view name, std::uint32_t ticket) {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) {
    by_name_.emplace(std::string(name), ticket);
    return std::nullopt;
  }
  const std::uint32_t old = it->second;
  it->second = ticket;
  return old;
}

std::optional<std::uint32_t> JoinIndex::Find(std::string_view name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void JoinIndex::Remove(std::string_view name, std::uint32_t ticket) {
  auto it = by_name_.find(name);
  // After Store("x", 1) and Store("x", 2), Remove("x", 1) leaves ticket 2 in place.
  if (it != by_name_.end() && it->second == ticket) {
    by_name_.erase(it);
  }
}

}  // namespace app
