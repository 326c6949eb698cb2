#include "app/names/watch_queue.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>

namespace app {

namespace {
constexpr std::uint32_t kNil = UINT32_MAX;
}  // namespace

std::shared_ptr<WatchQueue> WatchQueue::Create(std::vector<asio::io_context*> loops,
                                               std::chrono::nanoseconds timeout,
                                               OnExpired on_expired) {
  return std::shared_ptr<WatchQueue>(
      new WatchQueue(std::move(loops), timeout, std::move(on_expired)));
}

WatchQueue::WatchQueue(std::vector<asio::io_context*> loops, std::chrono::nanoseconds timeout,
                       OnExpired on_expired)
    : timeout_(timeout), on_expired_(std::move(on_expired)) {
  shards_.reserve(kShards);
  for (std::uint32_t k = 0; k < kShards; ++k) {
    shards_.push_back(std::make_unique<Shard>(*loops[k % loops.size()]));
  }
}

namespace {
// The join signals of a shard get room at load for this many watches; beyond that the index
// doubles as the watches peak and then keeps its size, so the steady state neither allocates nor
// rehashes. Room for every name at once would take 16 bytes per name and, spread over megabytes,
// a cache miss per hand-out and join even while few watches run (a GetName, join and leave took
// 800 ns instead of 510 with a million names).
constexpr std::size_t kSignalRoom = 4096;
}  // namespace

void WatchQueue::Reserve(std::size_t n) {
  // Names spread evenly over the shards by their hash; a quarter more leaves room for the
  // unevenness.
  const std::size_t per = n / kShards + n / kShards / 4 + 16;
  for (auto& s : shards_) {
    std::lock_guard lock(s->mu);
    if (s->slots.capacity() < per) {
      s->slots.reserve(per);
      s->spare.reserve(per);
    }
    s->assigning.Reserve(std::min(per, kSignalRoom));
  }
}

void WatchQueue::Start(const Watch& w, std::string_view name, Clock::time_point now) {
  const std::size_t hash = JoinIndex::HashOf(name);
  const std::uint32_t k = ShardOf(hash);
  Shard& s = *shards_[k];
  std::lock_guard lock(s.mu);
  if (closed_.load(std::memory_order_relaxed)) {
    return;
  }
  std::uint32_t t;
  if (!s.spare.empty()) {
    t = s.spare.back();
    s.spare.pop_back();
  } else {
    t = static_cast<std::uint32_t>(s.slots.size());
    s.slots.emplace_back();
    s.spare.reserve(s.slots.capacity());
  }
  Slot& slot = s.slots[t];
  slot.w = w;
  slot.w.started = now;
  s.CountPending(w.table, true);
  slot.name.assign(name);
  slot.hash = hash;
  slot.deadline =
      timeout_.count() > 0 ? now + std::chrono::duration_cast<Clock::duration>(timeout_) : now;
  slot.state = State::kPending;
  slot.prev = s.tail;
  slot.next = kNil;
  (s.tail != kNil ? s.slots[s.tail].next : s.head) = t;
  s.tail = t;
  // A watch that loses its signal to this one still runs out its time; its join can no longer
  // reach it.
  if (const auto lost = s.assigning.Store(name, hash, t, s.NameOf())) {
    s.slots[*lost].indexed = false;
  }
  slot.indexed = true;
  ++s.count;
  ++s.pending;
  if (!s.armed) {
    Arm(k, slot.deadline);
  }
}

void WatchQueue::Arm(std::uint32_t k, Clock::time_point at) {
  Shard& s = *shards_[k];
  s.armed = true;
  const std::uint64_t seq = ++s.arm_seq;
  s.timer.expires_at(at);
  s.timer.async_wait([weak = weak_from_this(), k, seq](const base::error_code& ec) {
    if (ec) {
      return;
    }
    if (auto self = weak.lock()) {
      self->OnTimer(k, seq);
    }
  });
}

// On the shard's loop: takes the expired watches off the queue and hands them on.
void WatchQueue::OnTimer(std::uint32_t k, std::uint64_t seq) {
  Shard& s = *shards_[k];
  std::vector<std::uint32_t> expired;
  {
    std::lock_guard lock(s.mu);
    if (closed_.load(std::memory_order_relaxed) || seq != s.arm_seq) {
      return;
    }
    s.armed = false;
    const Clock::time_point now = Clock::now();
    while (s.head != kNil && s.slots[s.head].deadline <= now) {
      const std::uint32_t t = s.head;
      s.Unlink(t);
      s.slots[t].state = State::kExpiring;
      --s.pending;
      s.CountPending(s.slots[t].w.table, false);
      expired.push_back(Ticket(k, t));
    }
    if (s.head != kNil) {
      Arm(k, s.slots[s.head].deadline);
    }
  }
  if (!expired.empty()) {
    on_expired_(std::move(expired));
  }
}

void WatchQueue::Shard::Unlink(std::uint32_t t) {
  Slot& s = slots[t];
  (s.prev != kNil ? slots[s.prev].next : head) = s.next;
  (s.next != kNil ? slots[s.next].prev : tail) = s.prev;
  s.prev = s.next = kNil;
}

void WatchQueue::Shard::Release(std::uint32_t t) {
  Slot& s = slots[t];
  if (s.indexed) {
    assigning.Remove(s.name, s.hash, t, NameOf());
    s.indexed = false;
  }
  s.state = State::kUnused;
  s.w = Watch{};
  s.name.clear();
  spare.push_back(t);
}

void WatchQueue::Ended(std::string_view name) {
  Shard& s = *shards_[ShardOf(JoinIndex::HashOf(name))];
  {
    std::lock_guard lock(s.mu);
    --s.count;
  }
  Changed();
}

void WatchQueue::Changed() {
  if (waiters_.load(std::memory_order_seq_cst) > 0) {
    std::lock_guard lock(waitMu_);
    changed_.notify_all();
  }
}

std::optional<WatchQueue::Watch> WatchQueue::Join(std::string_view name) {
  const std::size_t hash = JoinIndex::HashOf(name);
  Shard& s = *shards_[ShardOf(hash)];
  std::lock_guard lock(s.mu);
  const std::optional<std::uint32_t> t = s.assigning.Take(name, hash, s.NameOf());
  if (!t) {
    return std::nullopt;
  }
  Slot& slot = s.slots[*t];
  slot.indexed = false;
  if (slot.state != State::kPending) {
    slot.state = State::kJoined;  // its recycle, already on its way, sees the join
    return std::nullopt;
  }
  s.Unlink(*t);
  --s.pending;
  s.CountPending(slot.w.table, false);
  const Watch w = slot.w;
  s.Release(*t);
  return w;
}

std::uint32_t WatchQueue::TableOf(std::uint32_t ticket) {
  Shard& s = *shards_[ticket % kShards];
  std::lock_guard lock(s.mu);
  return s.slots[ticket / kShards].w.table;
}

std::pair<WatchQueue::Watch, bool> WatchQueue::Finish(std::uint32_t ticket, std::string& name) {
  Shard& s = *shards_[ticket % kShards];
  const std::uint32_t t = ticket / kShards;
  std::lock_guard lock(s.mu);
  Slot& slot = s.slots[t];
  const bool joined = slot.state == State::kJoined;
  const Watch w = slot.w;
  name.assign(slot.name);
  s.Release(t);
  return {w, joined};
}

std::size_t WatchQueue::Count() {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s->mu);
    n += s->count;
  }
  return n;
}

std::size_t WatchQueue::Pending() {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s->mu);
    n += s->pending;
  }
  return n;
}

void WatchQueue::Shard::CountPending(std::uint32_t table, bool up) {
  if (table >= pendingOf.size()) {
    pendingOf.resize(table + 1, 0);  // once per table and shard
  }
  pendingOf[table] = up ? pendingOf[table] + 1 : pendingOf[table] - 1;
}

std::size_t WatchQueue::PendingOf(std::uint32_t table) {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s->mu);
    n += table < s->pendingOf.size() ? s->pendingOf[table] : 0;
  }
  return n;
}

void WatchQueue::PendingSince(const std::vector<std::string_view>& names,
                              std::vector<Clock::time_point>& since) {
  since.assign(names.size(), Clock::time_point{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::size_t hash = JoinIndex::HashOf(names[i]);
    Shard& s = *shards_[ShardOf(hash)];
    std::lock_guard lock(s.mu);
    if (const std::optional<std::uint32_t> t = s.assigning.Find(names[i], hash, s.NameOf());
        t && s.slots[*t].state == State::kPending) {
      since[i] = s.slots[*t].w.started;
    }
  }
}

std::size_t WatchQueue::Capacity() {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s->mu);
    n += s->slots.capacity();
  }
  return n;
}

bool WatchQueue::WaitCount(std::size_t n, std::chrono::milliseconds limit) {
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  std::unique_lock lock(waitMu_);
  const bool ok = changed_.wait_for(lock, limit, [&] { return Count() <= n; });
  lock.unlock();
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return ok;
}

void WatchQueue::Close() {
  if (closed_.exchange(true)) {
    return;
  }
  for (auto& s : shards_) {
    std::lock_guard lock(s->mu);
    s->timer.cancel();
    while (s->head != kNil) {
      const std::uint32_t t = s->head;
      s->Unlink(t);
      --s->pending;
      s->CountPending(s->slots[t].w.table, false);
      s->Release(t);
      --s->count;
    }
  }
  Changed();
}

}  // namespace app
