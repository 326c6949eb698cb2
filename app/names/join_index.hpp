#pragma once

// `assigning`: the join signal of each name being handed out, as the ticket of the watch that
// waits for the name's server. One signal per name: a later hand-out of the same name replaces
// the earlier one. Not thread-safe: the watch queue guards it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace app {

class JoinIndex {
 public:
  // Stores `ticket` under `name`; the ticket stored there before, if any, is returned and is no
  // longer reachable by name.
  std::optional<std::uint32_t> Store(std::string_view name, std::uint32_t ticket);
  std::optional<std::uint32_t> Find(std::string_view name) const;
  // Removes the signal under `name` if it is still `ticket`'s.
  void Remove(std::string_view name, std::uint32_t ticket);
  std::size_t Size() const { return by_name_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> by_name_;
};

}  // namespace app
