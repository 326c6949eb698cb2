#pragma once

// The project reaches Boost.Asio as `asio::`; its error codes are Boost.System's.

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace asio = boost::asio;

namespace base {
using error_code = boost::system::error_code;
}  // namespace base
