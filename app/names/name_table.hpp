#pragma once

// The compact storage of one application's names: entries in one array, their names in one
// arena, an index by server ID and one by name (open addressing), and the queue of free entries
// linked through the entries by index. A million names take about 60 MB. Not thread-safe: the
// name pool guards it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// Gives arrays of a megabyte or more their own mapping, so that the memory of a table that a
// reload replaced goes back to the system at once instead of staying in the allocator's arenas.
template <class T>
struct BigAllocator {
  using value_type = T;
  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}
  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n) noexcept;
  friend bool operator==(const BigAllocator&, const BigAllocator&) { return true; }
};

void* MapBytes(std::size_t bytes);  // throws std::bad_alloc
void UnmapBytes(void* p, std::size_t bytes) noexcept;
inline constexpr std::size_t kBigArrayBytes = std::size_t{1} << 20;

template <class T>
T* BigAllocator<T>::allocate(std::size_t n) {
  if (n * sizeof(T) >= kBigArrayBytes) {
    return static_cast<T*>(MapBytes(n * sizeof(T)));
  }
  return std::allocator<T>().allocate(n);
}

template <class T>
void BigAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  if (n * sizeof(T) >= kBigArrayBytes) {
    UnmapBytes(p, n * sizeof(T));
  } else {
    std::allocator<T>().deallocate(p, n);
  }
}

template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

class NameTable {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  struct Entry {
    std::uint32_t id = 0;
    std::uint32_t name_off = 0;
    std::uint32_t name_len = 0;
    std::uint32_t same_name = kNone;  // next entry of this table with the same name
    std::uint32_t free_prev = kNone;
    std::uint32_t free_next = kNone;
    std::uint32_t generation = 0;  // the hand-out that last marked it used; 0: none
    std::uint32_t freed = 0;       // when it became free: orders the free queue
    bool used = false;
    bool in_free = false;
    std::uint8_t how = 0;  // how it became used last: the pool's UsedHow
  };

  NameTable() = default;
  NameTable(NameTable&&) noexcept = default;
  NameTable& operator=(NameTable&&) noexcept = default;
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  std::size_t Size() const { return entries_.size(); }
  // Entries in the free queue: the free ones once the table is built.
  std::size_t FreeCount() const { return free_count_; }
  Entry& At(std::uint32_t i) { return entries_[i]; }
  const Entry& At(std::uint32_t i) const { return entries_[i]; }
  std::string_view Name(std::uint32_t i) const {
    return std::string_view(arena_.data() + entries_[i].name_off, entries_[i].name_len);
  }

  // Empties the table and makes room for `n` entries with `bytes` of names.
  void Reset(std::size_t n, std::size_t bytes);
  // Adds an entry (free, not queued) for an ID that the table does not have yet.
  std::uint32_t Add(std::uint32_t id, std::string_view name);
  // Gives an existing entry another name (a later row of the same ID).
  void Rename(std::uint32_t i, std::string_view name);
  // Builds the index by name; call once every entry is added.
  void IndexNames();

  std::uint32_t FindId(std::uint32_t id) const;
  // The first entry with this name; the others follow through `same_name`.
  std::uint32_t FindName(std::string_view name) const;

  // The free queue, longest free first.
  void PushFree(std::uint32_t i);
  std::uint32_t PopFree();
  void RemoveFree(std::uint32_t i);
  // Marks an entry used or free, keeping the free queue in step.
  void MarkUsed(std::uint32_t i);
  void MarkFree(std::uint32_t i);

  // Heap bytes held (capacity, not size).
  std::size_t Bytes() const;

 private:
  static std::size_t SlotsFor(std::size_t n);
  void InsertId(std::uint32_t i);

  BigVector<Entry> entries_;
  BigVector<char> arena_;
  BigVector<std::uint32_t> by_id_;    // entry index or kNone; a power of two in size
  BigVector<std::uint32_t> by_name_;  // first entry of a name or kNone
  std::uint32_t free_head_ = kNone;
  std::uint32_t free_tail_ = kNone;
  std::uint32_t freed_seq_ = 0;
  std::size_t free_count_ = 0;
};

// Server ID -> the index of the application table that a load filed it under last. Open
// addressing; nothing is ever removed (an ID stays filed under its last application).
class ServerApps {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::uint32_t Find(std::uint32_t id) const;
  void Set(std::uint32_t id, std::uint32_t app);
  // Copies `other` into this one, reusing this one's memory.
  void CopyFrom(const ServerApps& other);
  std::size_t Size() const { return size_; }
  std::size_t Bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    std::uint32_t id = 0;  // 0: empty (ID 0 is never filed)
    std::uint32_t app = 0;
  };
  void Grow();

  BigVector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace app
