#pragma once

// The request path of the HTTP administration port apart from its sockets: the limits a request
// is parsed with, what a failed read is answered with, which action a target asks for, and the
// answer to a request. The server and its fuzz harness both use these.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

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

// What a request target asks for, by its path (the target up to a '?'). kUnauthorized is never
// a path's: the server's word for a request without the port's key.
enum class Route {
  kReload,
  kVersion,
  kMetrics,
  kStatus,
  kHealthz,
  kReadyz,
  kLogLevel,
  kNotFound,
  kUnauthorized
};
Route RouteOf(std::string_view target);

// The content type of "/metrics": the Prometheus text exposition format.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The target's query (after the first '?'); empty without one.
std::string_view QueryOf(std::string_view target);

// True for a path that answers without the port's key: the probes of an orchestrator, the
// scrape and the build line ("/healthz", "/readyz", "/metrics", "/version").
bool OpenWithoutToken(std::string_view target);

// True when `authorization` is "Bearer <token>" (the scheme in any case, blanks after it). The
// comparison takes the same time wherever the first difference is, so that the answer's timing
// tells nothing about the key. `token` is not empty.
bool BearerMatches(std::string_view authorization, std::string_view token);

// "/loglevel": GET and HEAD answer the threshold's name ("debug", "info", "warn", "error", or
// "dpanic", "panic", "fatal" when the file set one of those); PUT with level=debug|info|warn|error
// (in the query or as a form body) sets it at once and answers the new name. A missing or
// unknown level is 400, another method 405 (with the methods in `allow`).
struct LogLevelAnswer {
  http::status status = http::status::ok;
  std::string body;
  std::string allow;  // for 405
};
LogLevelAnswer LogLevel(http::verb method, std::string_view target, std::string_view body);

// The answer to `req` with `status` and `body`, kept alive or not; an ok answer is plain text.
Response MakeAnswer(const Request& req, http::status status, std::string body, bool keep);

}  // namespace app::http_admin
