#pragma once

// The bytes that server connections hold for frames that have not yet arrived whole, counted
// against one bound shared by the connections that use the budget (by default every server of
// the process). A connection asks for the storage of its read buffer before it grows it; when
// the budget cannot give it, the holders of the most bytes are evicted (their connections close,
// which gives their bytes back) until what is left would fit, and the asking connection waits
// for those bytes unless it is itself among the largest. Closing rather than pausing the
// largest holders keeps the memory for peers that finish their frames: a paused holder keeps
// its bytes until its frame's time runs out.
//
// Thread contract: thread-safe. A holder's Evict and Wake are called with the budget's lock
// held and must only post to the holder's loop.

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace tessel {

class FrameBudget {
 public:
  static constexpr std::size_t kDefaultLimit = 256u << 20;

  // A connection that holds bytes of the budget.
  class Holder {
   public:
    virtual ~Holder() = default;
    // The budget needs the holder's bytes back: close.
    virtual void Evict() = 0;
    // Bytes were given back: ask again.
    virtual void Wake() = 0;
  };

  enum class Grant {
    kGranted,  // the holder now holds what it asked for
    kWait,     // larger holders were evicted; Wake follows once bytes come back
    kEvicted,  // the holder itself is among the largest: it must close
  };

  explicit FrameBudget(std::size_t limit = kDefaultLimit) : limit_(limit) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // The budget of the servers that are given none of their own.
  static const std::shared_ptr<FrameBudget>& Process();

  // Sets what `holder` holds to `bytes`. Less than before is always granted (and wakes the
  // waiting holders); more only within the limit.
  Grant Charge(Holder& holder, std::size_t bytes);
  // The holder holds nothing any more and waits for nothing (it closed). Idempotent.
  void Drop(Holder& holder);

  std::size_t Limit() const;
  // Bytes held now, and the most ever held at once.
  std::size_t Used() const;
  std::size_t Peak() const;

 private:
  struct Held {
    std::size_t bytes = 0;
    bool evicted = false;
  };

  void releasedLocked();

  mutable std::mutex mu_;
  std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  std::unordered_map<Holder*, Held> holders_;
  std::unordered_set<Holder*> waiting_;
};

}  // namespace tessel
