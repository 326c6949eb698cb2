#pragma once

// The center link: connects to the platform's center server, registers this process there as a
// server of a given type, and turns the center's notifications (handshake, join, leave) into
// calls on the installed change handler. After a successful registration the end of the
// connection is the end of the link: it logs "<name> center closed,exit" and calls the owner's
// closed callback, which ends the process. There is no reconnection.
//
// The link lives on one event loop: connect-and-register is one coroutine there, which Init
// starts and waits for (a bounded wait, on a thread that is not a loop); the socket, the wait
// for the reply and the closed callback are the loop's. Notifications reach the change handler
// on the short lane, one after another in the order the center sent them.
//
// Thread contract: Register*, SetOnClosed, SetDialObserver and Init come from one start-up
// thread that is not an event loop; CurrentServerID and Host once Init has
// returned. Stop is idempotent, from any thread but the closed callback; off the loops it waits
// (at most 1 s) until the loop has closed the connection, so no closed callback starts after it.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "mox/register.hpp"
#include "mox/server_types.hpp"
#include "mox/socket.hpp"
#include "xlog/xlog.hpp"

namespace mox {

// The `center` section as the link reads it.
struct Config {
  std::string IP;
  std::int64_t Port = 0;
  std::string Name;
  std::uint32_t Version = 0;
  std::int64_t Timeout = 0;  // read, not used: the waits below are fixed
  std::string Password;
  std::int64_t TCPReadBufSize = 0;
  std::int64_t TCPWriteBufSize = 0;
  std::int64_t ConnectRetryCount = 0;  // attempts after the first; negative is refused
};

inline constexpr std::chrono::seconds DialTimeout{5};
inline constexpr std::chrono::seconds RegisterTimeout{5};

// The hardware address of the first network interface the system lists (empty for a loopback
// interface); an error when the list cannot be had or is empty.
std::expected<std::vector<std::uint8_t>, base::Error> GetLocalMacAddr();

// The link's state as metrics and status pages read it.
struct LinkStatus {
  bool up = false;          // connected, and the connection has not ended
  bool registered = false;  // the center answered the registration with success
  // The round trip of the last keep-alive the center answered; negative before the first.
  std::chrono::nanoseconds keepAliveRtt{-1};
  std::uint64_t keepAlivesAnswered = 0;
};

class Link {
 public:
  // On the next loop of rt; the connection's handlers run in order on a strand over `handlers`
  // (rt's short lane when empty).
  explicit Link(base::Runtime& rt, asio::any_io_executor handlers = {});
  ~Link();  // Stop
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void RegisterServerChangeHandle(std::shared_ptr<ServerChangeNotifyHandle> h);
  // Told of a failed registration, with the error Init then returns.
  void RegisterOnCenterClose(std::function<void(const base::Error&)> f);
  // Called once when the connection ends after a successful registration (not after Stop),
  // on the link's loop; it must not wait.
  void SetOnClosed(std::function<void()> f);
  // Observes each failed connection attempt, on the loop (tests).
  void SetDialObserver(std::function<void(const base::Error&)> f);

  // Connects and registers; a failed registration is told to the RegisterOnCenterClose
  // callback, on this thread, before it returns. Once per link.
  base::Error Init(const Config& config, const xlog::Logger& logger, std::uint32_t serverType);
  // Closes the connection without calling the closed callback. Idempotent.
  void Stop();

  // A snapshot of the link's state; from any thread, never waits on the loop.
  LinkStatus Status() const;

  std::uint32_t CurrentServerID() const;
  HostServerInfo Host() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mox
