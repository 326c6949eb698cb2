/*
 * Shares one byte limit among holders: Charge sets what a holder has, Drop takes it out
 * altogether, and both work under one lock. When a rise does not fit, Charge evicts the largest
 * holders and records the asking one as waiting. Bytes that come back through either method lead
 * to releasedLocked, which wakes those waiting so that they charge again.
 */
#include "tessel/frame_budget.hpp"

#include <algorithm>
#include <vector>

namespace tessel {

const std::shared_ptr<FrameBudget>& FrameBudget::Process() {
  static const std::shared_ptr<FrameBudget> budget = std::make_shared<FrameBudget>();
  return budget;
}

FrameBudget::Grant FrameBudget::Charge(Holder& holder, std::size_t bytes) {
  std::lock_guard lock(mu_);
  auto it = holders_.find(&holder);
  const std::size_t had = it == holders_.end() ? 0 : it->second.bytes;
  if (bytes > had && it != holders_.end() && it->second.evicted) {
    return Grant::kEvicted;
  }
  // `had` is part of `used_`, so subtracting it first cannot wrap. A shrink passes even when the
  // holder is marked evicted.
  if (bytes <= had || used_ - had + bytes <= limit_) {
    used_ = used_ - had + bytes;
    peak_ = std::max(peak_, used_);
    if (bytes == 0) {
      if (it != holders_.end()) {
        holders_.erase(it);
      }
    } else if (it == holders_.end()) {
      holders_.emplace(&holder, Held{bytes, false});
    } else {
      it->second.bytes = bytes;
    }
    waiting_.erase(&holder);
    if (bytes < had) {
      releasedLocked();
    }
    return Grant::kGranted;
  }
  // Bytes already promised back by evicted holders count as gone.
  std::size_t leaving = 0;
  std::vector<std::pair<std::size_t, Holder*>> candidates;
  candidates.reserve(holders_.size() + 1);
  for (const auto& [h, held] : holders_) {
    if (held.evicted) {
      leaving += held.bytes;
    } else if (h != &holder) {
      candidates.emplace_back(held.bytes, h);
    }
  }
  candidates.emplace_back(bytes, &holder);
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  // What would be held once the evicted are gone and the holder holds `bytes`.
  std::size_t after = used_ - leaving - had + bytes;
  // With a limit of 100, a at 60, b at 30 and c asking for 20, `after` starts at 110; evicting a
  // brings it to 50, so b stays and c waits.
  for (const auto& [held, h] : candidates) {
    if (after <= limit_) {
      break;
    }
    if (h == &holder) {
      waiting_.erase(&holder);
      return Grant::kEvicted;
    }
    holders_[h].evicted = true;
    after -= held;
    h->Evict();
  }
  // Nothing is reserved for the waiter: its next Charge is judged afresh.
  waiting_.insert(&holder);
  return Grant::kWait;
}

void FrameBudget::Drop(Holder& holder) {
  std::lock_guard lock(mu_);
  waiting_.erase(&holder);
  auto it = holders_.find(&holder);
  if (it == holders_.end()) {
    return;
  }
  used_ -= it->second.bytes;
  holders_.erase(it);
  releasedLocked();
}

void FrameBudget::releasedLocked() {
  if (waiting_.empty()) {
    return;
  }
  std::unordered_set<Holder*> waiting;
  // Swapping empties `waiting_`, so a waiter is woken once and enters again only through another
  // kWait.
  waiting.swap(waiting_);
  for (Holder* h : waiting) {
    h->Wake();
  }
}

std::size_t FrameBudget::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

std::size_t FrameBudget::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t FrameBudget::Peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

}  // namespace tessel
