#pragma once

// Host lookups that never block a loop and start no thread of their own: an address literal is
// taken as it is; a name is looked up (hosts file, DNS) by a worker of the process's runtime,
// and the result comes back on the awaiting coroutine's executor.

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/asio.hpp"

namespace base {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// The endpoints of host:port (port numeric or a service name), or why there are none.
asio::awaitable<std::pair<error_code, Endpoints>> Resolve(std::string host, std::string port);

}  // namespace base
