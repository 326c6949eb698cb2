/*
 * Makes the decisions of the administration port that need no socket, so the connection coroutine
 * is left with reading, dispatching and writing. For each request that coroutine sets the limits,
 * checks the head's size and turns a read error into a refusal or a silent close. Only then does
 * it check the key, pick the route and build the answer. Nothing is kept between calls; only the
 * log-level handler changes anything outside its arguments, namely xlog's level.
 */
#include "app/http_admin_request.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "app/http_status.hpp"
#include "xlog/xlog.hpp"

namespace app::http_admin {

// The extra kIdleRead lets the first read of a request reserve its space in the empty buffer
// however small max_head is.
std::size_t ReadBufferLimit(std::size_t max_head) { return max_head + kIdleRead; }

void LimitParser(http::request_parser<http::string_body>& parser, std::size_t max_head,
                 std::size_t max_body) {
  // The parser takes 32 bits: without the clamp a limit of 4 GiB (2^32) would wrap to 0 and refuse
  // every head.
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(max_head, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(max_body);
}

// A head of exactly max_head bytes passes, one byte more fails. The error is the parser's own, so
// RefusalOf answers 431 whichever of the two checks found it.
base::error_code HeadError(std::size_t head_bytes, std::size_t max_head) {
  return head_bytes > max_head ? base::error_code(http::error::header_limit) : base::error_code();
}

// An empty result means close without an answer. A full buffer counts as a head that is too large.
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
    // The last two codes belong to the parser's category as well, yet mean that the peer stopped
    // sending, so they are excluded by name.
    return std::nullopt;
  }
  return http::status::bad_request;
}

// Matches the whole path, case included: "/status?app=x" is kStatus, "/status/" is kNotFound.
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
  if (path == "/status") {
    return Route::kStatus;
  }
  if (path == "/healthz") {
    return Route::kHealthz;
  }
  if (path == "/readyz") {
    return Route::kReadyz;
  }
  if (path == "/loglevel") {
    return Route::kLogLevel;
  }
  return Route::kNotFound;
}

// The result points into `target`, which must outlive it.
std::string_view QueryOf(std::string_view target) {
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// Must cut the path just as RouteOf does, or a request could be exempted as one path and served as
// another.
bool OpenWithoutToken(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  return path == "/healthz" || path == "/readyz" || path == "/metrics" || path == "/version";
}

bool BearerMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "bearer";
  // An empty key matches nothing here and would make the modulo below divide by zero. The length
  // test leaves at least one byte after the scheme for front().
  if (authorization.size() <= kScheme.size() || token.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = authorization[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) {
      return false;
    }
  }
  std::string_view given = authorization.substr(kScheme.size());
  if (given.front() != ' ' && given.front() != '\t') {
    return false;
  }
  while (!given.empty() && (given.front() == ' ' || given.front() == '\t')) {
    given.remove_prefix(1);
  }
  // Every byte of what was sent is looked at, against the key repeated, whatever matched
  // before: the time depends on the length sent only.
  unsigned diff = given.size() == token.size() ? 0u : 1u;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |=
        static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i % token.size()]);
  }
  return diff == 0 && !given.empty();
}

namespace {

std::string LevelName(std::int8_t level) {
  switch (level) {
    case xlog::DebugLevel:
      return "debug";
    case xlog::InfoLevel:
      return "info";
    case xlog::WarnLevel:
      return "warn";
    case xlog::ErrorLevel:
      return "error";
    case xlog::DPanicLevel:
      return "dpanic";
    case xlog::PanicLevel:
      return "panic";
    case xlog::FatalLevel:
      return "fatal";
    default:
      return std::to_string(level);
  }
}

// Narrower than LevelName: dpanic, panic and fatal can be reported but not set.
std::optional<std::int8_t> SettableLevel(std::string_view name) {
  if (name == "debug") {
    return xlog::DebugLevel;
  }
  if (name == "info") {
    return xlog::InfoLevel;
  }
  if (name == "warn") {
    return xlog::WarnLevel;
  }
  if (name == "error") {
    return xlog::ErrorLevel;
  }
  return std::nullopt;
}

}  // namespace

LogLevelAnswer LogLevel(http::verb method, std::string_view target, std::string_view body) {
  if (method == http::verb::get || method == http::verb::head) {
    return {http::status::ok, LevelName(xlog::GetLevel()) + "\n", {}};
  }
  if (method != http::verb::put) {
    return {http::status::method_not_allowed, "GET or PUT level=debug|info|warn|error\n",
            "GET, HEAD, PUT"};
  }
  // The query wins; the body is looked at only when the query has no level.
  std::optional<std::string> asked = status::FormValue(QueryOf(target), "level");
  if (!asked) {
    asked = status::FormValue(body, "level");
  }
  if (!asked) {
    return {http::status::bad_request, "missing level: want level=debug|info|warn|error\n", {}};
  }
  const std::optional<std::int8_t> level = SettableLevel(*asked);
  if (!level) {
    std::string shown;
    // At most 32 bytes are echoed, with anything but printable ASCII as '?', so the answer stays
    // one short line.
    for (const char c : asked->substr(0, 32)) {
      shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return {http::status::bad_request,
            fmt::format("unknown level \"{}\": want debug, info, warn or error\n", shown),
            {}};
  }
  const std::int8_t was = xlog::GetLevel();
  // The line goes out under the more talkative of the two thresholds, so that a change is
  // seen whichever way it goes.
  const auto note = [&] {
    xlog::Infof("log level set to {} (was {}) over HTTP", LevelName(*level), LevelName(was));
  };
  // From warn to debug the level changes first, from info to error the note goes first. Between
  // warn and error neither order shows it, as the note is at info.
  if (*level < was) {
    xlog::SetLevel(*level);
    note();
  } else {
    note();
    xlog::SetLevel(*level);
  }
  return {http::status::ok, LevelName(*level) + "\n", {}};
}

Response MakeAnswer(const Request& req, http::status status, std::string body, bool keep) {
  Response res{status, 11};
  if (status == http::status::ok) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  res.body() = std::move(body);
  res.keep_alive(keep);
  // Persistence is the default in HTTP/1.1, so the 1.1 response leaves it unsaid; a 1.0 client has
  // to be told.
  if (keep && req.version() < 11) {
    res.set(http::field::connection, "keep-alive");
  }
  // Takes Content-Length from the body, so it must follow the body's assignment.
  res.prepare_payload();
  return res;
}

}  // namespace app::http_admin
