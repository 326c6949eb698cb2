// libFuzzer harness: the bytes a peer sends to the HTTP administration port, arriving in pieces,
// through the request path of a connection: its read buffer, the parser with the server's limits
// of head and body, the refusal of a request that fails to read, the routing and the answer, for
// one request after the other as long as they keep the connection alive. "/reload" reaches a
// counter here, never the name pool. It never crashes, leaks or reads outside a buffer; what a
// request holds stays within the limits; every answer is a well-formed response that says what
// it was meant to.

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "app/http_admin.hpp"
#include "app/http_admin_request.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ha = app::http_admin;

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// The peer's bytes, at most `chunk` per read, then the end of the stream; what is written to it
// is collected.
class PeerStream {
 public:
  using executor_type = asio::any_io_executor;

  PeerStream(std::span<const std::uint8_t> in, std::size_t chunk) : in_(in), chunk_(chunk) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, base::error_code& ec) {
    ec = {};
    if (pos_ == in_.size()) {
      ec = asio::error::eof;
      return 0;
    }
    const std::size_t room = asio::buffer_size(buffers);
    const std::size_t n = std::min({room, chunk_, in_.size() - pos_});
    const std::size_t copied = asio::buffer_copy(buffers, asio::buffer(in_.data() + pos_, n));
    pos_ += copied;
    return copied;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    base::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, base::error_code& ec) {
    ec = {};
    const std::size_t n = asio::buffer_size(buffers);
    const std::size_t before = out_.size();
    out_.resize(before + n);
    asio::buffer_copy(asio::buffer(out_.data() + before, n), buffers);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    base::error_code ec;
    return write_some(buffers, ec);
  }

  std::string TakeOutput() { return std::exchange(out_, {}); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::string out_;
};

// The written answer parses as one response with `status`, and, unless it answered a HEAD
// request, with `body` as its body.
void CheckAnswer(const std::string& wire, http::status status, const std::string& body, bool head) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.skip(head);
  base::error_code ec;
  const std::size_t used = parser.put(asio::buffer(wire), ec);
  Check(!ec && parser.is_done() && used == wire.size());
  Check(parser.get().result() == status);
  Check(head || parser.get().body() == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte chooses how many bytes arrive per read, and whether the limits are the
  // server's defaults or small ones that inputs of a fuzzer's size can reach.
  const std::size_t chunk = 1 + (data[0] & 0x3f);
  app::HTTPAdmin::Options options;
  if (data[0] & 0x80) {
    options.max_head = 256;
    options.max_body = 64;
  }
  PeerStream peer(std::span<const std::uint8_t>(data + 1, size - 1), chunk);

  int reloads = 0;
  int requests = 0;
  beast::flat_buffer buffer(ha::ReadBufferLimit(options.max_head));
  for (;;) {
    http::request_parser<http::string_body> parser;
    ha::LimitParser(parser, options.max_head, options.max_body);
    base::error_code ec;
    const std::size_t head_bytes = http::read_header(peer, buffer, parser, ec);
    if (!ec) {
      ec = ha::HeadError(head_bytes, options.max_head);
    }
    if (!ec && !parser.is_done() && parser.get().version() >= 11 &&
        beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      http::write(peer, cont, ec);
      Check(!ec);
      (void)peer.TakeOutput();
    }
    if (!ec) {
      http::read(peer, buffer, parser, ec);
    }
    Check(buffer.size() <= ha::ReadBufferLimit(options.max_head));
    if (ec) {
      if (const auto refusal = ha::RefusalOf(ec)) {
        Check(*refusal == http::status::bad_request ||
              *refusal == http::status::request_header_fields_too_large ||
              *refusal == http::status::payload_too_large);
      }
      break;
    }
    ++requests;
    ha::Request req = parser.release();
    Check(req.body().size() <= options.max_body);

    http::status status = http::status::ok;
    std::string body;
    switch (ha::RouteOf(req.target())) {
      case ha::Route::kReload:
        ++reloads;
        body = "done";
        break;
      case ha::Route::kVersion:
        body = "Build time: , Git branch: , Git commit hash: , Toolchain version: ";
        break;
      case ha::Route::kLogLevel: {
        const ha::LogLevelAnswer a = ha::LogLevel(req.method(), req.target(), req.body());
        status = a.status;
        body = a.body;
        break;
      }
      case ha::Route::kMetrics:
        body = "# TYPE moxname_up gauge\nmoxname_up 1\n";
        break;
      case ha::Route::kStatus:
      case ha::Route::kHealthz:
      case ha::Route::kReadyz:
        body = "ok";
        break;
      case ha::Route::kNotFound:
      case ha::Route::kUnauthorized:
        status = http::status::not_found;
        break;
    }
    // Only the key itself, after the scheme and its blanks, opens the port.
    if (ha::BearerMatches(req[http::field::authorization], "s3cr3t")) {
      const std::string_view a = req[http::field::authorization];
      Check(a.size() > 6 && a.substr(a.size() - 6) == "s3cr3t");
    }
    Check(reloads <= requests);
    const bool keep = req.keep_alive();
    ha::Response res = ha::MakeAnswer(req, status, body, keep);
    Check(res.keep_alive() == keep);
    const bool head = req.method() == http::verb::head;
    if (head) {
      http::response_serializer<http::string_body> sr{res};
      http::write_header(peer, sr, ec);
    } else {
      http::write(peer, res, ec);
    }
    Check(!ec);
    CheckAnswer(peer.TakeOutput(), status, body, head);
    if (!keep) {
      break;
    }
  }
  return 0;
}
