#pragma once

// The listening half of the framework: `TransportServer` registers its endpoint, listens, and
// accepts in one coroutine on an event loop (a timer spaces the retries after temporary accept
// errors), hands every connection to its connection handler on the next loop, and closes in a
// fixed order: stop accepting and reading, give the calls in progress and their replies a
// bounded time to end and leave, close the listener, close the connections, deregister.
//
// Two ways to run it. The process's owner calls `Start` (register, listen, start accepting,
// return), later `Stop` (stop accepting and reading; never waits) and `Join` (give the calls in
// progress and their replies at most kFlushBound to end and leave, close the listener and the
// connections, deregister; the registry bounds that wait). A library caller calls `Serve`, which
// blocks until serving ends, and `Close`, which is Stop then Join behind the close filters.
//
// Thread contract: `Start`, `Serve` and `Join` block (the registry may wait on its peer) and
// refuse an event loop. `Stop` and `Close` may be called from any thread, concurrently with the
// others and with themselves; `Close` from an event loop, or from inside one of this server's
// calls running on a worker, closes in the background on a worker and returns at once.
// `AddFilter` and the setters are for the set-up before `Start` or `Serve`.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/wait_group.hpp"
#include "tessel/connection.hpp"
#include "tessel/context.hpp"
#include "tessel/filter.hpp"
#include "tessel/options.hpp"
#include "tessel/registry.hpp"
#include "tessel/serve_outcome.hpp"
#include "tessel/status.hpp"
#include "tessel/transport.hpp"

namespace tessel {

class TransportServer : public std::enable_shared_from_this<TransportServer> {
 public:
  // How long a close waits at most for the calls in progress to end and their replies to
  // leave, both together, before it closes the connections: a call that waits on a frozen
  // database is left behind, unanswered.
  static constexpr std::chrono::milliseconds kFlushBound{1000};

  TransportServer(const TransportServer&) = delete;
  TransportServer& operator=(const TransportServer&) = delete;
  ~TransportServer();

  // How long a registration that times out is tried again, counted from the first attempt;
  // a stop ends the tries at once.
  static constexpr std::chrono::milliseconds kRegisterBound{10000};

  // Registers the endpoint, listens and starts accepting, then returns; the serve filters do
  // not take part (the connection and request filters do). The address is advertised as
  // PrepareAddress gives it and listened on as given. Success without registering or listening
  // once stopped.
  base::Error Start(const std::string& network, const std::string& address);
  // Stops accepting and reading; a reply still being made is still sent. Never waits.
  // Idempotent.
  void Stop();
  // For an owner whose stop has a bound: a close does not wait for a registration in progress
  // (a registry that does not answer would hold it for its request time-out); nothing is
  // opened after it, and serve takes the endpoint back should that registration succeed. Off,
  // a close waits for it. Set before Start.
  void SetAbandonRegistration(bool on) { abandon_registration_ = on; }
  // Stops, then waits until the server is closed: the close's result (the listener's error,
  // with the deregistration's text in front of it when that failed too). Every caller gets the
  // same result. ErrOnLoop on an event loop.
  base::Error Join();
  // The end of the accept loop, set once: for a caller of Start that wants to learn that
  // accepting failed.
  ServeOutcomePtr Outcome() const { return outcome_; }

  // Blocks until serving ends: Start behind the serve filters, then the accept loop's end.
  base::Error Serve(const std::string& network, const std::string& address);
  // Runs the close chain around Stop and Join; a second close does nothing.
  base::Error Close();
  // Filters added after Serve has started take part only in Close.
  void AddFilter(ServerFilterPtr filter);

  const ServiceInfo& GetInfo() const { return info_; }
  const Options& GetOptions() const { return *option_; }
  ServerTransporter* GetServerTransporter() const { return tr_.get(); }
  const std::vector<ServerFilterPtr>& Filters() const { return filters_; }
  const Status& GetStatus() const { return status_; }

  // Blocks until Serve has listened (or will not); the bound address, empty when it did not.
  std::string WaitAddr();
  // Connections open now. Thread-safe.
  std::size_t ConnectionCount() const;
  // Runs `fn` on every open connection, each on its own loop, and waits (tests).
  void ForEachConnection(const std::function<void(Connection&)>& fn);

  // What the accept loop waits after a temporary error, given the delay it logs; tests shorten
  // it. Set before Serve.
  void SetPause(std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> pause) {
    pause_ = std::move(pause);
  }

  // Marks the calling thread as running one of this server's calls while it lives, so that a
  // Close from inside a call does not wait for that call.
  class InCall {
   public:
    explicit InCall(const TransportServer& ts);
    ~InCall();
    InCall(const InCall&) = delete;
    InCall& operator=(const InCall&) = delete;

   private:
    const TransportServer* previous_;
  };

 private:
  friend std::expected<std::shared_ptr<TransportServer>, base::Error> NewTransportServerWithOptions(
      std::string name, ServeTransportFunc handler, Options option);

  TransportServer(base::Runtime& rt) : rt_(rt), accept_loop_(rt.NextLoop()) {}

  // The advertised address and the connection filters, once.
  base::Error prepare(const std::string& address);
  ServeOutcomePtr serve(const std::string& network, const std::string& address);
  base::Error registerWithin();
  base::Error close();
  // True for the one caller that runs the close sequence.
  bool claimJoin();
  base::Error join();
  asio::awaitable<void> acceptLoop(std::shared_ptr<TransportServer> self);
  void adopt(std::shared_ptr<Transporter> transport, asio::io_context& loop);
  std::vector<std::shared_ptr<Connection>> snapshot() const;

  base::Runtime& rt_;
  asio::io_context& accept_loop_;
  ServiceInfo info_;
  std::shared_ptr<const Options> option_;
  std::unique_ptr<ServerTransporter> tr_;
  ServeTransportFunc handler_;
  Context ctx_;
  CancelFunc ctxCancel_;
  std::vector<ServerFilterPtr> filters_;
  status status_;
  std::shared_ptr<base::WaitGroup> wg_ = std::make_shared<base::WaitGroup>();
  Connection::Limits limits_;
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> pause_;

  // Serve's phases, which close waits out: registering, then listening.
  std::mutex mu_;
  std::condition_variable cv_;
  bool registering_ = false;
  bool listen_done_ = false;  // Listen ran (or never will)
  bool accepting_ = false;    // the accept coroutine was started
  bool accept_ended_ = false;
  base::Error accept_result_;  // written by the accept coroutine before it ends
  ServeOutcomePtr outcome_ = std::make_shared<ServeOutcome>();
  asio::cancellation_signal accept_stop_;  // accept loop only
  bool prepared_ = false;
  bool register_timed_out_ = false;  // the registration's last attempt went unanswered
  bool abandon_registration_ = false;
  // A close that did not wait for the registration in progress: serve takes the endpoint back
  // itself should that registration succeed.
  bool registration_abandoned_ = false;
  bool joining_ = false;  // a Join runs the close sequence; others wait for its result
  std::optional<base::Error> joined_;

  mutable std::mutex conns_mu_;
  std::unordered_map<const Connection*, std::shared_ptr<Connection>> conns_;
};

using TransportServerPtr = std::shared_ptr<TransportServer>;

// Fails with "transporter undefined" when the options' transporter has no creator. The server
// runs on the installed runtime (base::Runtime::Get()).
std::expected<TransportServerPtr, base::Error> NewTransportServerWithOptions(
    std::string name, ServeTransportFunc handler, Options option);
std::expected<TransportServerPtr, base::Error> NewTransportServer(
    std::string name, ServeTransportFunc handler, const std::vector<OptionPtr>& options = {});

}  // namespace tessel
