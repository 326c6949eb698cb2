#pragma once

// The soak's census: who holds which name, as the replies of GetName and the joins and leaves
// the center substitute sent say. A name handed out while the server that holds it is still on
// the platform (joined, not left), or while its hand-out is still waiting for its join, is a
// violation. Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace soak {

using Clock = std::chrono::steady_clock;

// What the server that got a name does with it.
enum class Fate {
  kJoin,       // joins the platform (the center sends its join), later leaves
  kHandshake,  // the same, announced by a handshake
  kNever,      // never joins: its name must come back after the recycle time-out
  kPut,        // gives its name back with PutName at once
};

class Census {
 public:
  // `recycle`: the service's recycle_timeout. A join is sent only within `join_window` of the
  // reply (later ones are dropped and counted), so that it reaches the service well before the
  // name's watch runs out.
  Census(std::chrono::milliseconds recycle, std::chrono::milliseconds join_window);

  // A name the table holds. Call before the row is written, so no reply can name it unknown.
  void AddName(const std::string& app, const std::string& name, std::uint32_t id);

  // A GetName reply for `app` naming `name`, for a call sent at `sent`, received at `now`.
  // Returns the new holder's number (0 when the name is not one of the app's).
  std::uint64_t HandedOut(const std::string& app, const std::string& name, Fate fate,
                          Clock::time_point sent, Clock::time_point now);

  // The center is about to send the holder's join: its server ID, or nullopt when the holder no
  // longer holds the name or the join window has passed (then counted as a dropped join).
  std::optional<std::uint32_t> BeginJoin(std::uint64_t holder, Clock::time_point now);
  void Joined(std::uint64_t holder);  // the substitute has sent it
  // The center is about to send the holder's leave: its server ID, or nullopt.
  std::optional<std::uint32_t> BeginLeave(std::uint64_t holder);
  void Left(std::uint64_t holder);
  // The holder is about to give its name back: the name, or nullopt.
  std::optional<std::string> BeginPut(std::uint64_t holder);

  // Holders whose server is on the platform (joined or joining, not leaving).
  std::vector<std::uint64_t> LiveHolders();
  // Every name of every app, as the service must hand them out after a full recycle.
  std::map<std::string, std::set<std::string>> Names();
  std::vector<std::string> Violations();
  void Violation(std::string text);
  std::uint64_t DroppedJoins();

 private:
  enum class State { kAssigned, kJoining, kLive, kLeaving, kGone };
  struct Holder {
    std::string app;
    std::string name;
    std::uint32_t id = 0;
    Fate fate = Fate::kNever;
    State state = State::kAssigned;
    Clock::time_point sent;
    Clock::time_point reply;
  };
  struct Name {
    std::string app;
    std::uint32_t id = 0;
    std::uint64_t holder = 0;  // the last one it was handed to
  };

  std::mutex mu_;
  const std::chrono::milliseconds recycle_;
  const std::chrono::milliseconds joinWindow_;
  std::unordered_map<std::string, Name> names_;
  std::unordered_map<std::uint64_t, Holder> holders_;  // those that may still matter
  std::uint64_t next_ = 0;
  std::uint64_t dropped_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace soak
