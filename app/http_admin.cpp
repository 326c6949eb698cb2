#include "app/http_admin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <exception>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "app/app.hpp"
#include "app/http_admin_request.hpp"
#include "app/metrics.hpp"
#include "app/names/name_pool.hpp"
#include "app/status_sources.hpp"
#include "base/asio.hpp"
#include "base/bridge.hpp"
#include "base/listener.hpp"
#include "base/wait_group.hpp"
#include "config/config.hpp"
#include "manager/manager.hpp"
#include "xlog/xlog.hpp"

namespace app {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using http_admin::kIdleRead;

// An answer worked out by a handler, or the order to drop the connection unanswered.
struct Reply {
  http::status status = http::status::ok;
  std::string body;
  bool drop = false;
  std::string content_type{};  // empty: what MakeAnswer gives
  std::vector<std::pair<http::field, std::string>> fields{};
};

Reply Text(http::status status, std::string body) {
  return Reply{status, std::move(body), false, "text/plain; charset=utf-8", {}};
}

// A request without the port's key. The answer says which scheme, never what the key is.
Reply Unauthorized() {
  Reply r = Text(http::status::unauthorized, "unauthorized\n");
  r.fields.emplace_back(http::field::www_authenticate, "Bearer realm=\"moxname\"");
  return r;
}

// "/status": the JSON document, or the page when the client asks for HTML (a browser does)
// and not for ?format=json; ?app=NAME narrows it to one application.
Reply StatusReply(const std::function<status::Report(const status::Query&)>& collect,
                  std::string_view target, std::string_view accept) {
  const std::string_view query = http_admin::QueryOf(target);
  status::Query q;
  q.app = status::FormValue(query, "app");
  const std::optional<std::string> format = status::FormValue(query, "format");
  const bool html = format ? *format == "html" : accept.find("text/html") != std::string_view::npos;
  const status::Report report = collect(q);
  if (q.app && report.apps.empty()) {
    return Text(http::status::not_found, "app not exist\n");
  }
  if (html) {
    return Reply{http::status::ok, status::HTML(report), false, "text/html; charset=utf-8", {}};
  }
  return Reply{http::status::ok, status::JSON(report), false, "application/json", {}};
}

// "/readyz": 200 "ready", or 503 with a line per reason.
Reply ReadyReply(const std::function<status::Report(const status::Query&)>& collect) {
  status::Query q;
  q.apps = false;
  const status::Readiness r = status::Ready(collect(q));
  if (r.ready) {
    return Text(http::status::ok, "ready\n");
  }
  return Text(http::status::service_unavailable, r.reasons);
}

// Runs a handler where a panic-level record throws: that request is dropped. Any other
// exception is a failed request (500), as a handler is no place to end the process from.
template <class Fn>
Reply CallReply(const Fn& fn) {
  try {
    xlog::RecoverScope scope;
    return fn();
  } catch (const xlog::PanicError&) {
    return Reply{http::status::ok, {}, true};
  } catch (const std::exception&) {
    return Reply{http::status::internal_server_error, {}, false};
  }
}

Reply Call(const std::function<std::string()>& fn) {
  return CallReply([&fn] { return Reply{http::status::ok, fn(), false}; });
}

// One accepted connection. Its stream and its fields are touched on its loop only; Stop and the
// worker that ran its reload reach it by a post.
struct Conn {
  explicit Conn(tcp::socket socket)
      : stream(std::move(socket)), wake(stream.get_executor(), Clock::time_point::max()) {}

  // Closes at once: pending reads and writes end with an error, a wait for a worker ends.
  void Close() {
    closed = true;
    base::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
    wake.cancel();
  }

  using Clock = std::chrono::steady_clock;
  beast::tcp_stream stream;
  asio::steady_timer wake;  // cancelled when the connection closes
  bool closed = false;
};

// Returns once the connection has closed.
asio::awaitable<void> WaitClosed(std::shared_ptr<Conn> conn) {
  while (!conn->closed) {
    co_await conn->wake.async_wait(use_tuple);
  }
}

// The handlers, shared with the workers, which may still run one after Stop.
struct Handlers {
  std::function<std::string()> reload;
  std::function<std::string()> version;
  std::function<status::Report(const status::Query&)> status;
  std::function<std::string()> metrics;  // empty: no "/metrics"
};

// "/metrics": a scrape, on the loop (it takes the pool's table locks one at a time, briefly).
Reply MetricsReply(const Handlers& h) {
  if (!h.metrics) {
    return Reply{http::status::not_found, {}, false};
  }
  Reply r = Call(h.metrics);
  if (r.status == http::status::ok && !r.drop) {
    r.content_type = http_admin::kMetricsContentType;
  }
  return r;
}

}  // namespace

struct HTTPAdmin::State : std::enable_shared_from_this<HTTPAdmin::State> {
  explicit State(Options o) : options(std::move(o)) {
    runtime = options.runtime != nullptr ? options.runtime : &base::Runtime::Get();
    renders.emplace(asio::make_strand(runtime->Short()));
    auto h = std::make_shared<Handlers>();
    h->reload = [reload = options.reload] {
      if (reload) {
        reload();
      }
      return std::string("done");
    };
    h->version = [version = options.version] {
      return version ? version() : manager::GetBuildInfo();
    };
    h->status = options.status;
    h->metrics = options.metrics;
    handlers = std::move(h);
  }

  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void Fail(const base::Error& err) {
    if (options.on_failure) {
      options.on_failure(err);
    } else {
      xlog::Errorf("{}", err.Text());
    }
  }

  asio::awaitable<void> Accept();
  asio::awaitable<void> Serve(std::shared_ptr<Conn> c);
  asio::awaitable<Reply> OnWorker(const std::shared_ptr<Conn>& c);
  // Runs a /status render on `renders`.
  asio::awaitable<Reply> OnShortLane(const std::shared_ptr<Conn>& c, std::function<Reply()> job);
  bool Authorized(const http::request<http::string_body>& req) const {
    return options.token.empty() || http_admin::OpenWithoutToken(req.target()) ||
           http_admin::BearerMatches(req[http::field::authorization], options.token);
  }
  asio::awaitable<void> Answer(Conn& c, const http::request<http::string_body>& req, Reply reply,
                               bool keep);
  asio::awaitable<void> Refuse(Conn& c, http::status status);

  Options options;
  base::Runtime* runtime = nullptr;
  // The /status renders, one at a time on the short lane: a burst of them (the port may be open
  // to anyone) holds at most one of its threads, and the recycles and center messages go on.
  std::optional<asio::strand<base::Runtime::LaneExecutor>> renders;
  std::shared_ptr<const Handlers> handlers;
  std::string address;
  int port = 0;
  std::optional<tcp::acceptor> acceptor;    // set by Start, then used on its loop
  std::optional<asio::steady_timer> pause;  // the accept back-off, on the same loop

  std::mutex mu;
  bool started = false;
  bool stopping = false;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  base::WaitGroup running;  // the accept coroutine and one per connection
};

asio::awaitable<void> HTTPAdmin::State::Accept() {
  base::AcceptBackoff backoff;
  for (;;) {
    // Connections go to the loops in turn and stay on theirs. Making the socket can fail when
    // descriptors run out, as accepting can: both are a pause, never the listener's end.
    std::optional<tcp::socket> socket;
    base::error_code ec;
    try {
      socket.emplace(runtime->NextLoop());
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    }
    if (socket) {
      std::tie(ec) = co_await acceptor->async_accept(*socket, use_tuple);
    }
    if (Stopping()) {
      co_return;  // a connection accepted meanwhile closes with its socket
    }
    if (ec && base::IsTemporaryAcceptError(ec)) {
      const auto delay = backoff.Next();
      xlog::Warnf("http: Accept error: accept tcp {}: {}; retrying in {}ms", address, ec.message(),
                  delay.count());
      pause->expires_after(delay);
      co_await pause->async_wait(use_tuple);
      continue;
    }
    if (ec) {
      Fail(base::Error(fmt::format("accept tcp {}: {}", address, ec.message())));
      co_return;
    }
    backoff.Reset();
    auto c = std::make_shared<Conn>(std::move(*socket));
    {
      std::lock_guard lock(mu);
      if (stopping) {
        co_return;
      }
      conns.insert(c);
      running.Add(1);
    }
    asio::co_spawn(c->stream.get_executor(), Serve(c),
                   [self = shared_from_this(), c](std::exception_ptr) mutable {
                     {
                       std::lock_guard lock(self->mu);
                       self->conns.erase(c);
                     }
                     c.reset();
                     self->running.Done();
                   });
  }
}

asio::awaitable<void> HTTPAdmin::State::Serve(std::shared_ptr<Conn> c) {
  beast::flat_buffer buffer(http_admin::ReadBufferLimit(options.max_head));
  while (!c->closed) {
    if (buffer.size() == 0) {
      buffer.shrink_to_fit();
      c->stream.expires_after(options.idle_timeout);
      auto [ec, n] = co_await c->stream.async_read_some(buffer.prepare(kIdleRead), use_tuple);
      if (ec) {
        break;
      }
      buffer.commit(n);
    }
    // From its first byte on, the whole request must arrive within the bound.
    c->stream.expires_after(options.request_timeout);
    http::request_parser<http::string_body> parser;
    http_admin::LimitParser(parser, options.max_head, options.max_body);

    auto [headErr, headBytes] =
        co_await http::async_read_header(c->stream, buffer, parser, use_tuple);
    if (!headErr) {
      headErr = http_admin::HeadError(headBytes, options.max_head);
    }
    if (!headErr && !parser.is_done() && parser.get().version() >= 11 &&
        beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      auto [contErr, contBytes] = co_await http::async_write(c->stream, cont, use_tuple);
      headErr = contErr;
    }
    base::error_code ec = headErr;
    if (!ec) {
      auto [bodyErr, bodyBytes] = co_await http::async_read(c->stream, buffer, parser, use_tuple);
      ec = bodyErr;
    }
    if (ec) {
      if (const auto refusal = http_admin::RefusalOf(ec)) {
        co_await Refuse(*c, *refusal);
      }
      break;
    }

    http::request<http::string_body> req = parser.release();
    Reply reply;
    // Without the key nothing runs: not even a reload is queued.
    const http_admin::Route route =
        Authorized(req) ? http_admin::RouteOf(req.target()) : http_admin::Route::kUnauthorized;
    switch (route) {
      case http_admin::Route::kReload:
        reply = co_await OnWorker(c);  // it queries MySQL: never on a loop
        break;
      case http_admin::Route::kVersion:
        reply = Call(handlers->version);
        break;
      case http_admin::Route::kMetrics:
        reply = MetricsReply(*handlers);
        break;
      case http_admin::Route::kStatus: {
        if (!handlers->status) {
          reply = Reply{http::status::not_found, {}, false};
          break;
        }
        // Made before the co_await: g++ 12 mishandles a lambda's init-captures built inside
        // a co_await expression.
        std::function<Reply()> job = [h = handlers, target = std::string(req.target()),
                                      accept = std::string(req[http::field::accept])] {
          return CallReply([&] { return StatusReply(h->status, target, accept); });
        };
        reply = co_await OnShortLane(c, std::move(job));
        break;
      }
      case http_admin::Route::kHealthz:
        reply = Text(http::status::ok, "ok\n");
        break;
      case http_admin::Route::kReadyz:
        reply = handlers->status ? CallReply([&] { return ReadyReply(handlers->status); })
                                 : Reply{http::status::not_found, {}, false};
        break;
      case http_admin::Route::kLogLevel: {
        const http_admin::LogLevelAnswer a =
            http_admin::LogLevel(req.method(), req.target(), req.body());
        reply = Text(a.status, a.body);
        if (!a.allow.empty()) {
          reply.fields.emplace_back(http::field::allow, a.allow);
        }
        break;
      }
      case http_admin::Route::kUnauthorized:
        reply = Unauthorized();
        break;
      case http_admin::Route::kNotFound:
        reply = Reply{http::status::not_found, {}, false};
        break;
    }
    if (reply.drop || c->closed) {
      break;
    }
    const bool keep = req.keep_alive();
    co_await Answer(*c, req, std::move(reply), keep);
    if (!keep) {
      base::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
  }
  c->Close();
}

asio::awaitable<Reply> HTTPAdmin::State::OnWorker(const std::shared_ptr<Conn>& c) {
  using namespace asio::experimental::awaitable_operators;
  // The wait ends when the connection closes: a reload still running then finishes on its
  // worker unanswered.
  auto reload = [h = handlers] { return Call(h->reload); };
  std::variant<Reply, std::monostate> r;
  if (options.reload_lane) {
    r = co_await (base::OnWorker(options.reload_lane, std::move(reload)) || WaitClosed(c));
  } else {
    r = co_await (base::OnWorker(runtime->BlockingExecutor(), std::move(reload)) || WaitClosed(c));
  }
  if (r.index() != 0 || c->closed) {
    co_return Reply{http::status::ok, {}, true};
  }
  co_return std::get<0>(std::move(r));
}

asio::awaitable<Reply> HTTPAdmin::State::OnShortLane(const std::shared_ptr<Conn>& c,
                                                     std::function<Reply()> job) {
  using namespace asio::experimental::awaitable_operators;
  // As for a reload: a job still running when the connection closes ends unanswered.
  std::variant<Reply, std::monostate> r =
      co_await (base::OnWorker(*renders, std::move(job)) || WaitClosed(c));
  if (r.index() != 0 || c->closed) {
    co_return Reply{http::status::ok, {}, true};
  }
  co_return std::get<0>(std::move(r));
}

asio::awaitable<void> HTTPAdmin::State::Answer(Conn& c, const http::request<http::string_body>& req,
                                               Reply reply, bool keep) {
  http_admin::Response res = http_admin::MakeAnswer(req, reply.status, std::move(reply.body), keep);
  if (!reply.content_type.empty()) {
    res.set(http::field::content_type, reply.content_type);
  }
  for (auto& [field, value] : reply.fields) {
    res.set(field, value);
  }
  c.stream.expires_after(options.request_timeout);
  if (req.method() == http::verb::head) {
    http::response_serializer<http::string_body> sr{res};
    co_await http::async_write_header(c.stream, sr, use_tuple);
  } else {
    co_await http::async_write(c.stream, res, use_tuple);
  }
}

asio::awaitable<void> HTTPAdmin::State::Refuse(Conn& c, http::status status) {
  http::response<http::empty_body> res{status, 11};
  res.keep_alive(false);
  res.content_length(0);
  c.stream.expires_after(options.request_timeout);
  auto [ec, n] = co_await http::async_write(c.stream, res, use_tuple);
  if (ec) {
    co_return;
  }
  base::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // What the peer still sends is dropped here, a piece at a time, so that closing does not
  // reset the connection under the answer.
  std::array<char, 4096> sink;
  c.stream.expires_after(options.linger);
  for (;;) {
    auto [readErr, got] = co_await c.stream.async_read_some(asio::buffer(sink), use_tuple);
    if (readErr) {
      break;
    }
  }
}

HTTPAdmin::HTTPAdmin(Options options) : state_(std::make_shared<State>(std::move(options))) {}

HTTPAdmin::~HTTPAdmin() { Stop(); }

std::expected<int, base::Error> HTTPAdmin::Start(const std::string& address) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.started || s.stopping) {
      return std::unexpected(base::Error(fmt::format(
          "listen tcp {}: {}", address, s.stopping ? "server stopped" : "already listening")));
    }
  }
  // A loop's first socket sets up its reactor, which takes descriptors of its own: do that for
  // every loop now, so that running out of descriptors later only delays an accept.
  try {
    for (std::size_t i = 0; i < s.runtime->Loops(); ++i) {
      tcp::socket warm(s.runtime->Loop(i));
    }
  } catch (const boost::system::system_error& e) {
    return std::unexpected(
        base::Error(fmt::format("listen tcp {}: socket: {}", address, e.code().message())));
  }
  asio::io_context& loop = s.runtime->NextLoop();
  auto acceptor = base::Listen(loop, "tcp", address);
  if (!acceptor) {
    return std::unexpected(acceptor.error());
  }
  {
    std::lock_guard lock(s.mu);
    if (s.started || s.stopping) {
      return std::unexpected(base::Error(fmt::format("listen tcp {}: server stopped", address)));
    }
    s.started = true;
    s.address = address;
    s.port = acceptor->local_endpoint().port();
    s.acceptor.emplace(std::move(*acceptor));
    s.pause.emplace(loop);
    s.running.Add(1);
  }
  // The listener ends only by Stop; anything else that ends it is its failure.
  asio::co_spawn(loop, s.Accept(), [self = state_](std::exception_ptr e) {
    if (e && !self->Stopping()) {
      std::string what = "unknown error";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        what = x.what();
      } catch (...) {
      }
      self->Fail(base::Error(fmt::format("accept tcp {}: {}", self->address, what)));
    }
    self->running.Done();
  });
  return s.port;
}

int HTTPAdmin::Port() const {
  std::lock_guard lock(state_->mu);
  return state_->port;
}

void HTTPAdmin::Stop() {
  State& s = *state_;
  std::vector<std::shared_ptr<Conn>> open;
  bool listening;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    open.assign(s.conns.begin(), s.conns.end());
    listening = s.acceptor.has_value();
  }
  if (listening) {
    asio::post(s.acceptor->get_executor(), [self = state_] {
      base::error_code ec;
      self->acceptor->close(ec);
      self->pause->cancel();
    });
  }
  for (const auto& c : open) {
    asio::post(c->stream.get_executor(), [c] { c->Close(); });
  }
  if (!base::OnEventLoop()) {
    s.running.Wait();
  }
}

std::unique_ptr<HTTPAdmin> StartHTTPAdmin(base::Runtime& runtime, std::shared_ptr<NamePool> pool,
                                          std::shared_ptr<Metrics> metrics,
                                          std::shared_ptr<StatusSources> sources) {
  const std::shared_ptr<const config::Config> cfg = config::Data();
  if (cfg->HTTPPort.empty()) {
    xlog::Warn("http disable");
    return nullptr;
  }
  xlog::Infof("http enable. port: {}", cfg->HTTPPort);
  HTTPAdmin::Options options;
  options.runtime = &runtime;
  if (metrics) {
    options.reload = [pool, metrics] { TimedInitNames(*pool, *metrics, Metrics::Trigger::kHTTP); };
    options.metrics = [metrics] { return metrics->Scrape(); };
  } else {
    options.reload = [pool] { InitNames(*pool); };
  }
  options.reload_lane = [pool](std::move_only_function<void()> job) {
    pool->QueueReload(std::move(job));
  };
  options.on_failure = [](const base::Error& err) { xlog::Panicf("{}", err.Text()); };
  if (sources) {
    options.status = [sources](const status::Query& q) { return sources->Collect(q); };
  }
  options.token = cfg->HTTPToken;
  auto admin = std::make_unique<HTTPAdmin>(std::move(options));
  // A bare port is every interface; "host:port" names the interface.
  const std::string address =
      cfg->HTTPPort.find(':') == std::string::npos ? ":" + cfg->HTTPPort : cfg->HTTPPort;
  if (auto port = admin->Start(address); !port) {
    xlog::Panicf("{}", port.error().Text());
  }
  return admin;
}

}  // namespace app
