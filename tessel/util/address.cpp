/*
 * Turns a listening address into one to advertise. PrepareAddress checks the form and, for an
 * empty or wildcard host, asks GetLocalIPv4. That copies the system's interface list into byte
 * vectors and leaves the choice to FirstNonLoopbackIPv4, which therefore works on a given list
 * without touching the system.
 */
#include "tessel/util/address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace tessel::util {

const base::Error ErrServeAddrInvalid("serve addr invalid");

namespace {

// The IPv4 bytes of an address, also of an IPv4-mapped IPv6 one; empty for any other.
std::vector<unsigned char> AsIPv4(const InterfaceAddress& a) {
  if (a.size() == 4) {
    return a;
  }
  static constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                  0, 0, 0, 0, 0xff, 0xff};
  if (a.size() == 16 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.begin())) {
    return {a.begin() + 12, a.end()};
  }
  return {};
}

}  // namespace

std::pair<std::string, base::Error> PrepareAddress(std::string_view address) {
  // Exactly one colon means the find below succeeds; "[::1]:8080" has three and is refused.
  if (std::count(address.begin(), address.end(), ':') != 1) {
    return {std::string(address), ErrServeAddrInvalid};
  }
  const auto colon = address.find(':');
  const std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.empty() || host == "0.0.0.0") {
    return {fmt::format("{}:{}", GetLocalIPv4(), port), base::Error()};
  }
  return {std::string(address), base::Error()};
}

std::string FirstNonLoopbackIPv4(const std::vector<InterfaceAddress>& addresses) {
  for (const auto& a : addresses) {
    const auto v4 = AsIPv4(a);
    if (v4.size() != 4 || v4[0] == 127) {
      continue;
    }
    return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  return "";
}

std::string GetLocalIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return "";
  }
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may be listed without an address, so this precedes reading the family.
    if (it->ifa_addr == nullptr) {
      continue;
    }
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      // The address is in network byte order, so its bytes already stand in dotted order.
      const auto* b = reinterpret_cast<const unsigned char*>(&sin.sin_addr);
      addresses.emplace_back(b, b + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      const auto* b = reinterpret_cast<const unsigned char*>(&sin6.sin6_addr);
      addresses.emplace_back(b, b + 16);
    }
  }
  ::freeifaddrs(list);
  return FirstNonLoopbackIPv4(addresses);
}

}  // namespace tessel::util
