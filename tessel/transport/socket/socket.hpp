#pragma once

// The transporter "socket": TCP through the system's stream sockets, each socket on one event
// loop of the process runtime. An empty listening host takes IPv4 and IPv6 on one dual-stack
// socket; IPv4 peers on it print as plain IPv4 addresses.
//
// Thread contract: loop only (see transport.hpp); `ServerSocket::Listen` and `Addr` may run on
// any thread before the first accept.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/listener.hpp"
#include "tessel/transport.hpp"

namespace tessel::socket {

class Socket : public Transporter {
 public:
  // A connection object without a connection, for Dial.
  explicit Socket(asio::io_context& loop);
  // An accepted connection.
  explicit Socket(asio::ip::tcp::socket conn);
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  base::Error Close() override;
  asio::awaitable<base::Error> Dial(std::string network, std::string address,
                                    std::chrono::milliseconds timeout) override;
  std::string LocalAddr() const override { return local_; }
  asio::awaitable<std::expected<std::size_t, base::Error>> Read(
      std::span<std::uint8_t> buffer) override;
  std::string RemoteAddr() const override { return remote_; }
  void Write(std::span<const asio::const_buffer> buffers, WriteDone done) override;
  asio::any_io_executor Executor() const override { return executor_; }

 private:
  void Connected();
  base::Error OpError(const char* op, const base::error_code& ec) const;

  asio::any_io_executor executor_;
  asio::ip::tcp::socket sock_;
  std::string local_;
  std::string remote_;
  bool closed_ = false;
};

class ServerSocket : public ServerTransporter {
 public:
  explicit ServerSocket(asio::io_context& loop);
  ~ServerSocket() override;
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Errors the system marks as passing (EMFILE, ECONNABORTED, ...) are of kind kTemporary, an
  // accept on a closed listener or a cancelled one of kind kClosed.
  asio::awaitable<std::expected<std::shared_ptr<Transporter>, base::Error>> Accept(
      asio::io_context& conn_loop) override;
  // Success when there is no listener; a second close fails like a closed socket does.
  base::Error Close() override;
  // "host:port" as base::Listen takes it, host names included. An empty host listens on [::]
  // for IPv4 and IPv6 (on IPv4 alone where the host has no IPv6); "0.0.0.0" on every IPv4
  // interface. Only "tcp", "tcp4" and "tcp6".
  base::Error Listen(std::string_view network, std::string_view address) override;
  std::string Addr() const override { return addr_; }

 private:
  base::Error AcceptError(const base::error_code& ec) const;

  asio::io_context& loop_;
  asio::ip::tcp::acceptor acc_;
  std::string addr_;
  bool listening_ = false;
  bool closed_ = false;
};

// "127.0.0.1:4000", "[::1]:4000"; an IPv4-mapped IPv6 address prints as its IPv4 form.
using base::FormatEndpoint;

// Registers "socket" in the process-wide registry. Safe to call more than once.
base::Error Register();

}  // namespace tessel::socket
