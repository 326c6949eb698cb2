#include "app/http_admin_request.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

namespace app::http_admin {

std::size_t ReadBufferLimit(std::size_t max_head) { return max_head + kIdleRead; }

void LimitParser(http::request_parser<http::string_body>& parser, std::size_t max_head,
                 std::size_t max_body) {
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(max_head, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(max_body);
}

base::error_code HeadError(std::size_t head_bytes, std::size_t max_head) {
  return head_bytes > max_head ? base::error_code(http::error::header_limit) : base::error_code();
}

std::optional<http::status> RefusalOf(const base::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return http::status::request_header_fields_too_large;
  }
  if (ec == http::error::body_limit) {
    return http::status::payload_too_large;
  }
  // Not a parse error: the stream failed, timed out or was closed.
  if (ec.category() != http::make_error_code(http::error::bad_version).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  return http::status::bad_request;
}

Route RouteOf(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/reload") {
    return Route::kReload;
  }
  if (path == "/version") {
    return Route::kVersion;
  }
  if (path == "/metrics") {
    return Route::kMetrics;
  }
  return Route::kNotFound;
}

Response MakeAnswer(const Request& req, http::status status, std::string body, bool keep) {
  Response res{status, 11};
  if (status == http::status::ok) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  res.body() = std::move(body);
  res.keep_alive(keep);
  if (keep && req.version() < 11) {
    res.set(http::field::connection, "keep-alive");
  }
  res.prepare_payload();
  return res;
}

}  // namespace app::http_admin
