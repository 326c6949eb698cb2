#pragma once

// `assigning`: the join signal of each name being handed out, as the ticket of the watch that
// waits for the name's server. One signal per name: a later hand-out of the same name replaces
// the earlier one. The index keeps no names of its own: a slot holds a ticket and its name's
// hash, and the name is the one its watch holds (`name_of(ticket)`), so storing and removing
// touch no allocator once the slots are reserved. Open addressing with linear probing, at most
// half full; a removal shifts the probe run back instead of leaving a tombstone, so the table
// never needs a rebuild in steady state. Not thread-safe: the watch queue guards it.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace app {

class JoinIndex {
 public:
  static std::size_t HashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }

  // Makes room for `n` signals; grows, never shrinks.
  void Reserve(std::size_t n) {
    if (2 * n > slots_.size()) {
      Rebuild(std::bit_ceil(std::max<std::size_t>(16, 2 * n)));
    }
  }

  // Stores `ticket` under `name`; the ticket stored there before, if any, is returned and is no
  // longer reachable by name.
  template <class NameOf>
  std::optional<std::uint32_t> Store(std::string_view name, std::size_t hash, std::uint32_t ticket,
                                     const NameOf& name_of) {
    if (2 * (size_ + 1) > slots_.size()) {
      Rebuild(std::bit_ceil(std::max<std::size_t>(16, 4 * (size_ + 1))));
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
      Slot& slot = slots_[s];
      if (slot.ticket == kEmpty) {
        slot = Slot{ticket, static_cast<std::uint32_t>(hash)};
        ++size_;
        return std::nullopt;
      }
      if (slot.hash == static_cast<std::uint32_t>(hash) && name_of(slot.ticket) == name) {
        const std::uint32_t old = slot.ticket;
        slot.ticket = ticket;
        return old;
      }
    }
  }

  template <class NameOf>
  std::optional<std::uint32_t> Find(std::string_view name, std::size_t hash,
                                    const NameOf& name_of) const {
    const std::size_t s = Locate(name, hash, name_of);
    if (s == kNowhere) {
      return std::nullopt;
    }
    return slots_[s].ticket;
  }

  // Removes the signal under `name` and returns its ticket, if there is one.
  template <class NameOf>
  std::optional<std::uint32_t> Take(std::string_view name, std::size_t hash,
                                    const NameOf& name_of) {
    const std::size_t s = Locate(name, hash, name_of);
    if (s == kNowhere) {
      return std::nullopt;
    }
    const std::uint32_t ticket = slots_[s].ticket;
    Erase(s);
    return ticket;
  }

  // Removes the signal under `name` if it is still `ticket`'s.
  template <class NameOf>
  void Remove(std::string_view name, std::size_t hash, std::uint32_t ticket,
              const NameOf& name_of) {
    const std::size_t s = Locate(name, hash, name_of);
    if (s != kNowhere && slots_[s].ticket == ticket) {
      Erase(s);
    }
  }

  std::size_t Size() const { return size_; }
  std::size_t Capacity() const { return slots_.size() / 2; }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static constexpr std::size_t kNowhere = SIZE_MAX;
  struct Slot {
    std::uint32_t ticket = kEmpty;
    std::uint32_t hash = 0;  // the low half of the name's hash
  };

  template <class NameOf>
  std::size_t Locate(std::string_view name, std::size_t hash, const NameOf& name_of) const {
    if (slots_.empty()) {
      return kNowhere;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
      const Slot& slot = slots_[s];
      if (slot.ticket == kEmpty) {
        return kNowhere;
      }
      if (slot.hash == static_cast<std::uint32_t>(hash) && name_of(slot.ticket) == name) {
        return s;
      }
    }
  }

  // Backward-shift deletion: every slot of the probe run after `hole` that may move into it
  // does, so that lookups never stop early at a gap.
  void Erase(std::size_t hole) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = (hole + 1) & mask; slots_[s].ticket != kEmpty; s = (s + 1) & mask) {
      const std::size_t home = slots_[s].hash & mask;
      // The slot may move into the hole when its home is not in (hole, s], cyclically.
      if (((s - home) & mask) >= ((s - hole) & mask)) {
        slots_[hole] = slots_[s];
        hole = s;
      }
    }
    slots_[hole] = Slot{};
    --size_;
  }

  void Rebuild(std::size_t count) {
    std::vector<Slot> old(count);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& o : old) {
      if (o.ticket == kEmpty) {
        continue;
      }
      for (std::size_t s = o.hash & mask;; s = (s + 1) & mask) {
        if (slots_[s].ticket == kEmpty) {
          slots_[s] = o;
          break;
        }
      }
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace app
