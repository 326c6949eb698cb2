#pragma once

// The watches on names just handed out. Every watch waits the same time for its server to join,
// so the pending ones form queues in deadline order, each served by one timer; a join takes its
// watch out of its queue at once. The watches are spread over shards by the hash of their name,
// each with its own lock, slots, join signals, queue and timer (the timers spread over the
// loops): hand-outs on different loops rarely meet on one lock, and a name's signal is always in
// the shard its name picks, so a later hand-out of a name still replaces the signal of an
// earlier one. Expired watches are handed to `on_expired` (on the timer's loop), whose job is to
// finish each of them, typically on the short lane. Thread-safe; a shard's lock is taken after
// the name pool's locks and nothing else is taken while it is held. Once the watches have
// reached their peak after a Reserve, starting, joining and finishing them touch no allocator.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/names/join_index.hpp"
#include "app/names/pool_locks.hpp"
#include "base/asio.hpp"

namespace app {

class WatchQueue : public std::enable_shared_from_this<WatchQueue> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kShards = 16;

  // What a watch is about: a table of the pool, a server ID and the hand-out. Its name is kept
  // by the queue.
  struct Watch {
    std::uint32_t table = 0;
    std::uint32_t id = 0;
    std::uint32_t generation = 0;
    Clock::time_point started{};  // set by Start: when the name was handed out
  };
  using OnExpired = std::function<void(std::vector<std::uint32_t> tickets)>;

  // `timeout` <= 0: watches expire at once. The shards' timers live on `loops` in turn.
  static std::shared_ptr<WatchQueue> Create(std::vector<asio::io_context*> loops,
                                            std::chrono::nanoseconds timeout, OnExpired on_expired);
  WatchQueue(const WatchQueue&) = delete;
  WatchQueue& operator=(const WatchQueue&) = delete;

  // Makes room for `n` watches at once (the names of the tables); the join signals get room for
  // a bounded share of them and grow to the peak of the watches that run at once.
  void Reserve(std::size_t n);

  // Starts a watch of `name`, begun at `now`, and stores its join signal under the name.
  // Nothing once closed.
  void Start(const Watch& w, std::string_view name, Clock::time_point now);
  // A join posted to the signal stored under `name`. A pending watch ends here: it is returned
  // for the caller to report, who then calls Ended(name). A watch whose time ran out and whose
  // recycle has not run yet is only marked: its recycle then treats it as joined.
  std::optional<Watch> Join(std::string_view name);
  // The table of an expired watch handed to `on_expired`.
  std::uint32_t TableOf(std::uint32_t ticket);
  // Ends an expired watch handed to `on_expired`: its record, and whether a join reached it; its
  // name goes into `name` (whose memory is reused). The caller reports it, then calls
  // Ended(name).
  std::pair<Watch, bool> Finish(std::uint32_t ticket, std::string& name);
  // A watch of `name` returned by Join or Finish has been reported: it no longer counts.
  void Ended(std::string_view name);

  // Watches that have not ended (pending, or expired and not finished).
  std::size_t Count();
  // Of those, the ones still waiting for their time to run out.
  std::size_t Pending();
  // Slots the shards hold, used or not.
  std::size_t Capacity();
  // The pending watches of one table (being assigned).
  std::size_t PendingOf(std::uint32_t table);
  // For each of `names`, the hand-out time of the pending watch whose join signal is stored
  // under it, or time_point{} when none is; each shard's lock once at most per name.
  void PendingSince(const std::vector<std::string_view>& names,
                    std::vector<Clock::time_point>& since);
  // Every watch waits this long.
  std::chrono::nanoseconds Timeout() const { return timeout_; }
  // Waits until at most `n` watches are left; false when `limit` passed first.
  bool WaitCount(std::size_t n, std::chrono::milliseconds limit);
  // Cancels the timers and drops the pending watches; expired ones still finish. Idempotent.
  void Close();

 private:
  enum class State : std::uint8_t { kPending, kExpiring, kJoined, kUnused };
  struct Slot {
    Watch w;
    std::string name;  // keeps its memory when the slot is used again
    std::size_t hash = 0;
    Clock::time_point deadline{};
    std::uint32_t prev = UINT32_MAX;
    std::uint32_t next = UINT32_MAX;
    State state = State::kUnused;
    bool indexed = false;  // its signal is in `assigning`
  };
  struct alignas(64) Shard {
    explicit Shard(asio::io_context& loop) : timer(loop) {}
    BriefMutex mu;
    std::vector<Slot> slots;
    std::vector<std::uint32_t> spare;  // unused slots
    JoinIndex assigning;
    std::uint32_t head = UINT32_MAX;
    std::uint32_t tail = UINT32_MAX;
    std::size_t count = 0;
    std::size_t pending = 0;
    asio::steady_timer timer;
    bool armed = false;
    std::uint64_t arm_seq = 0;
    std::vector<std::size_t> pendingOf;  // pending watches by table
    // The rest need mu held.
    void Unlink(std::uint32_t t);
    void Release(std::uint32_t t);
    void CountPending(std::uint32_t table, bool up);
    auto NameOf() const {
      return [this](std::uint32_t t) -> std::string_view { return slots[t].name; };
    }
  };

  WatchQueue(std::vector<asio::io_context*> loops, std::chrono::nanoseconds timeout,
             OnExpired on_expired);

  static std::uint32_t ShardOf(std::size_t hash) {
    return static_cast<std::uint32_t>((hash >> 40) % kShards);
  }
  static std::uint32_t Ticket(std::uint32_t shard, std::uint32_t slot) {
    return slot * kShards + shard;
  }
  // Needs the shard's lock.
  void Arm(std::uint32_t shard, Clock::time_point at);
  void OnTimer(std::uint32_t shard, std::uint64_t seq);
  // Wakes WaitCount callers, if any.
  void Changed();

  const std::chrono::nanoseconds timeout_;
  const OnExpired on_expired_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<bool> closed_{false};

  std::atomic<int> waiters_{0};
  std::mutex waitMu_;
  std::condition_variable changed_;
};

}  // namespace app
