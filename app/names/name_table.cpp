/*
 * Stores names in one growing arena and finds entries through arrays of slots probed linearly from
 * a hash. Slot counts are powers of two, so a mask picks the slot, and empty slots must remain,
 * since one of them ends a failed search. A load calls Reset, then Add or Rename for its rows,
 * then IndexNames; until then FindName finds nothing. Entries refer to each other by index, so the
 * links survive when the array moves.
 */
#include "app/names/name_table.hpp"

#include <sys/mman.h>

#include <bit>
#include <functional>
#include <new>

namespace app {

void* MapBytes(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    throw std::bad_alloc();
  }
  return p;
}

// `bytes` must be the size that was mapped: BigAllocator computes it from the same element count
// both times, which also picks the same branch.
void UnmapBytes(void* p, std::size_t bytes) noexcept { ::munmap(p, bytes); }

namespace {

// Callers mask the low bits, and the low bits of a product depend only on the low bits of the ID.
// The shift moves better mixed bits down there.
std::size_t HashId(std::uint32_t id) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ULL) >> 29);
}

std::size_t HashName(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

// At most half full, so that probes stay short.
std::size_t NameTable::SlotsFor(std::size_t n) {
  // For example, 8 entries get 16 slots and 9 get 32; an empty table still gets 16.
  return std::bit_ceil(std::max<std::size_t>(16, 2 * n));
}

void NameTable::Reset(std::size_t n, std::size_t bytes) {
  entries_.clear();
  entries_.reserve(n);
  arena_.clear();
  arena_.reserve(bytes);
  by_id_.assign(SlotsFor(n), kNone);
  by_name_.clear();
  free_head_ = free_tail_ = kNone;
  freed_seq_ = 0;
  free_count_ = 0;
}

// Compares no IDs: a second entry with the same ID would land in a later slot, where FindId would
// not reach it.
void NameTable::InsertId(std::uint32_t i) {
  const std::size_t mask = by_id_.size() - 1;
  for (std::size_t s = HashId(entries_[i].id) & mask;; s = (s + 1) & mask) {
    if (by_id_[s] == kNone) {
      by_id_[s] = i;
      return;
    }
  }
}

std::uint32_t NameTable::Add(std::uint32_t id, std::string_view name) {
  // Runs before the new entry is appended, so the loop re-files just the old ones. With 16 slots
  // the ninth entry gives 18 > 16 and moves the index to 32; a table never Reset gets its first 16
  // here.
  if (2 * (entries_.size() + 1) > by_id_.size()) {
    by_id_.assign(SlotsFor(entries_.size() + 1), kNone);
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
      InsertId(i);
    }
  }
  Entry e;
  e.id = id;
  // An offset, because the arena may move as it grows. That also ends views obtained from Name,
  // and `name` itself must not point into the arena.
  e.name_off = static_cast<std::uint32_t>(arena_.size());
  e.name_len = static_cast<std::uint32_t>(name.size());
  arena_.insert(arena_.end(), name.begin(), name.end());
  const auto i = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back(e);
  InsertId(i);
  return i;
}

// The old bytes stay in the arena until Reset. The index by name is not touched, so this belongs
// before IndexNames.
void NameTable::Rename(std::uint32_t i, std::string_view name) {
  entries_[i].name_off = static_cast<std::uint32_t>(arena_.size());
  entries_[i].name_len = static_cast<std::uint32_t>(name.size());
  arena_.insert(arena_.end(), name.begin(), name.end());
}

void NameTable::IndexNames() {
  by_name_.assign(SlotsFor(entries_.size()), kNone);
  const std::size_t mask = by_name_.size() - 1;
  // Backwards, so that each chain lists its entries in table order.
  for (std::uint32_t i = static_cast<std::uint32_t>(entries_.size()); i-- > 0;) {
    const std::string_view name = Name(i);
    for (std::size_t s = HashName(name) & mask;; s = (s + 1) & mask) {
      if (by_name_[s] == kNone) {
        entries_[i].same_name = kNone;
        by_name_[s] = i;
        break;
      }
      // Different names can share a run of slots, so the text decides. If entries 2 and 5 share a
      // name, 5 takes the slot first; then 2 links to 5 and replaces it, and FindName returns 2.
      if (Name(by_name_[s]) == name) {
        entries_[i].same_name = by_name_[s];
        by_name_[s] = i;
        break;
      }
    }
  }
}

std::uint32_t NameTable::FindId(std::uint32_t id) const {
  // Without slots the mask would wrap around to all ones and the probe would read outside the
  // array.
  if (by_id_.empty()) {
    return kNone;
  }
  const std::size_t mask = by_id_.size() - 1;
  for (std::size_t s = HashId(id) & mask;; s = (s + 1) & mask) {
    const std::uint32_t i = by_id_[s];
    if (i == kNone || entries_[i].id == id) {
      return i;
    }
  }
}

std::uint32_t NameTable::FindName(std::string_view name) const {
  if (by_name_.empty()) {
    return kNone;
  }
  const std::size_t mask = by_name_.size() - 1;
  for (std::size_t s = HashName(name) & mask;; s = (s + 1) & mask) {
    const std::uint32_t i = by_name_[s];
    if (i == kNone || Name(i) == name) {
      return i;
    }
  }
}

// The entry must not be queued already, or its old links would be lost; MarkFree checks this.
// `used` is left alone.
void NameTable::PushFree(std::uint32_t i) {
  Entry& e = entries_[i];
  e.in_free = true;
  ++free_count_;
  e.freed = freed_seq_++;
  e.free_next = kNone;
  e.free_prev = free_tail_;
  (free_tail_ != kNone ? entries_[free_tail_].free_next : free_head_) = i;
  free_tail_ = i;
}

std::uint32_t NameTable::PopFree() {
  const std::uint32_t i = free_head_;
  if (i != kNone) {
    RemoveFree(i);
  }
  return i;
}

// Does nothing for an entry outside the queue, so MarkUsed also works on one that PopFree has just
// taken.
void NameTable::RemoveFree(std::uint32_t i) {
  Entry& e = entries_[i];
  if (!e.in_free) {
    return;
  }
  (e.free_prev != kNone ? entries_[e.free_prev].free_next : free_head_) = e.free_next;
  (e.free_next != kNone ? entries_[e.free_next].free_prev : free_tail_) = e.free_prev;
  e.free_prev = e.free_next = kNone;
  e.in_free = false;
  --free_count_;
}

void NameTable::MarkUsed(std::uint32_t i) {
  entries_[i].used = true;
  RemoveFree(i);
}

void NameTable::MarkFree(std::uint32_t i) {
  entries_[i].used = false;
  // An entry already queued keeps its place and its `freed` number.
  if (!entries_[i].in_free) {
    PushFree(i);
  }
}

std::size_t NameTable::Bytes() const {
  return entries_.capacity() * sizeof(Entry) + arena_.capacity() +
         (by_id_.capacity() + by_name_.capacity()) * sizeof(std::uint32_t);
}

// ---- ServerApps ----

std::uint32_t ServerApps::Find(std::uint32_t id) const {
  // ID 0 marks an empty slot, so looking it up would match one and return application 0.
  if (slots_.empty() || id == 0) {
    return kNone;
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = HashId(id) & mask;; s = (s + 1) & mask) {
    if (slots_[s].id == id) {
      return slots_[s].app;
    }
    if (slots_[s].id == 0) {
      return kNone;
    }
  }
}

void ServerApps::Set(std::uint32_t id, std::uint32_t app) {
  // Checked before the search, so replacing the application of a known ID can also grow the array.
  if (2 * (size_ + 1) > slots_.size()) {
    Grow();
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = HashId(id) & mask;; s = (s + 1) & mask) {
    if (slots_[s].id == id) {
      slots_[s].app = app;
      return;
    }
    if (slots_[s].id == 0) {
      slots_[s] = Slot{id, app};
      ++size_;
      return;
    }
  }
}

void ServerApps::Grow() {
  // Allocated before the swap: if memory runs out, the map is unchanged. After the swap `old`
  // holds the filed slots and `slots_` the empty ones.
  BigVector<Slot> old(std::max<std::size_t>(16, slots_.size() * 2));
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& o : old) {
    if (o.id == 0) {
      continue;
    }
    for (std::size_t s = HashId(o.id) & mask;; s = (s + 1) & mask) {
      if (slots_[s].id == 0) {
        slots_[s] = o;
        break;
      }
    }
  }
}

void ServerApps::CopyFrom(const ServerApps& other) {
  // The slot positions depend on the array's size, so the whole array is copied, empty slots
  // included.
  slots_.assign(other.slots_.begin(), other.slots_.end());
  size_ = other.size_;
}

}  // namespace app
