/*
 * Tracks which holder has each name and records a violation text when a name is handed out too
 * early or to the wrong app. HandedOut opens a holder in the assigned state and returns its id,
 * which the caller passes to BeginJoin and Joined, then BeginLeave and Left, or to BeginPut
 * instead of joining. Each of these steps acts only from the one state it expects, so a repeated,
 * late or unknown id changes no state. One mutex guards all of it and is released between a Begin
 * call and its closing call.
 */
#include "bench/soak/census.hpp"

#include <fmt/format.h>

namespace soak {

namespace {

long long Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

Census::Census(std::chrono::milliseconds recycle, std::chrono::milliseconds join_window)
    : recycle_(recycle), joinWindow_(join_window) {}

void Census::AddName(const std::string& app, const std::string& name, std::uint32_t id) {
  std::lock_guard lock(mu_);
  // A name added twice keeps its first app and id, and its current holder.
  names_.try_emplace(name, Name{app, id, 0});
}

std::uint64_t Census::HandedOut(const std::string& app, const std::string& name, Fate fate,
                                Clock::time_point sent, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto n = names_.find(name);
  if (n == names_.end() || n->second.app != app) {
    violations_.push_back(fmt::format("{} got \"{}\", which is not one of its names", app, name));
    return 0;
  }
  if (auto h = holders_.find(n->second.holder); h != holders_.end()) {
    const Holder& old = h->second;
    switch (old.state) {
      // Joining already counts as on the platform, because the join may take effect before Joined
      // is called.
      case State::kJoining:
      case State::kLive:
        violations_.push_back(fmt::format(
            "{} name {} [{}] handed out again while its server is on the platform (handed out "
            "{} ms before)",
            app, name, old.id, Ms(now - old.reply)));
        break;
      // With a recycle of 1000 ms and a call sent at 0, a repeat at 999 is a violation and one at
      // 1000 is not.
      case State::kAssigned:
        // Its watch cannot have run out before `recycle` after its call was sent.
        if (now < old.sent + recycle_) {
          violations_.push_back(fmt::format(
              "{} name {} [{}] handed out again {} ms after it was handed out, before its "
              "recycle time-out",
              app, name, old.id, Ms(now - old.sent)));
        }
        break;
      // Once leaving has begun the name may be reused, since it can come free before Left is
      // called.
      case State::kLeaving:
      case State::kGone:
        break;
    }
    // The old holder goes even after a violation, so later calls with its id find nothing.
    holders_.erase(h);
  }
  const std::uint64_t id = ++next_;
  holders_.emplace(id, Holder{app, name, n->second.id, fate, State::kAssigned, sent, now});
  n->second.holder = id;
  return id;
}

std::optional<std::uint32_t> Census::BeginJoin(std::uint64_t holder, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto h = holders_.find(holder);
  if (h == holders_.end() || h->second.state != State::kAssigned) {
    return std::nullopt;
  }
  // The window runs from the reply and includes its end: with 500 ms, a join at 500 passes and one
  // at 501 is dropped.
  if (now > h->second.reply + joinWindow_) {
    ++dropped_;  // it stays assigned: a server that never joined
    return std::nullopt;
  }
  h->second.state = State::kJoining;
  return h->second.id;
}

void Census::Joined(std::uint64_t holder) {
  std::lock_guard lock(mu_);
  if (auto h = holders_.find(holder); h != holders_.end() && h->second.state == State::kJoining) {
    h->second.state = State::kLive;
  }
}

std::optional<std::uint32_t> Census::BeginLeave(std::uint64_t holder) {
  std::lock_guard lock(mu_);
  auto h = holders_.find(holder);
  if (h == holders_.end() || h->second.state != State::kLive) {
    return std::nullopt;
  }
  h->second.state = State::kLeaving;
  return h->second.id;
}

void Census::Left(std::uint64_t holder) {
  std::lock_guard lock(mu_);
  if (auto h = holders_.find(holder); h != holders_.end() && h->second.state == State::kLeaving) {
    h->second.state = State::kGone;
  }
}

std::optional<std::string> Census::BeginPut(std::uint64_t holder) {
  std::lock_guard lock(mu_);
  auto h = holders_.find(holder);
  if (h == holders_.end() || h->second.state != State::kAssigned) {
    return std::nullopt;
  }
  // Gone is set before the caller acts on the name, so a second BeginPut or a late BeginJoin gets
  // nothing.
  h->second.state = State::kGone;
  return h->second.name;
}

std::vector<std::uint64_t> Census::LiveHolders() {
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> live;
  for (const auto& [id, h] : holders_) {
    // A joining holder is listed too, though BeginLeave refuses it until Joined has run.
    if (h.state == State::kLive || h.state == State::kJoining) {
      live.push_back(id);
    }
  }
  return live;
}

std::map<std::string, std::set<std::string>> Census::Names() {
  std::lock_guard lock(mu_);
  std::map<std::string, std::set<std::string>> all;
  for (const auto& [name, n] : names_) {
    all[n.app].insert(name);
  }
  return all;
}

std::vector<std::string> Census::Violations() {
  std::lock_guard lock(mu_);
  return violations_;
}

void Census::Violation(std::string text) {
  std::lock_guard lock(mu_);
  violations_.push_back(std::move(text));
}

std::uint64_t Census::DroppedJoins() {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace soak
