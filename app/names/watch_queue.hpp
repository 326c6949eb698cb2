#pragma once

// The watches on names just handed out. Every watch waits the same time for its server to join,
// so the pending ones form one queue in deadline order, served by one timer on a loop; a join
// takes its watch out of the queue at once. Expired watches are handed to `on_expired` (on the
// loop), whose job is to finish each of them, typically on the short lane. Thread-safe; its
// lock is taken after the name pool's locks and nothing else is taken while it is held.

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
#include "base/asio.hpp"

namespace app {

class WatchQueue : public std::enable_shared_from_this<WatchQueue> {
 public:
  using Clock = std::chrono::steady_clock;

  // What a watch is about: a table of the pool, a server ID, the hand-out and the name.
  struct Watch {
    std::uint32_t table = 0;
    std::uint32_t id = 0;
    std::uint32_t generation = 0;
    std::string name;
    Clock::time_point started{};  // set by Start: when the name was handed out
  };
  using OnExpired = std::function<void(std::vector<std::uint32_t> tickets)>;

  // `timeout` <= 0: watches expire at once. The timer lives on `loop`.
  static std::shared_ptr<WatchQueue> Create(asio::io_context& loop,
                                            std::chrono::nanoseconds timeout, OnExpired on_expired);
  WatchQueue(const WatchQueue&) = delete;
  WatchQueue& operator=(const WatchQueue&) = delete;

  // Starts a watch and stores its join signal under its name. Nothing once closed.
  void Start(Watch w);
  // A join posted to the signal stored under `name`. A pending watch ends here: it is returned
  // for the caller to report, who then calls Ended. A watch whose time ran out and whose recycle
  // has not run yet is only marked: its recycle then treats it as joined.
  std::optional<Watch> Join(std::string_view name);
  // The table of an expired watch handed to `on_expired`.
  std::uint32_t TableOf(std::uint32_t ticket);
  // Ends an expired watch handed to `on_expired`: its record, and whether a join reached it.
  // The caller reports it, then calls Ended.
  std::pair<Watch, bool> Finish(std::uint32_t ticket);
  // A watch returned by Join or Finish has been reported: it no longer counts.
  void Ended();

  // Watches that have not ended (pending, or expired and not finished).
  std::size_t Count();
  // Of those, the ones still waiting for their time to run out.
  std::size_t Pending();
  // The pending watches of one table (being assigned).
  std::size_t PendingOf(std::uint32_t table);
  // For each of `names`, the hand-out time of the pending watch whose join signal is stored
  // under it, or time_point{} when none is; one lock for all of them.
  void PendingSince(const std::vector<std::string_view>& names,
                    std::vector<Clock::time_point>& since);
  // Every watch waits this long.
  std::chrono::nanoseconds Timeout() const { return timeout_; }
  // Waits until at most `n` watches are left; false when `limit` passed first.
  bool WaitCount(std::size_t n, std::chrono::milliseconds limit);
  // Cancels the timer and drops the pending watches; expired ones still finish. Idempotent.
  void Close();

 private:
  enum class State : std::uint8_t { kPending, kExpiring, kJoined, kUnused };
  struct Slot {
    Watch w;
    Clock::time_point deadline{};
    std::uint32_t prev = UINT32_MAX;
    std::uint32_t next = UINT32_MAX;
    State state = State::kUnused;
  };

  WatchQueue(asio::io_context& loop, std::chrono::nanoseconds timeout, OnExpired on_expired);

  // The rest need mu_ held.
  void Arm(Clock::time_point at);
  void OnTimer(std::uint64_t seq);
  void Unlink(std::uint32_t t);
  void Release(std::uint32_t t);
  void CountPending(std::uint32_t table, bool up);

  const std::chrono::nanoseconds timeout_;
  const OnExpired on_expired_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> spare_;  // unused slots
  JoinIndex assigning_;
  std::uint32_t head_ = UINT32_MAX;
  std::uint32_t tail_ = UINT32_MAX;
  std::size_t count_ = 0;
  std::size_t pending_ = 0;
  std::vector<std::size_t> pendingOf_;  // pending watches by table
  bool closed_ = false;
  asio::steady_timer timer_;
  bool armed_ = false;
  std::uint64_t arm_seq_ = 0;
};

}  // namespace app
