#pragma once

// The center link: connects to the platform's center server, registers this process there as a
// server of a given type, and turns the center's notifications (handshake, join, leave) into
// calls on the installed change handler. After a successful registration the end of the
// connection is the end of the link: it logs "<name> center closed,exit" and calls the owner's
// closed callback, which ends the process. There is no reconnection.
//
// Thread contract: Register*, SetOnClosed and Init come from one start-up thread that is not an
// event loop (Init waits for the connection and the reply); Stop is idempotent and may be called
// from any thread except from inside the closed callback. Notifications reach the handler on
// worker threads, one after another in the order the center sent them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/serial_queue.hpp"
#include "pkg/mox/register.hpp"
#include "pkg/mox/server_types.hpp"
#include "pkg/mox/socket.hpp"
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

class Link {
 public:
  // The connection's handlers run in order through `handlers` (rt's worker pool when empty).
  explicit Link(base::Runtime& rt, base::SerialQueue::Post handlers = {});
  ~Link();  // Stop
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void RegisterServerChangeHandle(std::shared_ptr<ServerChangeNotifyHandle> h);
  // Told of a failed registration, with the error Init then returns.
  void RegisterOnCenterClose(std::function<void(const base::Error&)> f);
  // Called once when the connection ends after a successful registration (not after Stop),
  // on the thread that saw the end; it must not wait for the link.
  void SetOnClosed(std::function<void()> f);
  // Observes each failed connection attempt (tests).
  void SetDialObserver(std::function<void(const base::Error&)> f);

  // Connects and registers. Once per link.
  base::Error Init(const Config& config, const xlog::Logger& logger, std::uint32_t serverType);
  // Closes the connection without calling the closed callback. Idempotent.
  void Stop();

  std::uint32_t CurrentServerID() const;
  HostServerInfo Host() const;
  std::shared_ptr<Socket> CenterSocket() const;

 private:
  struct State;
  base::Error connectCenter();
  std::expected<std::uint32_t, base::Error> registerCenter();

  base::Runtime& rt_;
  base::SerialQueue::Post handlers_;
  std::shared_ptr<State> state_;
};

}  // namespace mox
