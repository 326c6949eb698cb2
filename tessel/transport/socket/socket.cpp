#include "tessel/transport/socket/socket.hpp"

#include "base/listener.hpp"
#include "base/resolve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tessel/plugins.hpp"

namespace tessel::socket {

namespace {

// Completions give their error code as a value in a tuple; plain use_awaitable would throw it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// "host:port" into its parts, for a dial; the host may be empty or an IPv6 literal in brackets.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  // The last colon splits, since an IPv6 host has colons of its own: "[::1]:4000" gives "::1" and
  // "4000", ":0" an empty host and "0".
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !port.empty();
}

bool KnownNetwork(std::string_view network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6";
}

base::ErrorKind KindOf(const base::error_code& ec) {
  if (ec == asio::error::timed_out) {
    return base::ErrorKind::kTimeout;
  }
  return base::IsTemporaryAcceptError(ec) ? base::ErrorKind::kTemporary : base::ErrorKind::kGeneric;
}

}  // namespace

Socket::Socket(asio::io_context& loop) : executor_(loop.get_executor()), sock_(loop) {}

Socket::Socket(asio::ip::tcp::socket conn)
    : executor_(conn.get_executor()), sock_(std::move(conn)) {
  Connected();
}

Socket::~Socket() = default;

// The addresses are kept as text because a closed socket can no longer supply them, while error
// texts still need them. Failures are passed over: an address that cannot be read stays empty.
void Socket::Connected() {
  base::error_code ec;
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
  if (auto ep = sock_.local_endpoint(ec); !ec) {
    local_ = FormatEndpoint(ep);
  }
  if (auto ep = sock_.remote_endpoint(ec); !ec) {
    remote_ = FormatEndpoint(ep);
  }
}

base::Error Socket::OpError(const char* op, const base::error_code& ec) const {
  // The first letter singles out "read". This test precedes the `closed_` one, so an end of stream
  // already reported by the system stays EOF even after Close.
  if (ec == asio::error::eof && op[0] == 'r') {
    return base::ErrEOF;
  }
  if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return base::Error(
        fmt::format("{} tcp {}->{}: use of closed network connection", op, local_, remote_),
        base::ErrorKind::kClosed);
  }
  return base::Error(fmt::format("{} tcp {}->{}: {}", op, local_, remote_, ec.message()),
                     KindOf(ec));
}

base::Error Socket::Close() {
  if (closed_) {
    return OpError("close", asio::error::bad_descriptor);
  }
  closed_ = true;
  base::error_code ec;
  // Errors are dropped, as an object that never connected has nothing to shut down. Closing such
  // an object succeeds too, and bars a later Dial.
  sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  return {};
}

asio::awaitable<base::Error> Socket::Dial(std::string network, std::string address,
                                          std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (!KnownNetwork(network)) {
    co_return base::Error(fmt::format("dial {}: unknown network {}", network, network));
  }
  if (sock_.is_open() || closed_) {
    co_return base::Error(fmt::format("dial {} {}: already connected", network, address));
  }
  std::string host;
  std::string port;
  if (!SplitHostPort(address, host, port)) {
    co_return base::Error(fmt::format("dial {} {}: missing port in address", network, address));
  }
  base::error_code ec;
  asio::ip::tcp::endpoint ep;
  // An empty host dials the IPv4 loopback. Failure here only means that the host is not a literal;
  // the connect below overwrites `ec`.
  const asio::ip::address literal = asio::ip::make_address(host.empty() ? "127.0.0.1" : host, ec);
  if (!ec) {
    unsigned port_num = 0;
    const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), port_num);
    // Parsing stops at the first non-digit, so the end check refuses "80x"; "70000" parses, but
    // the cast would wrap it to 4464.
    if (perr != std::errc() || end != port.data() + port.size() || port_num > 65535) {
      co_return base::Error(fmt::format("dial {} {}: invalid port", network, address));
    }
    ep = asio::ip::tcp::endpoint(literal, static_cast<std::uint16_t>(port_num));
  } else {
    // A host name: looked up from the hosts file or the resolver, once per dial, by a worker.
    auto [rec, endpoints] = co_await base::Resolve(host, port);
    if (rec || endpoints.empty()) {
      co_return base::Error(fmt::format("dial {} {}: {}", network, address,
                                        rec ? rec.message() : std::string("no address")));
    }
    ep = endpoints.front();
  }
  if (timeout.count() > 0) {
    // The clock starts here, after any name lookup, so the time-out covers the connect alone.
    asio::steady_timer timer(executor_, timeout);
    // The first to finish wins and the other is cancelled. Index 0 is the connect, failed or not;
    // index 1 is the timer.
    auto r = co_await (sock_.async_connect(ep, use_tuple) || timer.async_wait(use_tuple));
    if (r.index() == 1) {
      // Closing drops the unfinished attempt and leaves the socket not open, so this object may
      // dial again.
      sock_.close(ec);
      co_return base::Error(fmt::format("dial {} {}: i/o timeout", network, address),
                            base::ErrorKind::kTimeout);
    }
    ec = std::get<0>(std::get<0>(r));
  } else {
    std::tie(ec) = co_await sock_.async_connect(ep, use_tuple);
  }
  if (ec) {
    sock_.close();
    co_return base::Error(fmt::format("dial {} {}: {}", network, address, ec.message()),
                          KindOf(ec));
  }
  Connected();
  co_return base::Error();
}

asio::awaitable<std::expected<std::size_t, base::Error>> Socket::Read(
    std::span<std::uint8_t> buffer) {
  if (closed_) {
    co_return std::unexpected(OpError("read", asio::error::bad_descriptor));
  }
  // The coroutine uses both this object and the caller's buffer until the read completes, so both
  // must outlive it.
  auto [ec, n] =
      co_await sock_.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
  if (ec) {
    co_return std::unexpected(OpError("read", ec));
  }
  co_return n;
}

void Socket::Write(std::span<const asio::const_buffer> buffers, WriteDone done) {
  if (closed_) {
    // Posted rather than called, so `done` does not run inside Write and a caller need not expect
    // re-entry.
    asio::post(executor_, [done = std::move(done),
                           err = OpError("write", asio::error::bad_descriptor)] { done(err); });
    return;
  }
  // The span is copied, not the array behind it: the const_buffer array must live until `done`
  // runs, as must the bytes. The handler holds a plain `this`, so the owner must keep the Socket
  // alive as long.
  asio::async_write(sock_, buffers,
                    [this, done = std::move(done)](const base::error_code& ec, std::size_t) {
                      done(ec ? OpError("write", ec) : base::Error());
                    });
}

ServerSocket::ServerSocket(asio::io_context& loop) : loop_(loop), acc_(loop) {}

ServerSocket::~ServerSocket() = default;

base::Error ServerSocket::AcceptError(const base::error_code& ec) const {
  if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return base::Error(fmt::format("accept tcp {}: use of closed network connection", addr_),
                       base::ErrorKind::kClosed);
  }
  return base::Error(fmt::format("accept tcp {}: {}", addr_, ec.message()), KindOf(ec));
}

base::Error ServerSocket::Listen(std::string_view network, std::string_view address) {
  if (listening_ || closed_) {
    return base::Error(fmt::format("listen {} {}: already listening", network, address));
  }
  auto acceptor = base::Listen(loop_, network, address, /*names=*/true);
  if (!acceptor) {
    return acceptor.error();
  }
  acc_ = std::move(*acceptor);
  base::error_code ec;
  addr_ = FormatEndpoint(acc_.local_endpoint(ec));
  listening_ = true;
  return {};
}

asio::awaitable<std::expected<std::shared_ptr<Transporter>, base::Error>> ServerSocket::Accept(
    asio::io_context& conn_loop) {
  if (!listening_ || closed_) {
    co_return std::unexpected(listening_ ? AcceptError(asio::error::bad_descriptor)
                                         : base::Error("accept: not listening"));
  }
  // The new socket is bound to `conn_loop`, though this coroutine goes on running on its own loop.
  // The Socket is therefore built here, before anyone can start work on it there.
  auto [ec, s] = co_await acc_.async_accept(conn_loop, use_tuple);
  if (ec) {
    co_return std::unexpected(AcceptError(ec));
  }
  co_return std::make_shared<Socket>(std::move(s));
}

base::Error ServerSocket::Close() {
  // Without a listener `closed_` stays false, so a later Listen is still possible.
  if (!listening_) {
    return {};
  }
  if (closed_) {
    return base::Error(fmt::format("close tcp {}: use of closed network connection", addr_),
                       base::ErrorKind::kClosed);
  }
  closed_ = true;
  base::error_code ec;
  // A waiting accept ends with operation_aborted, which AcceptError reports as kClosed.
  acc_.close(ec);
  return ec ? base::Error(fmt::format("close tcp {}: {}", addr_, ec.message())) : base::Error();
}

base::Error Register() {
  // The static initialiser runs once, even with concurrent callers; later calls return the first
  // result, an error included.
  static const base::Error result = RegisterTransporter(
      "socket", [](asio::io_context& loop) { return std::make_shared<Socket>(loop); },
      [](asio::io_context& loop) { return std::make_unique<ServerSocket>(loop); });
  return result;
}

}  // namespace tessel::socket
