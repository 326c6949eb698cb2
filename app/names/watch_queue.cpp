/*
 * Times out watches with a single timer over a list linked through slots, whose indexes serve as
 * tickets. Start appends a watch; then either Join takes it out while pending, or OnTimer moves it
 * to expiring and passes its ticket to the callback, which leads to Finish. Both ways free the
 * slot, but the watch counts until Ended is called after the report. `mu_` guards all the changing
 * state.
 */
#include "app/names/watch_queue.hpp"

#include <boost/asio/error.hpp>

namespace app {

namespace {
constexpr std::uint32_t kNil = UINT32_MAX;
}  // namespace

std::shared_ptr<WatchQueue> WatchQueue::Create(asio::io_context& loop,
                                               std::chrono::nanoseconds timeout,
                                               OnExpired on_expired) {
  // A shared_ptr must own the queue, since Arm takes a weak pointer to it.
  return std::shared_ptr<WatchQueue>(new WatchQueue(loop, timeout, std::move(on_expired)));
}

WatchQueue::WatchQueue(asio::io_context& loop, std::chrono::nanoseconds timeout,
                       OnExpired on_expired)
    : timeout_(timeout), on_expired_(std::move(on_expired)), timer_(loop) {}

void WatchQueue::Start(Watch w) {
  std::lock_guard lock(mu_);
  if (closed_) {
    return;
  }
  std::uint32_t t;
  if (!spare_.empty()) {
    t = spare_.back();
    spare_.pop_back();
  } else {
    t = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[t];
  // Read under the lock: with one timeout for all watches and a steady clock, appending at the
  // tail keeps the list in deadline order.
  const Clock::time_point now = Clock::now();
  s.deadline =
      timeout_.count() > 0 ? now + std::chrono::duration_cast<Clock::duration>(timeout_) : now;
  s.state = State::kPending;
  w.started = now;
  CountPending(w.table, true);
  s.prev = tail_;
  s.next = kNil;
  (tail_ != kNil ? slots_[tail_].next : head_) = t;
  tail_ = t;
  // A watch that loses its signal to this one still runs out its time; its join can no longer
  // reach it.
  assigning_.Store(w.name, t);
  // Moved last, because the name is still needed for the index above.
  s.w = std::move(w);
  ++count_;
  ++pending_;
  // A timer already armed fires no later than this deadline. It is not moved when its watch joins:
  // with a timeout of 10 s, watches started at 0 s and 2 s and the first joined at 5 s, it fires
  // at 10 s, finds nothing due and is armed again for 12 s.
  if (!armed_) {
    Arm(s.deadline);
  }
}

void WatchQueue::Arm(Clock::time_point at) {
  armed_ = true;
  // OnTimer compares this number with the latest one and ignores a handler from an earlier arming.
  const std::uint64_t seq = ++arm_seq_;
  timer_.expires_at(at);
  // The weak pointer keeps a waiting timer from holding the queue alive.
  timer_.async_wait([weak = weak_from_this(), seq](const base::error_code& ec) {
    if (ec) {
      return;
    }
    if (auto self = weak.lock()) {
      self->OnTimer(seq);
    }
  });
}

// On the loop: takes the expired watches off the queue and hands them on.
void WatchQueue::OnTimer(std::uint64_t seq) {
  std::vector<std::uint32_t> expired;
  {
    std::lock_guard lock(mu_);
    if (closed_ || seq != arm_seq_) {
      return;
    }
    armed_ = false;
    const Clock::time_point now = Clock::now();
    while (head_ != kNil && slots_[head_].deadline <= now) {
      const std::uint32_t t = head_;
      Unlink(t);
      // The slot is kept until Finish, so the ticket stays valid and a late join can still mark
      // it.
      slots_[t].state = State::kExpiring;
      --pending_;
      CountPending(slots_[t].w.table, false);
      expired.push_back(t);
    }
    if (head_ != kNil) {
      Arm(slots_[head_].deadline);
    }
  }
  // Called without the lock, since the callback may call TableOf or Finish, which take it
  // themselves.
  if (!expired.empty()) {
    on_expired_(std::move(expired));
  }
}

// `t` must be in the list: for a slot with no neighbours this sets both head and tail to kNil,
// which would drop the whole queue.
void WatchQueue::Unlink(std::uint32_t t) {
  Slot& s = slots_[t];
  (s.prev != kNil ? slots_[s.prev].next : head_) = s.next;
  (s.next != kNil ? slots_[s.next].prev : tail_) = s.prev;
  s.prev = s.next = kNil;
}

void WatchQueue::Release(std::uint32_t t) {
  Slot& s = slots_[t];
  // Needs the name, so it comes before the watch is cleared. After this the next Start may reuse
  // the ticket, so callers copy the watch first.
  assigning_.Remove(s.w.name, t);
  s.state = State::kUnused;
  s.w = Watch{};
  spare_.push_back(t);
}

void WatchQueue::Ended() {
  std::lock_guard lock(mu_);
  --count_;
  changed_.notify_all();
}

std::optional<WatchQueue::Watch> WatchQueue::Join(std::string_view name) {
  std::lock_guard lock(mu_);
  const std::optional<std::uint32_t> t = assigning_.Find(name);
  if (!t) {
    return std::nullopt;
  }
  Slot& s = slots_[*t];
  assigning_.Remove(name, *t);
  // Time has already run out, so Finish will return this watch; returning it here too would have
  // it reported and counted down twice.
  if (s.state != State::kPending) {
    s.state = State::kJoined;  // its recycle, already on its way, sees the join
    return std::nullopt;
  }
  Unlink(*t);
  --pending_;
  CountPending(s.w.table, false);
  Watch w = s.w;
  Release(*t);
  return w;
}

std::uint32_t WatchQueue::TableOf(std::uint32_t ticket) {
  std::lock_guard lock(mu_);
  return slots_[ticket].w.table;
}

// Call once per ticket: a second release would list the slot as spare twice, and two watches would
// then share it.
std::pair<WatchQueue::Watch, bool> WatchQueue::Finish(std::uint32_t ticket) {
  std::lock_guard lock(mu_);
  Slot& s = slots_[ticket];
  // Read before Release overwrites the state.
  const bool joined = s.state == State::kJoined;
  Watch w = s.w;
  Release(ticket);
  return {std::move(w), joined};
}

std::size_t WatchQueue::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

void WatchQueue::CountPending(std::uint32_t table, bool up) {
  // Grows on the first watch of a table: table 3 makes four counters. A count goes down only after
  // it went up, so the index exists by then.
  if (table >= pendingOf_.size()) {
    pendingOf_.resize(table + 1, 0);
  }
  pendingOf_[table] = up ? pendingOf_[table] + 1 : pendingOf_[table] - 1;
}

std::size_t WatchQueue::PendingOf(std::uint32_t table) {
  std::lock_guard lock(mu_);
  return table < pendingOf_.size() ? pendingOf_[table] : 0;
}

void WatchQueue::PendingSince(const std::vector<std::string_view>& names,
                              std::vector<Clock::time_point>& since) {
  // Names without a pending watch keep this zero time, including those whose watch has expired but
  // is not finished.
  since.assign(names.size(), Clock::time_point{});
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (const std::optional<std::uint32_t> t = assigning_.Find(names[i]);
        t && slots_[*t].state == State::kPending) {
      since[i] = slots_[*t].w.started;
    }
  }
}

std::size_t WatchQueue::Pending() {
  std::lock_guard lock(mu_);
  return pending_;
}

bool WatchQueue::WaitCount(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // True at once if few enough are left. Ended and Close wake it, as they are what lowers the
  // count.
  return changed_.wait_for(lock, limit, [&] { return count_ <= n; });
}

void WatchQueue::Close() {
  std::lock_guard lock(mu_);
  if (closed_) {
    return;
  }
  closed_ = true;
  // A handler already queued may still run despite the cancel; it then sees `closed_` and returns.
  timer_.cancel();
  while (head_ != kNil) {
    const std::uint32_t t = head_;
    Unlink(t);
    --pending_;
    CountPending(slots_[t].w.table, false);
    Release(t);
    // Dropped watches are never reported, so they are counted off here. With 3 pending and 2
    // expired, 2 remain until their Ended calls.
    --count_;
  }
  changed_.notify_all();
}

}  // namespace app
