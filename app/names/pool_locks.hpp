#pragma once

// Locks of the name pool made so that callers on different event loops do not queue on one
// cache line: the pool's `mu` and the watch queue's shards.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace app {

// A reader/writer lock whose readers do not share a reader count: each thread reads through one
// of kSlots locks of its own cache line, and a writer takes all of them. Reads are
// the pool's every call; writes are a reload's brief swap. A thread releases a read on the
// thread that took it (std::shared_lock in one function).
class ReaderShardedMutex {
 public:
  static constexpr std::size_t kSlots = 16;

  // A writer never waits while it holds slots: readers of a slot it holds would wait with it
  // (a GetName on a loop behind a /status visit or a batch of recycles on another slot). It
  // waits for a busy slot holding none, then starts over.
  void lock() {
    std::size_t held = 0;  // slots_[0, held) are held
    while (held < kSlots) {
      if (slots_[held].m.try_lock()) {
        ++held;
        continue;
      }
      for (std::size_t i = held; i-- > 0;) {
        slots_[i].m.unlock();
      }
      slots_[held].m.lock();
      slots_[held].m.unlock();
      held = 0;
    }
  }
  void unlock() {
    for (std::size_t i = kSlots; i-- > 0;) {
      slots_[i].m.unlock();
    }
  }
  void lock_shared() { slots_[Mine()].m.lock_shared(); }
  void unlock_shared() { slots_[Mine()].m.unlock_shared(); }

 private:
  struct alignas(64) Slot {
    std::shared_mutex m;
  };
  static std::size_t Mine() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return mine;
  }

  std::array<Slot, kSlots> slots_;
};

// A mutex for sections of a few dozen instructions (a shard of the watch queue) that threads of
// several loops may enter at once: a caller that finds it taken watches it for a short while
// before it sleeps, since the holder is about to leave, and a sleep and a wake-up cost far more
// than the section. The state is 0 free, 1 taken, 2 taken with sleepers.
class BriefMutex {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      std::uint32_t free = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(free, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      Pause();
    }
    while (state_.exchange(2, std::memory_order_acquire) != 0) {
      state_.wait(2, std::memory_order_relaxed);
    }
  }
  bool try_lock() {
    std::uint32_t free = 0;
    return state_.compare_exchange_strong(free, 1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) {
      state_.notify_one();
    }
  }

 private:
  static constexpr int kSpins = 100;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<std::uint32_t> state_{0};
};

}  // namespace app
