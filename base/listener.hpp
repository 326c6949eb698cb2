#pragma once

// One way to listen and accept for every TCP server of the process (the RPC transport, the
// HTTP administration): the listen address taken apart, a dual-stack listener for an empty
// host, the test of accept errors that pass by themselves, the accept back-off, and the text
// of an endpoint.
//
// Thread contract: plain functions and a value type; `Listen` makes the acceptor on `loop` and
// may run on any thread before the acceptor is used there.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace base {

// A listen address taken apart: an IP literal, a name (where names are allowed), or neither
// for every interface.
struct ListenAddress {
  std::optional<asio::ip::address> ip;
  std::string name;
  std::uint16_t port = 0;
};

// "host:port": an IPv4 literal, an IPv6 literal in brackets, an empty host (every interface),
// or, with `names`, a host name. Errors read "listen <network> <address>: ..." ("missing port
// in address", "unknown port x", "too many colons in address", "host h is not an IP
// address").
std::expected<ListenAddress, Error> ParseListenAddress(std::string_view network,
                                                       std::string_view address, bool names);

// Opens, binds (reusing an address in TIME_WAIT) and listens on `loop`. `network` is "tcp",
// "tcp4" or "tcp6". An empty host is the dual-stack wildcard `[::]` taking IPv4 as well ("tcp"),
// or IPv4 alone where the host has no IPv6; "tcp4" and "tcp6" take their family alone. A name
// is resolved once, here. Errors read "listen <network> <address>: <step>: <system text>".
std::expected<asio::ip::tcp::acceptor, Error> Listen(asio::io_context& loop,
                                                     std::string_view network,
                                                     std::string_view address, bool names = false);

// Accept failures after which accepting again later may work: out of descriptors, buffers or
// memory, a handshake aborted or reset before it was accepted, an interrupted call.
bool IsTemporaryAcceptError(const error_code& ec);

// The pause after temporary accept errors: 5 ms, then twice the last, at most 1 s.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMost{1000};

  // The next pause, which is also the one kept.
  std::chrono::milliseconds Next();
  // Back to none: the next pause is kFirst again.
  void Reset() { last_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds last_{0};
};

// "127.0.0.1:4000", "[::1]:4000"; an IPv4-mapped IPv6 address prints as its IPv4 form.
std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep);

}  // namespace base
