/*
 * Turns a textual listen address into a listening TCP acceptor, and supplies the helpers an accept
 * loop needs around it. Listen checks the network name, has ParseListenAddress split the text,
 * builds a list of candidate endpoints and returns the first one that opens, binds and listens.
 * Failures come back as Error values with a common "listen <network> <address>:" prefix, not as
 * exceptions from the socket calls, which all take an error_code. The only state kept between
 * calls is the last pause inside AcceptBackoff.
 */
#include "base/listener.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

namespace base {

namespace {

using asio::ip::tcp;

Error ListenError(std::string_view network, std::string_view address, std::string_view text) {
  return Error(fmt::format("listen {} {}: {}", network, address, text));
}

}  // namespace

std::expected<ListenAddress, Error> ParseListenAddress(std::string_view network,
                                                       std::string_view address, bool names) {
  auto fail = [&](std::string_view text) {
    return std::unexpected(ListenError(network, address, text));
  };
  // The last colon separates the port, so "[::1]:65535" splits into "[::1]" and "65535". An
  // unbracketed "::1:0" splits into "::1" and "0", and the colons left in the host get it refused
  // below.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return fail("missing port in address");
  }
  std::string host(address.substr(0, colon));
  const std::string_view portText = address.substr(colon + 1);
  int port = -1;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is no digit, so "80x" parses as 80 but leaves
  // `end` short of the text's end. "-1" and "65536" parse whole and fail the range test; a number
  // too large for int sets `ec`.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 0 || port > 65535) {
    return fail(fmt::format("unknown port {}", portText));
  }
  ListenAddress out;
  out.port = static_cast<std::uint16_t>(port);
  if (host.empty()) {
    return out;
  }
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // An IPv6 literal needs its brackets, or its own colons would be read as the port's.
    return fail("too many colons in address");
  }
  error_code bad;
  const asio::ip::address ip = asio::ip::make_address(host, bad);
  if (!bad && ip.is_v6() == bracketed) {
    out.ip = ip;
    return out;
  }
  if (names && bad && !bracketed) {
    out.name = host;
    return out;
  }
  return fail(fmt::format("host {} is not an IP address", host));
}

std::expected<tcp::acceptor, Error> Listen(asio::io_context& loop, std::string_view network,
                                           std::string_view address, bool names) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return std::unexpected(
        ListenError(network, address, fmt::format("unknown network {}", network)));
  }
  auto parsed = ParseListenAddress(network, address, names);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  auto fail = [&](const char* step, const error_code& ec) {
    return std::unexpected(
        ListenError(network, address, fmt::format("{}: {}", step, ec.message())));
  };
  const bool wildcard = !parsed->ip && parsed->name.empty();
  std::vector<tcp::endpoint> candidates;
  // IPv6 comes first because that one socket can serve both families; for "tcp" the IPv4 endpoint
  // is only a fallback.
  if (wildcard) {
    if (network != "tcp4") {
      candidates.emplace_back(tcp::v6(), parsed->port);
    }
    if (network != "tcp6") {
      candidates.emplace_back(tcp::v4(), parsed->port);
    }
  } else if (parsed->ip) {
    candidates.emplace_back(*parsed->ip, parsed->port);
  } else {
    tcp::resolver resolver(loop);
    error_code ec;
    auto found =
        resolver.resolve(parsed->name, std::to_string(parsed->port), tcp::resolver::passive, ec);
    if (ec || found.empty()) {
      return std::unexpected(
          ListenError(network, address, ec ? "lookup: " + ec.message() : "lookup: no address"));
    }
    candidates.push_back(found.begin()->endpoint());
  }
  tcp::acceptor acceptor(loop);
  // The empty error is a placeholder: the list holds at least one candidate here, and each pass
  // either returns or stores a real failure.
  std::expected<tcp::acceptor, Error> last = std::unexpected(Error());
  for (const auto& ep : candidates) {
    error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = fail("socket", ec);
      continue;  // a family the host lacks: the next one
    }
    if (wildcard && ep.protocol() == tcp::v6()) {
      // Set explicitly, so the system's default does not decide whether IPv4 is taken too, and
      // before bind, while the option can still change.
      acceptor.set_option(asio::ip::v6_only(network == "tcp6"), ec);
      if (ec) {
        return fail("setsockopt", ec);
      }
    }
    // Lets a restarted process take its port back from connections in TIME_WAIT; a port that
    // another listener holds still fails.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) {
      return fail("setsockopt", ec);
    }
    acceptor.bind(ep, ec);
    if (ec) {
      // The acceptor is reused for the next candidate, and opening one that is still open fails.
      // The separate error_code keeps the bind error in `ec` for the message.
      error_code ignored;
      acceptor.close(ignored);
      last = fail("bind", ec);
      // A port in use is in use for both families; only a missing family tries the next.
      if (ec != asio::error::address_family_not_supported && ec.value() != EADDRNOTAVAIL) {
        return last;
      }
      continue;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      return fail("listen", ec);
    }
    return acceptor;
  }
  return last;
}

bool IsTemporaryAcceptError(const error_code& ec) {
  // Error numbers mean something only within their category; another category's value could equal
  // one of these errno constants by chance.
  if (ec.category() != boost::system::system_category()) {
    return false;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds AcceptBackoff::Next() {
  // Zero marks a fresh or reset state and needs its own case, since doubling it would stay zero.
  // After 640 ms, doubling gives 1280 ms, which is cut to 1000 ms.
  last_ = last_.count() == 0 ? kFirst : std::min(last_ * 2, kMost);
  return last_;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  if (a.is_v6()) {
    const asio::ip::address_v6 v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
      return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(),
                         ep.port());
    }
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace base
