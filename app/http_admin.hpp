#pragma once

// The HTTP administration port: "/reload", "/version" and, when given, "/metrics" for every
// request method, "/status" (JSON, or a page for a browser), "/healthz", "/readyz" and
// "/loglevel", served on the runtime's loops, one coroutine per connection. With a key set,
// every path but "/healthz", "/readyz", "/metrics" and "/version" answers 401 unless the request
// carries "Authorization: Bearer <key>". A panic-level record raised while a request
// is handled drops that connection without an answer and the server goes on.
//
// What a peer can cost is bounded: a request head and a request body each have a size limit
// (431 and 413, then the connection closes; nothing beyond the limit is kept), a request must
// arrive within `request_timeout` of its first byte, an answer must be taken within the same
// time, and a kept-alive connection that sends nothing is closed after `idle_timeout`. Slow or
// idle connections cost their memory only, never another client's answer. "/reload" waits in the
// reload queue over the blocking lane, never on a loop.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/http_status.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"

namespace app {

class NamePool;
class StatusSources;

class HTTPAdmin {
 public:
  struct Options {
    base::Runtime* runtime = nullptr;  // empty: base::Runtime::Get()
    std::function<void()> reload{};    // "/reload", on a worker; empty: nothing to reload
    // Where "/reload" runs: a queue over the blocking lane that runs each job once (the pool's
    // reload queue, so that reloads wait for their turn holding no thread). Empty: the
    // runtime's blocking lane.
    std::function<void(std::move_only_function<void()>)> reload_lane{};
    std::function<std::string()> version{};  // "/version", on the loop; empty: GetBuildInfo()
    // "/status" (on the short lane: it visits the used names one table at a time) and "/readyz"
    // (on the loop: it asks for no application). Empty: both answer 404.
    std::function<status::Report(const status::Query&)> status{};
    // The key the port asks for; empty: none.
    std::string token{};
    // "/metrics", on the loop: the text exposition of the metrics; empty: "/metrics" is
    // unknown (404) like any other path.
    std::function<std::string()> metrics{};
    std::size_t max_head = 64 * 1024;  // bytes of a request line and headers
    std::size_t max_body = 64 * 1024;  // bytes of a request body
    std::chrono::milliseconds request_timeout{30'000};
    std::chrono::milliseconds idle_timeout{60'000};
    // After an error answer (400, 413, 431): how long what the peer still sends is read and
    // dropped, so that the answer reaches it before the close.
    std::chrono::milliseconds linger{500};
    // Called on the listener's loop when accepting fails for good (not for a passing shortage
    // such as EMFILE, which is retried); the listener has then stopped. Empty: logged at error
    // level.
    std::function<void(const base::Error&)> on_failure{};
  };

  explicit HTTPAdmin(Options options);
  ~HTTPAdmin();  // Stop()
  HTTPAdmin(const HTTPAdmin&) = delete;
  HTTPAdmin& operator=(const HTTPAdmin&) = delete;

  // Listens on `address` and starts accepting on a loop; returns the bound port or the
  // listener's error ("listen tcp <address>: bind: Address already in use"). Never waits on a
  // peer. `address` is "host:port": an IPv4 literal, an IPv6 literal in brackets, or an empty
  // host for every interface, IPv4 and IPv6 alike; port 0 takes a free port. Once only.
  std::expected<int, base::Error> Start(const std::string& address);

  // The bound port; 0 before Start.
  int Port() const;

  // Closes the listener and every open connection at once and waits until their coroutines
  // have ended, which takes a turn of each loop and never waits on a peer. A reload already
  // running on a worker finishes there unanswered. Idempotent; safe from any thread, and on a
  // loop of the runtime it closes without waiting. The runtime's loops must still run.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The start-up step of the administration port, from `httpport` of the published configuration:
// empty logs "http disable" at warn and returns nullptr; otherwise it logs "http enable. port: %s"
// and listens on every interface at that port (or on the host it names, as "127.0.0.1:8090" or
// "[::1]:8090"). A listener that cannot listen, or that fails later, is a panic-level record
// with its error. "/reload" is InitNames of `pool` (not null) whose failure is a panic-level
// record (the request is dropped, the server goes on); the reloads wait in the pool's reload
// queue. "/status" and "/readyz" read `sources` (none: both 404); the key is `http_token`.
// With `metrics`, "/metrics" answers its scrape and the reloads of "/reload" are counted and
// timed there.
class Metrics;
std::unique_ptr<HTTPAdmin> StartHTTPAdmin(base::Runtime& runtime, std::shared_ptr<NamePool> pool,
                                          std::shared_ptr<Metrics> metrics = nullptr,
                                          std::shared_ptr<StatusSources> sources = nullptr);

}  // namespace app
