#include "tessel/transport_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "base/bridge.hpp"
#include "base/listener.hpp"
#include "tessel/errors.hpp"
#include "tessel/format_duration.hpp"
#include "tessel/logger.hpp"
#include "tessel/loop_tasks.hpp"
#include "tessel/plugins.hpp"
#include "tessel/util/address.hpp"

namespace tessel {

namespace {

// The server whose call runs on this thread, or null; Close compares it with itself to learn that
// it was asked from inside one of its own calls.
thread_local const TransportServer* current_call_server = nullptr;

}  // namespace

// Saves the marker it replaces and the destructor puts it back, so scopes nest: a call of server B
// made within a call of server A on one thread leaves A marked again when it ends. Scopes must
// therefore end in reverse order, on the thread that opened them.
TransportServer::InCall::InCall(const TransportServer& ts) : previous_(current_call_server) {
  current_call_server = &ts;
}

TransportServer::InCall::~InCall() { current_call_server = previous_; }

std::expected<TransportServerPtr, base::Error> NewTransportServerWithOptions(
    std::string name, ServeTransportFunc handler, Options option) {
  base::Runtime& rt = base::Runtime::Get();
  // The constructor is private and only this friend may use it, which rules out make_shared. The
  // server has to exist before its transporter, which is made for the accept loop the constructor
  // picked.
  TransportServerPtr ts(new TransportServer(rt));
  std::unique_ptr<ServerTransporter> tr =
      GetServerTransporter(option.GetTransporterName(), ts->accept_loop_);
  if (!tr) {
    return std::unexpected(base::Error("transporter undefined"));
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  ts->ctx_ = std::move(ctx);
  ts->ctxCancel_ = std::move(cancel);
  ts->tr_ = std::move(tr);
  ts->info_.Name = std::move(name);
  ts->limits_.max_inflight = option.GetMaxConcurrentRequests();
  ts->limits_.max_message_length = option.GetMaxMessageLength();
  ts->limits_.frame_timeout = option.GetFrameTimeout();
  ts->limits_.idle_timeout = option.GetIdleTimeout();
  ts->limits_.budget = option.GetFrameBudget();
  // The option is moved away here, so every limit has to be read from it before this line.
  ts->option_ = std::make_shared<const Options>(std::move(option));
  ts->handler_ = std::move(handler);
  ts->filters_ = globalServerFilters();
  return ts;
}

std::expected<TransportServerPtr, base::Error> NewTransportServer(
    std::string name, ServeTransportFunc handler, const std::vector<OptionPtr>& options) {
  return NewTransportServerWithOptions(std::move(name), std::move(handler), NewOptions(options));
}

TransportServer::~TransportServer() = default;

void TransportServer::AddFilter(ServerFilterPtr filter) { filters_.push_back(std::move(filter)); }

base::Error TransportServer::prepare(const std::string& address) {
  auto [advertised, err] = util::PrepareAddress(address);
  info_.Addr = std::move(advertised);
  if (err) {
    return err;
  }
  if (!prepared_) {
    handler_ = wrapTransportServer(filters_, std::move(handler_));
    prepared_ = true;
  }
  return {};
}

base::Error TransportServer::Start(const std::string& network, const std::string& address) {
  if (base::Error err = base::RefuseOnLoop(); err) {
    return err;
  }
  if (base::Error err = prepare(address); err) {
    return err;
  }
  ServeOutcomePtr started = serve(network, address);
  // serve hands back the accept loop's outcome once it accepts, else its result at once.
  return started == outcome_ ? base::Error() : started->Wait();
}

base::Error TransportServer::Serve(const std::string& network, const std::string& address) {
  if (base::Error err = prepare(address); err) {
    return err;
  }
  std::weak_ptr<TransportServer> weak = weak_from_this();
  ServeFunc chain =
      wrapServe(filters_, [weak](const std::string& n, const std::string& a) -> ServeOutcomePtr {
        if (auto self = weak.lock()) {
          return self->serve(n, a);
        }
        return ServeOutcome::Done(ErrConnIsClosed);
      });
  return chain(network, address)->Wait();
}

std::string TransportServer::WaitAddr() {
  std::unique_lock lock(mu_);
  // The closing state is tested too, so a server closed before it was ever served releases the
  // waiter; the result is then empty because accepting_ is false.
  cv_.wait(lock, [&] { return listen_done_ || status_.IsClosing(); });
  return accepting_ ? tr_->Addr() : std::string();
}

ServeOutcomePtr TransportServer::serve(const std::string& network, const std::string& address) {
  {
    std::lock_guard lock(mu_);
    if (status_.IsClosing()) {
      return ServeOutcome::Done({});
    }
    registering_ = true;
  }
  base::Error err = registerWithin();
  std::unique_lock lock(mu_);
  registering_ = false;
  register_timed_out_ = err.IsKind(base::ErrorKind::kTimeout);
  cv_.notify_all();
  if (err) {
    listen_done_ = true;
    return ServeOutcome::Done(err);
  }
  if (status_.IsClosing()) {
    // The close that began meanwhile found nothing to close; nothing is opened now. A close
    // that went on without this registration leaves it to be taken back here.
    listen_done_ = true;
    if (registration_abandoned_) {
      lock.unlock();
      if (const auto& registry = option_->GetRegistry(); registry) {
        (void)registry->Deregister(info_);
      }
    }
    return ServeOutcome::Done(ErrConnIsClosed);
  }
  err = tr_->Listen(network, address);
  listen_done_ = true;
  if (err) {
    return ServeOutcome::Done(err);
  }
  accepting_ = true;
  // The outcome is set once the coroutine is gone, so that Serve's caller may let the server
  // go as soon as it returns; the completion holds the server only weakly.
  std::weak_ptr<TransportServer> weak = weak_from_this();
  asio::co_spawn(accept_loop_, acceptLoop(shared_from_this()),
                 asio::bind_cancellation_slot(accept_stop_.slot(), [weak](std::exception_ptr) {
                   auto self = weak.lock();
                   if (!self) {
                     return;
                   }
                   ServeOutcomePtr outcome;
                   {
                     std::lock_guard l(self->mu_);
                     self->accept_ended_ = true;
                     self->cv_.notify_all();
                     // Once closing, the close sets the outcome after the listener has closed.
                     if (!self->status_.IsClosing()) {
                       outcome = self->outcome_;
                     }
                   }
                   if (outcome) {
                     outcome->Set(self->accept_result_);
                   }
                 }));
  return outcome_;
}

base::Error TransportServer::registerWithin() {
  const auto& registry = option_->GetRegistry();
  if (!registry) {
    return {};
  }
  // A registry whose peer stopped answering is asked again until the bound, so that a stop
  // meanwhile waits for one attempt at most, never for the whole bound.
  const auto until = std::chrono::steady_clock::now() + kRegisterBound;
  for (;;) {
    base::Error r = registry->Register(info_);
    if (!r) {
      return {};
    }
    if (!r.IsKind(base::ErrorKind::kTimeout) || status_.IsClosing() ||
        std::chrono::steady_clock::now() >= until) {
      return base::Error::Wrap("failed to register service", r);
    }
  }
}

asio::awaitable<void> TransportServer::acceptLoop(
    [[maybe_unused]] std::shared_ptr<TransportServer> self) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(accept_loop_);
  // Never reset: after a successful accept the next pause is still twice the last.
  base::AcceptBackoff backoff;
  base::Error result;
  for (;;) {
    if (status_.IsClosing()) {
      result = ErrConnIsClosed;
      break;
    }
    asio::io_context& conn_loop = rt_.NextLoop();
    auto conn = co_await tr_->Accept(conn_loop);
    if (conn) {
      adopt(std::move(*conn), conn_loop);
      continue;
    }
    if (status_.IsClosing()) {
      result = ErrConnIsClosed;
      break;
    }
    if (conn.error().IsKind(base::ErrorKind::kTemporary)) {
      const std::chrono::nanoseconds tempDelay = backoff.Next();
      logger().Errorf("tessel.TransportServer.serve: accept error: {}; retrying in {}",
                      conn.error().Text(), FormatDuration(tempDelay));
      timer.expires_after(pause_ ? pause_(tempDelay) : tempDelay);
      co_await timer.async_wait(use_tuple);
      continue;
    }
    result = base::Error::Wrap("failed to accept connection", conn.error());
    break;
  }
  accept_result_ = result;
}

void TransportServer::adopt(std::shared_ptr<Transporter> transport, asio::io_context& loop) {
  std::weak_ptr<TransportServer> weak = weak_from_this();
  // The callback holds the server weakly, since the server's map owns the connection and a strong
  // pointer would close a cycle.
  auto conn = std::make_shared<Connection>(transport, loop, limits_, [weak](Connection& c) {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->conns_mu_);
      self->conns_.erase(&c);
    }
  });
  {
    std::lock_guard lock(conns_mu_);
    // Checked under conns_mu_, the lock snapshot takes. As close sets the status before its
    // snapshot, a late connection is either in that snapshot or turned away here.
    if (status_.IsClosing()) {
      asio::post(loop, [transport] { transport->Close(); });
      return;
    }
    conns_.emplace(conn.get(), conn);
  }
  asio::post(loop, [self = shared_from_this(), conn] {
    self->handler_(self->ctx_, self->wg_, self.get(), conn);
  });
}

// Copies the pointers so that callers work without conns_mu_, which the removal callback needs,
// and the connections stay alive meanwhile.
std::vector<std::shared_ptr<Connection>> TransportServer::snapshot() const {
  std::lock_guard lock(conns_mu_);
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve(conns_.size());
  for (const auto& [key, conn] : conns_) {
    out.push_back(conn);
  }
  return out;
}

std::size_t TransportServer::ConnectionCount() const {
  std::lock_guard lock(conns_mu_);
  return conns_.size();
}

void TransportServer::ForEachConnection(const std::function<void(Connection&)>& fn) {
  LoopTasks tasks;
  for (const auto& c : snapshot()) {
    tasks.AddSync(c->Loop(), [c, &fn] { fn(*c); });
  }
  tasks.Wait();
}

base::Error TransportServer::Close() {
  if (base::RefuseOnLoop() || current_call_server == this) {
    // Waiting here would hold up the loop, or wait for the very call that asks.
    rt_.Work([self = shared_from_this()] { self->Close(); });
    return {};
  }
  CloseFunc chain = wrapClose(filters_, [this] { return close(); });
  return chain();
}

void TransportServer::Stop() {
  if (!status_.TryToClosing()) {
    return;
  }
  ctxCancel_();
  bool accepting = false;
  {
    std::lock_guard lock(mu_);
    accepting = accepting_;
    cv_.notify_all();
  }
  if (accepting) {
    asio::post(accept_loop_, [self = shared_from_this()] {
      self->accept_stop_.emit(asio::cancellation_type::terminal);
    });
  }
  for (const auto& c : snapshot()) {
    asio::post(c->Loop(), [c] { c->StopReading(); });
  }
}

bool TransportServer::claimJoin() {
  std::lock_guard lock(mu_);
  if (joining_) {
    return false;
  }
  joining_ = true;
  return true;
}

base::Error TransportServer::Join() {
  if (base::Error err = base::RefuseOnLoop(); err) {
    return err;
  }
  Stop();
  if (claimJoin()) {
    return join();
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return joined_.has_value(); });
  return *joined_;
}

base::Error TransportServer::close() {
  if (!claimJoin()) {
    return {};  // a second close does nothing
  }
  Stop();
  return join();
}

base::Error TransportServer::join() {
  bool accepting = false;
  {
    // A registration attempt in progress finishes first (the registry bounds it), unless the
    // owner abandons it (serve then takes the endpoint back should it succeed); serve listens
    // no more after this.
    std::unique_lock lock(mu_);
    if (abandon_registration_) {
      registration_abandoned_ = registering_;
    } else {
      cv_.wait(lock, [&] { return !registering_; });
    }
    listen_done_ = true;
    accepting = accepting_;
    cv_.notify_all();
  }
  if (accepting) {
    // Again, for an accept loop that Stop found not yet started.
    asio::post(accept_loop_, [self = shared_from_this()] {
      self->accept_stop_.emit(asio::cancellation_type::terminal);
    });
    std::unique_lock lock(mu_);
    while (!accept_ended_) {
      // A runtime that was stopped runs no more accepts.
      if (cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return accept_ended_; }) ||
          accept_loop_.stopped()) {
        break;
      }
    }
  }
  // No new calls, then the calls in progress finish and queue their replies.
  const auto conns = snapshot();
  {
    LoopTasks stop;
    for (const auto& c : conns) {
      stop.AddSync(c->Loop(), [c] { c->StopReading(); });
    }
    stop.Wait();
  }
  // One bound for both: a call that waits on its own peer (a frozen database) holds the close
  // no longer than a peer that does not read its replies.
  const auto deadline = std::chrono::steady_clock::now() + kFlushBound;
  (void)wg_->WaitUntil(deadline);
  {
    // Replies leave to peers that read; a peer that does not, or is gone, holds nothing up
    // for longer than the bound.
    LoopTasks flushed;
    for (const auto& c : conns) {
      flushed.Add(c->Loop(), [c](LoopTasks::Done done) {
        c->Flush();
        c->WhenFlushed(std::move(done));
      });
    }
    flushed.Wait(deadline);
  }
  base::Error listener_err;
  {
    LoopTasks listener;
    listener.AddSync(accept_loop_, [&] { listener_err = tr_->Close(); });
    listener.Wait();
  }
  outcome_->Set(ErrConnIsClosed);
  {
    LoopTasks closed;
    for (const auto& c : snapshot()) {
      closed.AddSync(c->Loop(), [c] { c->Close(); });
    }
    closed.Wait();
  }
  base::Error deregister_err;
  bool silent = false;
  {
    std::lock_guard lock(mu_);
    silent = register_timed_out_;
  }
  // The registry bounds the wait for its peer. A peer whose registration went unanswered is
  // not asked again: that would only wait out the bound once more. A registration still in
  // progress is taken back here too: the peer may have made it already, with its answer still
  // on the way, and the process may end before serve sees that answer (serve takes back one
  // that succeeds later).
  if (const auto& registry = option_->GetRegistry(); registry && !silent) {
    deregister_err = registry->Deregister(info_);
  }
  status_.ToClosed();
  base::Error result = listener_err;
  if (listener_err && deregister_err) {
    result = base::Error::Wrap(deregister_err.Text(), listener_err);
  }
  {
    std::lock_guard lock(mu_);
    joined_ = result;
    cv_.notify_all();
  }
  return result;
}

}  // namespace tessel
