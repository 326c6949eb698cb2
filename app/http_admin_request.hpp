#pragma once

// The request path of the HTTP administration port apart from its sockets: the limits a request
// is parsed with, what a failed read is answered with, which action a target asks for, and the
// answer to a request. The server and its fuzz harness both use these.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"

namespace app::http_admin {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What an idle connection holds while it waits for the first byte of its next request.
inline constexpr std::size_t kIdleRead = 512;

// The most bytes the read buffer of a connection holds: the request head while it arrives and
// what a peer sent ahead of the request in work; the head's limit stops it first.
std::size_t ReadBufferLimit(std::size_t max_head);

// Gives a parser of one request the limits of its head and its body.
void LimitParser(http::request_parser<http::string_body>& parser, std::size_t max_head,
                 std::size_t max_body);

// The error of a head of `head_bytes` that was read whole: header_limit when it passes
// `max_head`, which the parser holds the request line and the fields to only one by one.
base::error_code HeadError(std::size_t head_bytes, std::size_t max_head);

// A read of a request that failed with `ec`: the status it is refused with (431 for a head past
// its limit, 413 for a body past its limit, 400 for a malformed request), or none when the
// connection ends without an answer (the peer left or was too slow, or the server closed it).
std::optional<http::status> RefusalOf(const base::error_code& ec);

// What a request target asks for, by its path (the target up to a '?').
enum class Route { kReload, kVersion, kMetrics, kNotFound };
Route RouteOf(std::string_view target);

// The content type of "/metrics": the Prometheus text exposition format.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The answer to `req` with `status` and `body`, kept alive or not; an ok answer is plain text.
Response MakeAnswer(const Request& req, http::status status, std::string body, bool keep);

}  // namespace app::http_admin
