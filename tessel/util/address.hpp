#pragma once

// The address a server advertises in the service registry: the listening address with an
// empty or wildcard host replaced by this host's first non-loopback IPv4 address.
// Thread-safe: plain functions without state.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tessel::util {

// "serve addr invalid": the address is not a host and a port separated by one colon.
extern const base::Error ErrServeAddrInvalid;

// The advertised form of `address` ("host:port"). An empty host or "0.0.0.0" becomes
// GetLocalIPv4() + ":" + port; any other host is kept. With two parts missing or more than two
// (a bare port, an IPv6 literal) the address comes back unchanged together with
// ErrServeAddrInvalid.
std::pair<std::string, base::Error> PrepareAddress(std::string_view address);

// This host's first interface address, in the order the system lists them, that is IPv4 (an
// IPv4-mapped IPv6 address counts) and not loopback, in dotted form; empty when none qualifies
// or the list cannot be read.
std::string GetLocalIPv4();

// One interface address as the system lists it: 4 bytes for IPv4, 16 for IPv6.
using InterfaceAddress = std::vector<unsigned char>;

// The selection rule of GetLocalIPv4 over a given list.
std::string FirstNonLoopbackIPv4(const std::vector<InterfaceAddress>& addresses);

}  // namespace tessel::util
