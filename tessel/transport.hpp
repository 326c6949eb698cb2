#pragma once

// The transporter interfaces: a listener (`ServerTransporter`) and one connection
// (`Transporter`), both asynchronous and bound to one event loop for their whole life.
// Implementations register their creators under a name (plugins.hpp); the transporter name in
// the options selects how a server listens and accepts and how a client connects.
//
// Thread contract: loop only. Every operation runs on the object's own loop (`Executor()`),
// one read and one write in flight at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace tessel {

// One connection. A read gives at least one byte or an error: the end of the stream is kind
// kEof, a read on a connection this process has closed kind kClosed (its text contains "use of
// closed network connection").
class Transporter {
 public:
  virtual ~Transporter() = default;
  // Ends the connection at once; a read or write in flight completes with a kClosed error.
  // A second close fails with kClosed.
  virtual base::Error Close() = 0;
  // Connects; a time-out of zero waits as long as the system does. Fails with kTimeout.
  virtual asio::awaitable<base::Error> Dial(std::string network, std::string address,
                                            std::chrono::milliseconds timeout) = 0;
  // Printable address ("127.0.0.1:4000").
  virtual std::string LocalAddr() const = 0;
  virtual asio::awaitable<std::expected<std::size_t, base::Error>> Read(
      std::span<std::uint8_t> buffer) = 0;
  virtual std::string RemoteAddr() const = 0;
  // Writes every buffer whole, gathered into as few system calls as it takes, then runs `done`
  // on the loop. The buffers stay valid and unchanged until then.
  using WriteDone = std::function<void(const base::Error& err)>;
  virtual void Write(std::span<const asio::const_buffer> buffers, WriteDone done) = 0;
  // The connection's loop.
  virtual asio::any_io_executor Executor() const = 0;
};

// A listener on one loop. `Listen` may run on any thread before the first accept; the other
// operations run on the listener's loop.
class ServerTransporter {
 public:
  virtual ~ServerTransporter() = default;
  // The next connection, made on `conn_loop` (where it is to live). Errors after which trying
  // again later may work are of kind kTemporary, an accept on a closed listener of kind
  // kClosed; a cancelled accept returns kClosed as well.
  virtual asio::awaitable<std::expected<std::shared_ptr<Transporter>, base::Error>> Accept(
      asio::io_context& conn_loop) = 0;
  // Success when there is no listener.
  virtual base::Error Close() = 0;
  // "host:port"; an empty host means every interface.
  virtual base::Error Listen(std::string_view network, std::string_view address) = 0;
  // The bound address ("127.0.0.1:41234") once listening; empty before.
  virtual std::string Addr() const = 0;
};

// A new connection object on `loop` (not yet connected), and a new listener on `loop`.
using TransporterCreator = std::function<std::shared_ptr<Transporter>(asio::io_context& loop)>;
using ServerTransporterCreator =
    std::function<std::unique_ptr<ServerTransporter>(asio::io_context& loop)>;

}  // namespace tessel
