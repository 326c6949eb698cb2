#pragma once

// The transporter interfaces: a listener (`ServerTransporter`) and one connection
// (`Transporter`). Implementations register their creators under a name (plugins.hpp).
// A connection's `Write` is thread-safe and never interleaves two writes; `Read` is used by one
// thread (the connection's reader) at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tessel/protocol.hpp"

namespace tessel {

// One connection. `Read` has stream-socket meaning (at least one byte, or an error; the end
// of the stream is kind kEof); a read on a connection this process has closed fails with a
// text containing "use of closed network connection".
class Transporter : public Reader {
 public:
  virtual base::Error Close() = 0;
  virtual base::Error Dial(std::string_view network, std::string_view address) = 0;
  // Bounds how long later Dial calls wait for the connection (zero: no bound). Transporters
  // without a bound of their own ignore it.
  virtual void SetDialTimeout(std::chrono::milliseconds timeout) { (void)timeout; }
  // Printable address ("127.0.0.1:4000").
  virtual std::string LocalAddr() const = 0;
  std::expected<std::size_t, base::Error> Read(std::span<std::uint8_t> buffer) override = 0;
  virtual std::string RemoteAddr() const = 0;
  // Writes the whole buffer or fails.
  virtual std::expected<std::size_t, base::Error> Write(std::span<const std::uint8_t> buffer) = 0;
};

// A listener. `Close` may be called from another thread while `Accept` waits; the waiting
// `Accept` then fails.
class ServerTransporter {
 public:
  virtual ~ServerTransporter() = default;
  // Connections are shared: in-flight calls keep one alive while they write their replies.
  virtual std::expected<std::shared_ptr<Transporter>, base::Error> Accept() = 0;
  virtual base::Error Close() = 0;
  virtual base::Error Listen(std::string_view network, std::string_view address) = 0;
};

// Make a new connection object (not yet connected) and a new listener (not yet listening).
using TransporterCreator = std::function<std::shared_ptr<Transporter>()>;
using ServerTransporterCreator = std::function<std::unique_ptr<ServerTransporter>()>;

}  // namespace tessel
