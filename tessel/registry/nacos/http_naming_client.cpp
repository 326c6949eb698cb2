#include "tessel/registry/nacos/http_naming_client.hpp"
#include "base/resolve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bridge.hpp"
#include "tessel/logger.hpp"
#include "tessel/registry/nacos/form.hpp"

namespace tessel::nacos {

const base::Error ErrInstanceListEmpty("instance list is empty!");
const base::Error ErrClientClosed("nacos: client is closed", base::ErrorKind::kClosed);

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// With this token an asynchronous operation returns its error code in a tuple instead of throwing,
// so every caller has to look at the code itself or deliberately ignore it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kUserAgent = "tessel-nacos-client:v1.0.0";
// The upper limit for a response body, 16 MiB; the parser reports an error for a longer one, which
// ends the request as a read failure.
constexpr std::size_t kMaxBody = 16u << 20;
constexpr std::size_t kMaxIdlePerServer = 2;
constexpr std::string_view kDefaultGroup = "DEFAULT_GROUP";
constexpr std::string_view kDefaultNamespace = "public";
constexpr int kCodeNotFound = 20404;

struct Response {
  unsigned status = 0;
  std::string body;
};

// Logs the first failure of a run and then at most one a minute; counts the rest.
class Sampler {
 public:
  bool Fail() {
    const auto now = Clock::now();
    ++failures_;
    // `last_` moves only when a line is logged. With a failure every 5 seconds the 1st is logged
    // and then the 13th, 60 seconds later. `Recover` sets the count back to zero, so the first
    // failure of the next run is logged at once.
    if (failures_ == 1 || now - last_ >= std::chrono::minutes(1)) {
      last_ = now;
      return true;
    }
    return false;
  }
  // The failures of the run that ends now; zero when there was none.
  std::uint64_t Recover() { return std::exchange(failures_, 0); }

 private:
  std::uint64_t failures_ = 0;
  Clock::time_point last_{};
};

// Prepares a response body for an error text: at most 256 bytes, without trailing blanks and line
// ends. The dots depend on the length of the whole body, so a 300-byte body gets them even if its
// cut part was trimmed further.
std::string Shorten(std::string_view body) {
  constexpr std::size_t kMax = 256;
  std::string s(body.substr(0, std::min(body.size(), kMax)));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
    s.pop_back();
  }
  return body.size() > kMax ? s + "..." : s;
}

// Used before an answer is compared with "ok", so that a line end after the word does not turn a
// success into a refusal.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// An instance with every default of the client filled in.
struct Target {
  std::string tenant;   // namespace id
  std::string group;    // group name
  std::string grouped;  // GROUP@@NAME
  std::string cluster;  // as given: an empty one is the server's default
};

// Gives "a,b" for the parts "a" and "b" and an empty string for no parts. The order is kept, so
// the same clusters in another order give another text and thereby another poller key.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += (i == 0 ? "" : ",") + parts[i];
  }
  return out;
}

std::map<std::string, std::string> ParseMetadata(const nlohmann::json& j) {
  std::map<std::string, std::string> out;
  if (!j.is_object()) {
    return out;
  }
  for (const auto& [k, v] : j.items()) {
    // A value that is not a string is kept as its JSON text: the number 5 becomes "5" and true
    // becomes "true".
    out[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  return out;
}

nlohmann::json MetadataJson(const std::map<std::string, std::string>& m) {
  // Starting from an explicit object makes an empty map come out as {} and not as null.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) {
    j[k] = v;
  }
  return j;
}

// Reads one member of a JSON object without throwing on a mismatch: a missing, null or wrongly
// typed member gives the fallback.
template <class T>
T Field(const nlohmann::json& j, const char* key, T fallback) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return fallback;
  }
  // bool has to be tested before the arithmetic branch, because std::is_arithmetic is true for
  // bool as well. A string counts too: "true" is true and any other string is false.
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) {
      return it->template get<bool>();
    }
    if (it->is_string()) {
      return it->template get<std::string>() == "true";
    }
    return fallback;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (it->is_number()) {
      return it->template get<T>();
    }
    return fallback;
  } else {
    if (it->is_string()) {
      return it->template get<std::string>();
    }
    return fallback;
  }
}

struct ServiceList {
  std::vector<Instance> hosts;
  std::uint64_t cache_millis = 0;
};

}  // namespace

struct HttpNamingClient::State {
  // One registered ephemeral instance and the state of its heartbeat loop. The map in `State` and
  // the running coroutine share ownership, so the timers stay alive after the entry is removed
  // until the loop has ended.
  struct Beat {
    explicit Beat(asio::io_context& loop) : timer(loop), idle(loop) {}
    RegisterInstanceParam param;
    Target target;
    asio::steady_timer timer;  // the pause before the next beat
    asio::steady_timer idle;   // cancelled whenever a beat's request ends
    milliseconds period{5000};
    bool stopped = false;
    // True from the start of `BeatOnce` until it has finished, including a registration it sends;
    // `DeregisterInstance` waits for it to become false.
    bool inflight = false;
    // Makes the next turn of the loop send a registration in place of a heartbeat; it stays set
    // until the server answers "ok".
    bool need_register = false;
    Sampler log;
  };
  // One polled list, shared by all subscribers with the same namespace, service and clusters.
  // `last` has no value until the first list has been delivered, which keeps "nothing known yet"
  // apart from "known to be empty".
  struct Poller {
    explicit Poller(asio::io_context& loop) : timer(loop) {}
    Target target;
    std::string clusters;
    std::vector<std::shared_ptr<SubscribeParam>> subs;
    asio::steady_timer timer;
    std::optional<std::vector<Instance>> last;
    milliseconds period{10000};
    bool stopped = false;
    Sampler log;
  };

  State(asio::io_context& l, ClientConfig c, std::vector<ServerConfig> s)
      : loop(l), config(std::move(c)), servers(std::move(s)) {}

  asio::io_context& loop;
  const ClientConfig config;
  const std::vector<ServerConfig> servers;
  std::atomic<bool> closed{false};
  // What Health reads; written on `loop`.
  std::atomic<std::uint32_t> registered{0};
  std::atomic<bool> lastBeatAnswered{false};
  std::atomic<std::uint64_t> beatsFailed{0};

  // The instance of `b` is registered (again): its beats keep it. Nothing for a beat that was
  // stopped meanwhile (its answer came after the deregistration or the close): it is no longer
  // counted.
  void Registered(const Beat& b) {
    if (b.stopped) {
      return;
    }
    registered.fetch_add(1);
    lastBeatAnswered = true;
  }
  // A beat of `b`, or its registration again, failed; nothing for a stopped beat.
  void BeatFailed(const Beat& b) {
    if (b.stopped) {
      return;
    }
    beatsFailed.fetch_add(1);
    lastBeatAnswered = false;
    if (!b.need_register) {
      registered.fetch_sub(1);
    }
  }
  // `b` no longer beats, nor counts.
  void Dropped(Beat& b) {
    if (!b.stopped && !b.need_register) {
      registered.fetch_sub(1);
    }
    b.stopped = true;
  }
  // Everything below is touched on `loop` only.
  std::size_t next_server = 0;
  std::map<std::string, std::vector<std::unique_ptr<beast::tcp_stream>>> idle;
  std::map<std::string, std::shared_ptr<Beat>> beats;
  std::map<std::string, std::shared_ptr<Poller>> pollers;

  // The limit for one attempt at one server, not for a whole call, which may go through several
  // servers.
  milliseconds Timeout() const { return milliseconds(config.TimeoutMs); }

  // Fills in the defaults: an explicit namespace wins over the configured one, and that over
  // "public". Service "svc" without a group gives the grouped name "DEFAULT_GROUP@@svc". A service
  // that already contains "@@" is taken as the grouped name unchanged, while `group` still comes
  // from the parameter or the default.
  Target Resolve(const std::string& tenant, const std::string& service, const std::string& group,
                 const std::string& cluster) const {
    Target t;
    t.tenant = !tenant.empty()               ? tenant
               : !config.NamespaceId.empty() ? config.NamespaceId
                                             : std::string(kDefaultNamespace);
    t.group = group.empty() ? std::string(kDefaultGroup) : group;
    t.grouped = service.find("@@") != std::string::npos ? service : t.group + "@@" + service;
    t.cluster = cluster;
    return t;
  }

  void StopAll() {
    registered = 0;
    for (auto& [key, b] : beats) {
      b->stopped = true;
      b->timer.cancel();
    }
    beats.clear();
    for (auto& [key, p] : pollers) {
      p->stopped = true;
      p->timer.cancel();
    }
    pollers.clear();
    for (auto& [key, streams] : idle) {
      for (auto& st : streams) {
        beast::error_code ec;
        st->socket().close(ec);
      }
    }
    idle.clear();
  }
};

namespace {

using State = HttpNamingClient::State;
using StatePtr = std::shared_ptr<State>;

// Names the request in error texts. The parameters are left out, so the credentials that `Send`
// adds do not appear in this text.
std::string Describe(http::verb verb, const ServerConfig& server, std::string_view api) {
  return fmt::format("nacos: {} http://{}:{}{}{}", std::string_view(http::to_string(verb)),
                     server.IpAddr, server.Port, server.ContextPath, api);
}

// Builds texts of the form "request: step: reason". An expired deadline gets the kind kTimeout, so
// a caller can tell it from other network errors without reading the text.
base::Error NetError(std::string_view what, std::string_view step, const beast::error_code& ec) {
  const bool timeout = ec == beast::error::timeout;
  return base::Error(fmt::format("{}: {}: {}", what, step, timeout ? "i/o timeout" : ec.message()),
                     timeout ? base::ErrorKind::kTimeout : base::ErrorKind::kGeneric);
}

// An address literal at once; a name by a worker (the system's lookup has bounds of its own).
asio::awaitable<std::expected<base::Endpoints, base::Error>> ResolveServer(ServerConfig server,
                                                                           std::string what) {
  auto [ec, results] = co_await base::Resolve(server.IpAddr, std::to_string(server.Port));
  if (ec) {
    co_return std::unexpected(NetError(what, "resolve", ec));
  }
  // An empty result without an error code is reported here, before the connect step gets a range
  // with nothing to try.
  if (results.empty()) {
    co_return std::unexpected(base::Error(what + ": resolve: no address"));
  }
  co_return results;
}

// One request to one server. A kept-alive connection that turns out to be closed is replaced
// by a fresh one once.
asio::awaitable<std::expected<Response, base::Error>> SendOnce(StatePtr s, ServerConfig server,
                                                               http::verb verb, std::string api,
                                                               std::string form) {
  const std::string key = fmt::format("{}:{}", server.IpAddr, server.Port);
  const std::string what = Describe(verb, server, api);
  // POST and PUT carry the parameters in the body, the other verbs in the query string; with no
  // parameters the '?' is left out too.
  const bool in_body = verb == http::verb::post || verb == http::verb::put;
  http::request<http::string_body> req{
      verb, server.ContextPath + api + (in_body || form.empty() ? "" : "?" + form), 11};
  req.set(http::field::host, key);
  req.set(http::field::user_agent, kUserAgent);
  req.keep_alive(true);
  if (in_body) {
    req.set(http::field::content_type, "application/x-www-form-urlencoded");
    req.body() = form;
  }
  // Sets the length header from the body, so it has to follow the assignment of the body. The
  // finished request is used again unchanged if a second attempt is needed.
  req.prepare_payload();

  // Runs at most twice: only the first attempt may take a pooled connection, and only a failure on
  // a pooled connection leads to another round.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<beast::tcp_stream> stream;
    bool reused = false;
    if (auto it = s->idle.find(key); attempt == 0 && it != s->idle.end() && !it->second.empty()) {
      stream = std::move(it->second.back());
      it->second.pop_back();
      reused = true;
    } else {
      stream = std::make_unique<beast::tcp_stream>(s->loop);
      beast::error_code aec;
      // The parse serves as the test for a literal: success connects directly, and an error in
      // `aec` means the address is a name that has to be resolved.
      const auto addr = asio::ip::make_address(server.IpAddr, aec);
      // connect, write and read share one deadline
      stream->expires_after(s->Timeout());
      beast::error_code cec;
      if (!aec) {
        std::tie(cec) = co_await stream->async_connect(
            tcp::endpoint(addr, static_cast<unsigned short>(server.Port)), use_tuple);
      } else {
        auto eps = co_await ResolveServer(server, what);
        if (!eps) {
          co_return std::unexpected(eps.error());
        }
        tcp::endpoint ep;
        std::tie(cec, ep) = co_await stream->async_connect(*eps, use_tuple);
      }
      if (cec) {
        co_return std::unexpected(NetError(what, "connect", cec));
      }
    }
    if (reused) {
      // A pooled stream had its deadline removed, so it needs a new one; a fresh stream already
      // got its own before connecting.
      stream->expires_after(s->Timeout());
    }
    auto [wec, wn] = co_await http::async_write(*stream, req, use_tuple);
    (void)wn;
    if (wec) {
      // The server may have closed the connection while it was idle, which shows only on use. A
      // time-out is not repeated, since a second attempt would take another full deadline and
      // exceed what `syncBound` allows per server.
      if (reused && wec != beast::error::timeout) {
        continue;
      }
      co_return std::unexpected(NetError(what, "write", wec));
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    auto [rec, rn] = co_await http::async_read(*stream, buffer, parser, use_tuple);
    if (rec) {
      // Repeats only if not a single byte of an answer was read. Once part of an answer has come,
      // the server has evidently handled the request, and sending it again could carry it out
      // twice.
      if (reused && rn == 0 && rec != beast::error::timeout) {
        continue;
      }
      co_return std::unexpected(NetError(what, "read", rec));
    }
    auto res = parser.release();
    // After a close nothing goes back into the pool, because `StopAll` may already have emptied it
    // and does not run again. A stream that is not pooled is closed when its pointer goes out of
    // scope.
    if (res.keep_alive() && !s->closed.load()) {
      auto& pool = s->idle[key];
      if (pool.size() < kMaxIdlePerServer) {
        // Lifts the deadline of the finished request, which must not count against the time the
        // stream spends in the pool.
        stream->expires_never();
        pool.push_back(std::move(stream));
      }
    }
    co_return Response{res.result_int(), std::move(res.body())};
  }
}

// One request; each server in turn until one answers.
asio::awaitable<std::expected<Response, base::Error>> Send(StatePtr s, http::verb verb,
                                                           std::string api, Params params) {
  if (s->closed.load()) {
    co_return std::unexpected(ErrClientClosed);
  }
  // The credentials are sent as ordinary parameters with each request, and not at all when no user
  // name is configured.
  if (!s->config.Username.empty()) {
    params.emplace_back("username", s->config.Username);
    params.emplace_back("password", s->config.Password);
  }
  const std::string form = EncodeForm(params);
  const std::size_t n = s->servers.size();
  // Copied once, because other coroutines may change `next_server` while this one waits. With 3
  // servers and a start at 2 the order is 2, 0, 1, each tried once. `Create` refuses an empty
  // server list, so the remainder below never divides by zero.
  const std::size_t first = s->next_server;
  base::Error last;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (first + i) % n;
    auto r = co_await SendOnce(s, s->servers[at], verb, api, form);
    // An answer with any HTTP status ends the search; judging the status is left to the caller.
    // The server that answered becomes the starting point for later requests.
    if (r) {
      s->next_server = at;
      co_return r;
    }
    last = r.error();
    // A close during the attempt ends the search, and the error of the last server tried is
    // returned.
    if (s->closed.load()) {
      break;
    }
  }
  co_return std::unexpected(last);
}

base::Error StatusError(std::string_view op, const Response& r) {
  return base::Error(fmt::format("nacos: {}: status {}: {}", op, r.status, Shorten(r.body)));
}

Params RegisterParams(const RegisterInstanceParam& p, const Target& t) {
  Params params{{"serviceName", t.grouped},
                {"groupName", t.group},
                {"namespaceId", t.tenant},
                {"clusterName", t.cluster},
                {"ip", p.Ip},
                {"port", std::to_string(p.Port)},
                {"weight", fmt::format("{}", p.Weight)},
                {"enabled", p.Enable ? "true" : "false"},
                {"healthy", p.Healthy ? "true" : "false"},
                {"ephemeral", p.Ephemeral ? "true" : "false"}};
  // Without metadata the parameter is left out altogether, whereas a heartbeat sends an empty
  // object.
  if (!p.Metadata.empty()) {
    params.emplace_back("metadata", MetadataJson(p.Metadata).dump());
  }
  return params;
}

// There are three outcomes: an error for a failed request or a status other than 200, true for the
// answer "ok", and false for any other answer with status 200. Callers therefore have to check
// both the result and its value.
asio::awaitable<std::expected<bool, base::Error>> DoRegister(StatePtr s, RegisterInstanceParam p,
                                                             Target t) {
  auto r = co_await Send(s, http::verb::post, "/v1/ns/instance", RegisterParams(p, t));
  if (!r) {
    co_return std::unexpected(r.error());
  }
  if (r->status != 200) {
    co_return std::unexpected(StatusError("register instance", *r));
  }
  co_return Trim(r->body) == "ok";
}

// Identifies a heartbeat by everything that tells instances apart here. Registration and removal
// have to resolve to the same namespace, grouped name and cluster, or the removal will not find
// the running beat.
std::string BeatKey(const Target& t, const std::string& ip, std::uint64_t port) {
  return fmt::format("{}#{}#{}#{}#{}", t.tenant, t.grouped, t.cluster, ip, port);
}

std::string Name(const State::Beat& b) {
  return fmt::format("{} {}:{}", b.target.grouped, b.param.Ip, b.param.Port);
}

// One heartbeat, or the registration that replaces it after a failure.
asio::awaitable<void> BeatOnce(StatePtr s, std::shared_ptr<State::Beat> b) {
  if (b->need_register) {
    auto r = co_await DoRegister(s, b->param, b->target);
    if (r && *r) {
      b->need_register = false;
      s->Registered(*b);
      const auto failures = b->log.Recover();
      logger().Infof("tessel.registry.nacos: registered {} again after {} failed heartbeats",
                     Name(*b), failures);
    } else {
      s->BeatFailed(*b);
      if (b->log.Fail()) {
        logger().Errorf("tessel.registry.nacos: failed to register {} again: {}", Name(*b),
                        r ? std::string("not ok") : r.error().Text());
      }
    }
    co_return;
  }
  nlohmann::json beat = {{"serviceName", b->target.grouped},
                         {"ip", b->param.Ip},
                         {"port", b->param.Port},
                         {"cluster", b->target.cluster},
                         {"weight", b->param.Weight},
                         {"metadata", MetadataJson(b->param.Metadata)},
                         {"scheduled", true},
                         {"ephemeral", b->param.Ephemeral}};
  Params params{{"serviceName", b->target.grouped},      {"namespaceId", b->target.tenant},
                {"clusterName", b->target.cluster},      {"ip", b->param.Ip},
                {"port", std::to_string(b->param.Port)}, {"beat", beat.dump()}};
  auto r = co_await Send(s, http::verb::put, "/v1/ns/instance/beat", std::move(params));
  if (!r || r->status != 200) {
    s->BeatFailed(*b);
    if (b->log.Fail()) {
      logger().Errorf("tessel.registry.nacos: heartbeat of {} failed: {}", Name(*b),
                      r ? StatusError("beat", *r).Text() : r.error().Text());
    }
    b->need_register = true;
    co_return;
  }
  const auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_object()) {
    const auto interval = Field<std::int64_t>(j, "clientBeatInterval", 0);
    if (interval > 0) {
      b->period = milliseconds(interval);
    }
    if (Field<int>(j, "code", 0) == kCodeNotFound) {
      auto rr = co_await DoRegister(s, b->param, b->target);
      if (!rr || !*rr) {
        s->BeatFailed(*b);
        b->need_register = true;
        if (b->log.Fail()) {
          logger().Errorf("tessel.registry.nacos: failed to register {} again: {}", Name(*b),
                          rr ? std::string("not ok") : rr.error().Text());
        }
        co_return;
      }
    }
  }
  s->lastBeatAnswered = true;
  if (const auto failures = b->log.Recover(); failures > 0) {
    logger().Infof("tessel.registry.nacos: heartbeat of {} answered again after {} failures",
                   Name(*b), failures);
  }
}

// Waits first and beats afterwards, so the first heartbeat comes one period after the registration
// that started the loop.
asio::awaitable<void> BeatLoop(StatePtr s, std::shared_ptr<State::Beat> b) {
  for (;;) {
    b->timer.expires_after(b->period);
    co_await b->timer.async_wait(use_tuple);
    // The result of the wait is ignored, since an expired and a cancelled timer look alike here;
    // the flags decide. They are needed even with the cancel, which has no effect on a wait that
    // has already completed.
    if (b->stopped || s->closed.load()) {
      co_return;
    }
    b->inflight = true;
    co_await BeatOnce(s, b);
    // The flag has to be cleared before the cancel, because the woken `DeregisterInstance` tests
    // it again and would otherwise go back to waiting.
    b->inflight = false;
    b->idle.cancel();
    if (b->stopped || s->closed.load()) {
      co_return;
    }
  }
}

asio::awaitable<std::expected<ServiceList, base::Error>> FetchList(StatePtr s, Target t,
                                                                   std::string clusters) {
  // Asks for unhealthy instances too; `SelectInstances` narrows the list afterwards, while
  // subscribers and `GetAllInstances` get it whole.
  Params params{{"serviceName", t.grouped}, {"groupName", t.group},   {"namespaceId", t.tenant},
                {"clusters", clusters},     {"healthyOnly", "false"}, {"udpPort", "0"}};
  auto r = co_await Send(s, http::verb::get, "/v1/ns/instance/list", std::move(params));
  if (!r) {
    co_return std::unexpected(r.error());
  }
  if (r->status != 200) {
    co_return std::unexpected(StatusError("list instances", *r));
  }
  const auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object()) {
    co_return std::unexpected(
        base::Error(fmt::format("nacos: list instances: not a JSON object: {}", Shorten(r->body))));
  }
  ServiceList out;
  // Negative numbers are raised to 0 before the cast, which would otherwise turn -1 into a huge
  // unsigned value. The port below is treated the same way.
  out.cache_millis = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, Field<std::int64_t>(j, "cacheMillis", 0)));
  const auto hosts = j.find("hosts");
  // An answer without a "hosts" array is not an error; it gives an empty list.
  if (hosts != j.end() && hosts->is_array()) {
    for (const auto& h : *hosts) {
      if (!h.is_object()) {
        continue;
      }
      Instance in;
      in.InstanceId = Field<std::string>(h, "instanceId", "");
      in.Ip = Field<std::string>(h, "ip", "");
      in.Port =
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, Field<std::int64_t>(h, "port", 0)));
      in.Weight = Field<double>(h, "weight", 0);
      // The inner call supplies the fallback: "healthy" is used if present, then "valid", and with
      // neither the instance counts as not healthy.
      in.Valid = Field<bool>(h, "healthy", Field<bool>(h, "valid", false));
      in.Enable = Field<bool>(h, "enabled", true);
      in.Ephemeral = Field<bool>(h, "ephemeral", true);
      in.ClusterName = Field<std::string>(h, "clusterName", "");
      in.ServiceName = Field<std::string>(h, "serviceName", "");
      if (const auto m = h.find("metadata"); m != h.end()) {
        in.Metadata = ParseMetadata(*m);
      }
      out.hosts.push_back(std::move(in));
    }
  }
  co_return out;
}

// A cache time of 0 keeps the current period. Otherwise it is forced between the configured
// bounds: with 5000 and 30000, a value of 1000 gives 5000. The inner max keeps the upper bound
// from falling below the lower one, which std::clamp does not permit.
milliseconds PollPeriod(const ClientConfig& c, std::uint64_t cache_millis, milliseconds current) {
  if (cache_millis == 0) {
    return current;
  }
  return milliseconds(std::clamp(cache_millis, c.MinPollMs, std::max(c.MinPollMs, c.MaxPollMs)));
}

// Calls the subscribers one after another on the client's loop, so a slow callback delays the
// heartbeats and polls that share it. An exception derived from std::exception is logged, and the
// remaining subscribers still get the list.
void Deliver(const std::vector<std::shared_ptr<SubscribeParam>>& subs,
             const std::vector<Instance>& hosts) {
  for (const auto& sub : subs) {
    if (!sub->SubscribeCallback) {
      continue;
    }
    try {
      sub->SubscribeCallback(hosts, base::Error());
    } catch (const std::exception& e) {
      logger().Errorf("tessel.registry.nacos: subscriber of {} failed: {}", sub->ServiceName,
                      e.what());
    }
  }
}

// Fetches before the first pause, so a new subscription gets its list without waiting a period. A
// failed fetch is only logged: the subscribers are not told, and the last list and the period stay
// as they are.
asio::awaitable<void> PollLoop(StatePtr s, std::shared_ptr<State::Poller> p) {
  while (!p->stopped && !s->closed.load()) {
    auto r = co_await FetchList(s, p->target, p->clusters);
    // The subscription may have ended during the request; its answer is then dropped without a
    // callback.
    if (p->stopped || s->closed.load()) {
      co_return;
    }
    if (r) {
      p->period = PollPeriod(s->config, r->cache_millis, p->period);
      if (const auto failures = p->log.Recover(); failures > 0) {
        logger().Infof("tessel.registry.nacos: list of {} answered again after {} failures",
                       p->target.grouped, failures);
      }
      // Lists are compared element by element, so the same hosts in another order count as a
      // change.
      if (!p->last || *p->last != r->hosts) {
        // An empty list after a known one is ignored unless the configuration asks for it, and
        // `last` then keeps the old list, so the return of the same hosts causes no notice. The
        // very first list is delivered even if it is empty.
        if (!r->hosts.empty() || s->config.UpdateCacheWhenEmpty || !p->last) {
          p->last = r->hosts;
          Deliver(std::vector(p->subs), *p->last);
        }
      }
    } else if (p->log.Fail()) {
      logger().Errorf("tessel.registry.nacos: failed to poll {}: {}", p->target.grouped,
                      r.error().Text());
    }
    p->timer.expires_after(p->period);
    co_await p->timer.async_wait(use_tuple);
  }
}

// Keeps the enabled instances with a weight above zero whose `Valid` equals `healthy`; with false,
// that leaves those marked not valid. Writing the weight test as a negated comparison drops a
// weight that is not a number as well.
std::vector<Instance> Filter(std::vector<Instance> hosts, bool healthy) {
  std::erase_if(
      hosts, [&](const Instance& i) { return i.Valid != healthy || !i.Enable || !(i.Weight > 0); });
  return hosts;
}

// Runs `op` on the client's loop and waits for its result within `bound`: not on a loop
// (base::ErrOnLoop), not once closed.
template <class T>
std::expected<T, base::Error> RunSync(const StatePtr& s,
                                      asio::awaitable<std::expected<T, base::Error>> op,
                                      milliseconds bound) {
  if (base::Error err = base::RefuseOnLoop()) {
    return std::unexpected(err);
  }
  if (s->closed.load()) {
    return std::unexpected(ErrClientClosed);
  }
  auto r = base::RunBlocking(s->loop.get_executor(), std::move(op), bound);
  if (!r) {
    if (r.error().IsKind(base::ErrorKind::kTimeout)) {
      return std::unexpected(
          base::Error("nacos: no answer within the request time-out", base::ErrorKind::kTimeout));
    }
    return std::unexpected(base::Error::Wrap("nacos", r.error()));
  }
  return r;
}

}  // namespace

std::expected<std::shared_ptr<HttpNamingClient>, base::Error> HttpNamingClient::Create(
    base::Runtime& rt, ClientConfig config, std::vector<ServerConfig> servers) {
  if (servers.empty()) {
    return std::unexpected(base::Error("nacos: no server configured"));
  }
  for (auto& sc : servers) {
    if (sc.IpAddr.empty()) {
      return std::unexpected(base::Error("nacos: a server without an address"));
    }
    // Checked here because the port is later cast to an unsigned short, which would silently wrap
    // a larger number.
    if (sc.Port == 0 || sc.Port > 65535) {
      return std::unexpected(base::Error(fmt::format("nacos: invalid server port {}", sc.Port)));
    }
    // Normalises the path so that it can be put directly before an API path starting with '/':
    // "nacos/" becomes "/nacos", and "/" becomes empty.
    if (!sc.ContextPath.empty() && sc.ContextPath.front() != '/') {
      sc.ContextPath.insert(sc.ContextPath.begin(), '/');
    }
    while (!sc.ContextPath.empty() && sc.ContextPath.back() == '/') {
      sc.ContextPath.pop_back();
    }
  }
  // Zero stands for "not set" in both settings; a timeout of 0 would make every request expire at
  // once.
  if (config.TimeoutMs == 0) {
    config.TimeoutMs = 10000;
  }
  if (config.BeatInterval == 0) {
    config.BeatInterval = 5000;
  }
  return std::shared_ptr<HttpNamingClient>(
      new HttpNamingClient(rt, std::move(config), std::move(servers)));
}

HttpNamingClient::HttpNamingClient(base::Runtime& rt, ClientConfig config,
                                   std::vector<ServerConfig> servers)
    : state_(std::make_shared<State>(rt.NextLoop(), std::move(config), std::move(servers))) {}

HttpNamingClient::~HttpNamingClient() { Close(); }

NamingHealth HttpNamingClient::Health() const {
  const State& s = *state_;
  return NamingHealth{s.registered.load(), s.lastBeatAnswered.load(), s.beatsFailed.load()};
}

// Allows each server its full timeout plus one second of slack: 3 servers at 10000 ms give 31000
// ms. This leaves `Send` time to go through the list before the caller gives up.
milliseconds HttpNamingClient::syncBound() const {
  return state_->Timeout() * static_cast<int>(state_->servers.size()) + milliseconds(1000);
}

std::expected<bool, base::Error> HttpNamingClient::RegisterInstance(
    const RegisterInstanceParam& param) {
  auto st = state_;
  const Target target =
      st->Resolve(param.Tenant, param.ServiceName, param.GroupName, param.ClusterName);
  auto op = [](StatePtr s, RegisterInstanceParam p,
               Target t) -> asio::awaitable<std::expected<bool, base::Error>> {
    auto r = co_await DoRegister(s, p, t);
    if (!r || !*r || !p.Ephemeral || s->closed.load()) {
      co_return r;
    }
    const std::string key = BeatKey(t, p.Ip, p.Port);
    if (auto it = s->beats.find(key); it != s->beats.end()) {
      it->second->param = p;
      co_return r;
    }
    auto b = std::make_shared<State::Beat>(s->loop);
    b->param = p;
    b->target = t;
    b->period = milliseconds(s->config.BeatInterval);
    s->beats.emplace(key, b);
    s->Registered(*b);
    asio::co_spawn(s->loop, BeatLoop(s, b), asio::detached);
    co_return r;
  };
  return RunSync<bool>(st, op(st, param, target), syncBound());
}

std::expected<bool, base::Error> HttpNamingClient::DeregisterInstance(
    const DeregisterInstanceParam& param) {
  auto st = state_;
  const Target target =
      st->Resolve(param.Tenant, param.ServiceName, param.GroupName, param.Cluster);
  auto op = [](StatePtr s, DeregisterInstanceParam p,
               Target t) -> asio::awaitable<std::expected<bool, base::Error>> {
    // The beats stop first, and a beat still in flight ends before the removal is sent, so
    // that it cannot bring the instance back.
    if (auto it = s->beats.find(BeatKey(t, p.Ip, p.Port)); it != s->beats.end()) {
      auto b = it->second;
      s->beats.erase(it);
      s->Dropped(*b);
      b->stopped = true;
      b->timer.cancel();
      while (b->inflight) {
        b->idle.expires_at(asio::steady_timer::time_point::max());
        co_await b->idle.async_wait(use_tuple);
      }
    }
    Params params{{"serviceName", t.grouped},
                  {"groupName", t.group},
                  {"namespaceId", t.tenant},
                  {"clusterName", t.cluster},
                  {"ip", p.Ip},
                  {"port", std::to_string(p.Port)},
                  {"ephemeral", p.Ephemeral ? "true" : "false"}};
    auto r = co_await Send(s, http::verb::delete_, "/v1/ns/instance", std::move(params));
    if (!r) {
      co_return std::unexpected(r.error());
    }
    if (r->status != 200) {
      co_return std::unexpected(StatusError("deregister instance", *r));
    }
    co_return Trim(r->body) == "ok";
  };
  const milliseconds whole = st->config.DeregisterTimeoutMs != 0
                                 ? milliseconds(st->config.DeregisterTimeoutMs)
                                 : syncBound();
  return RunSync<bool>(st, op(st, param, target), std::min(whole, syncBound()));
}

std::expected<std::vector<Instance>, base::Error> HttpNamingClient::GetAllInstances(
    const SelectInstancesParam& param) {
  auto st = state_;
  const Target target = st->Resolve("", param.ServiceName, param.GroupName, "");
  auto op = [](StatePtr s, Target t, std::string clusters)
      -> asio::awaitable<std::expected<std::vector<Instance>, base::Error>> {
    auto r = co_await FetchList(s, t, clusters);
    if (!r) {
      co_return std::unexpected(r.error());
    }
    co_return std::move(r->hosts);
  };
  return RunSync<std::vector<Instance>>(st, op(st, target, Join(param.Clusters)), syncBound());
}

// An empty list from the server is an error, but a list that becomes empty through the filter is
// returned as an empty vector.
std::expected<std::vector<Instance>, base::Error> HttpNamingClient::SelectInstances(
    const SelectInstancesParam& param) {
  auto all = GetAllInstances(param);
  if (!all) {
    return all;
  }
  if (all->empty()) {
    return std::unexpected(ErrInstanceListEmpty);
  }
  return Filter(std::move(*all), param.HealthyOnly);
}

base::Error HttpNamingClient::Subscribe(const std::shared_ptr<SubscribeParam>& param) {
  if (!param) {
    return base::Error("nacos: subscribe without a record");
  }
  auto st = state_;
  const Target target = st->Resolve("", param->ServiceName, param->GroupName, "");
  auto op = [](StatePtr s, std::shared_ptr<SubscribeParam> p,
               Target t) -> asio::awaitable<std::expected<bool, base::Error>> {
    const std::string clusters = Join(p->Clusters);
    const std::string key = t.tenant + "#" + t.grouped + "@@" + clusters;
    auto it = s->pollers.find(key);
    if (it == s->pollers.end()) {
      auto poller = std::make_shared<State::Poller>(s->loop);
      poller->target = t;
      poller->clusters = clusters;
      poller->subs.push_back(p);
      s->pollers.emplace(key, poller);
      asio::co_spawn(s->loop, PollLoop(s, poller), asio::detached);
      co_return true;
    }
    auto poller = it->second;
    if (std::find(poller->subs.begin(), poller->subs.end(), p) == poller->subs.end()) {
      poller->subs.push_back(p);
      if (poller->last) {
        // A new subscriber of a list already known hears it at once.
        asio::post(s->loop, [p, hosts = *poller->last] { Deliver({p}, hosts); });
      }
    }
    co_return true;
  };
  auto r = RunSync<bool>(st, op(st, param, target), syncBound());
  return r ? base::Error() : r.error();
}

base::Error HttpNamingClient::Unsubscribe(const std::shared_ptr<SubscribeParam>& param) {
  if (!param) {
    return base::Error("nacos: unsubscribe without a record");
  }
  auto st = state_;
  const Target target = st->Resolve("", param->ServiceName, param->GroupName, "");
  auto op = [](StatePtr s, std::shared_ptr<SubscribeParam> p,
               Target t) -> asio::awaitable<std::expected<bool, base::Error>> {
    const std::string key = t.tenant + "#" + t.grouped + "@@" + Join(p->Clusters);
    auto it = s->pollers.find(key);
    if (it == s->pollers.end()) {
      co_return true;
    }
    auto poller = it->second;
    std::erase(poller->subs, p);
    if (poller->subs.empty()) {
      poller->stopped = true;
      poller->timer.cancel();
      s->pollers.erase(it);
    }
    co_return true;
  };
  auto r = RunSync<bool>(st, op(st, param, target), syncBound());
  return r ? base::Error() : r.error();
}

void HttpNamingClient::Close() {
  // The exchange lets exactly one caller go on, so an explicit close followed by the destructor
  // does the work once.
  if (state_->closed.exchange(true)) {
    return;
  }
  auto st = state_;
  // On the loop's own thread the cleanup runs directly; from elsewhere it is posted, because the
  // maps may be touched on the loop only. The posted task holds the state, so the client may be
  // destroyed before it runs, and `Close` does not wait for it.
  if (st->loop.get_executor().running_in_this_thread()) {
    st->StopAll();
  } else {
    asio::post(st->loop, [st] { st->StopAll(); });
  }
}

}  // namespace tessel::nacos
