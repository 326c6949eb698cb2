#pragma once

// The platform's side of the soak: the joins and later leaves of the servers that got names,
// sent by the center substitute at their time. Commands go over a control connection of its
// own, pipelined (many in flight, answered in order), from one thread. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/census.hpp"

namespace soak {

class CenterFeed {
 public:
  struct Options {
    int control_port = 0;
    std::chrono::milliseconds min_life{100};  // how long a joined server stays
    std::chrono::milliseconds max_life{1000};
  };
  struct Figures {
    std::uint64_t joins = 0;  // joins and handshakes sent
    std::uint64_t handshakes = 0;
    std::uint64_t leaves = 0;
    std::uint64_t errors = 0;  // commands the substitute refused, a lost control channel
  };

  // Connects to the substitute's control port; throws std::runtime_error when it cannot.
  CenterFeed(Options options, Census& census);
  ~CenterFeed();  // Stop
  CenterFeed(const CenterFeed&) = delete;
  CenterFeed& operator=(const CenterFeed&) = delete;

  // The holder's server joins at `at` (a handshake when `handshake`).
  void ScheduleJoin(std::uint64_t holder, bool handshake, Clock::time_point at);
  // From now on leaves are due at once; waits until nothing is queued or unanswered. False
  // when `limit` passed first.
  bool Drain(std::chrono::milliseconds limit);
  void Stop();
  Figures Counts();

 private:
  enum class Kind { kJoin, kHandshake, kLeave };
  struct Action {
    Clock::time_point at;
    std::uint64_t holder;
    Kind kind;
    bool operator>(const Action& o) const { return at > o.at; }
  };

  void Run();
  bool Answer(const std::string& line);  // false when the channel is broken

  const Options options_;
  Census& census_;
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable idle_;
  std::priority_queue<Action, std::vector<Action>, std::greater<>> due_;
  std::deque<Action> sent_;  // waiting for their answers, in order
  bool draining_ = false;
  bool stop_ = false;
  Figures figures_;
  std::thread thread_;
};

}  // namespace soak
