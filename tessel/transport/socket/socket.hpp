#pragma once

// The transporter "socket": TCP through the system's stream sockets on the process runtime's
// io_context. Each connection lives on a strand of its own; every read, write and close of it
// runs there. The blocking operations (`Read`, `Write`, `Accept`, `Dial`) wait for the
// asynchronous ones from the calling thread and are for threads outside the I/O threads;
// reader coroutines use the `AsyncTransporter` side instead.
//
// Thread contract: `Write`, `AsyncWrite` and `Close` are thread-safe and writes never
// interleave (each buffer is written whole, in the order queued); one reader at a time.
// `ServerSocket::Close` may be called while `Accept` waits in another thread.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include "base/asio.hpp"
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "tessel/transport.hpp"
#include "tessel/transport_server.hpp"

namespace tessel::socket {

class Socket : public Transporter, public AsyncTransporter {
 public:
  // A connection object without a connection, for Dial.
  Socket();
  using Strand = asio::strand<asio::io_context::executor_type>;

  // An accepted connection whose socket was made on `strand`.
  Socket(Strand strand, asio::ip::tcp::socket conn);
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Success when there is no connection; a second close fails like a closed socket does.
  base::Error Close() override;
  // Times out with kind kTimeout after the dial time-out (default: none); not from an I/O thread.
  base::Error Dial(std::string_view network, std::string_view address) override;
  void SetDialTimeout(std::chrono::milliseconds timeout) override { dial_timeout_ = timeout; }
  std::string LocalAddr() const override;
  std::expected<std::size_t, base::Error> Read(std::span<std::uint8_t> buffer) override;
  std::string RemoteAddr() const override;
  // Blocks until the whole buffer is written; not from the connection's own strand.
  std::expected<std::size_t, base::Error> Write(std::span<const std::uint8_t> buffer) override;

  asio::any_io_executor Executor() override;
  asio::awaitable<std::expected<std::size_t, base::Error>> AsyncRead(
      std::span<std::uint8_t> buffer) override;
  void AsyncWrite(Bytes buffer, WriteDone done) override;

 private:
  struct Conn;
  std::shared_ptr<Conn> conn_;
  std::chrono::milliseconds dial_timeout_{0};
};

class ServerSocket : public ServerTransporter {
 public:
  ServerSocket();
  ~ServerSocket() override;
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Waits for the next connection; errors the system marks as passing (EMFILE, ECONNABORTED,
  // ...) are of kind kTemporary, an accept on a closed listener of kind kClosed.
  std::expected<std::shared_ptr<Transporter>, base::Error> Accept() override;
  // Success when there is no listener; a second close fails like a closed socket does.
  base::Error Close() override;
  // "host:port"; an empty host means every interface. Only "tcp", "tcp4" and "tcp6".
  base::Error Listen(std::string_view network, std::string_view address) override;

  // The bound address ("127.0.0.1:41234"), waiting until Listen has run; empty when it failed.
  std::string WaitAddr();

 private:
  struct Ln;
  std::shared_ptr<Ln> ln_;
  std::atomic<bool> closed_{false};
  std::promise<std::string> listened_;
  std::shared_future<std::string> listened_future_;
  std::once_flag listened_once_;
};

// Registers "socket" in the process-wide registry. Safe to call more than once.
base::Error Register();

}  // namespace tessel::socket
