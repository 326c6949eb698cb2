#include "tessel/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bridge.hpp"
#include "base/runtime.hpp"
#include "tessel/errors.hpp"
#include "tessel/frame_buffer.hpp"
#include "tessel/plugins.hpp"
#include "tessel/transport.hpp"

namespace tessel {

const base::Error ErrCallTimeout("tessel: call timeout", base::ErrorKind::kTimeout);
const base::Error ErrHeartbeatTimeout("tessel: heartbeat timeout", base::ErrorKind::kTimeout);

namespace {

using Clock = std::chrono::steady_clock;
// Makes a cancelled wait return its error code instead of throwing, so heartbeatLoop wakes
// normally and checks the connection's state itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The outcome a reply carries.
base::Error ReplyError(const Message& reply) {
  switch (reply.GetStatus()) {
    case StatusOK:
      return {};
    case StatusSystemLevelError:
      return NewSystemLevelError(reply.GetError());
    default:
      return base::Error(reply.GetError());
  }
}

}  // namespace

// The connection of a client on its loop: reader, outbox, the calls waiting for replies and
// their deadlines, heartbeats. Loop only, except the atomics.
class Client::Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::shared_ptr<Transporter> t, asio::io_context& loop, Protocol& protocol,
       const Codec& codec, const ClientConfig& config)
      : transport_(std::move(t)),
        loop_(loop),
        protocol_(protocol),
        codec_(codec),
        config_(config),
        deadline_timer_(loop),
        heartbeat_timer_(loop) {}

  // Separate from the constructor because shared_from_this needs an owning shared_ptr first. Each
  // coroutine holds one, so the Link lives until its loops have ended, even if the Client is gone.
  void Start() {
    last_heard_ = Clock::now();
    asio::co_spawn(loop_, readLoop(shared_from_this()), asio::detached);
    if (config_.heartbeat.count() > 0) {
      asio::co_spawn(loop_, heartbeatLoop(shared_from_this()), asio::detached);
    }
  }

  // Runs `fn` on the loop: right here when this is the loop.
  template <class Fn>
  void Run(Fn&& fn) {
    asio::dispatch(loop_, std::forward<Fn>(fn));
  }

  // Queues a call's frame; it is tracked for its reply unless `wait_reply` is false (then it is
  // done once written).
  void Submit(CallPtr call, Bytes frame, bool wait_reply) {
    // Send's own check can pass just before the connection ends, so the state is checked again
    // here, on the loop.
    if (ended_) {
      call->Complete(nullptr, ended_);
      return;
    }
    if (wait_reply) {
      pending_.emplace(call->seq_, call);
      pending_count_.store(pending_.size(), std::memory_order_relaxed);
      if (config_.timeout.count() > 0) {
        deadlines_.push_back({Clock::now() + config_.timeout, call->seq_});
        armDeadline();
      }
    } else {
      // Kept in step with out_pending_: flush swaps both together, so these calls complete with
      // the write that carries their frames.
      written_calls_pending_.push_back(call);
    }
    if (out_pending_.empty()) {
      out_pending_.swap(frame);
    } else {
      out_pending_.insert(out_pending_.end(), frame.begin(), frame.end());
    }
    // While the read loop is handling a batch of replies, frames sent from their callbacks only
    // collect; the loop flushes them together afterwards.
    if (!in_batch_) {
      flush();
    }
  }

  // The connection ends: every waiting call fails with `why`, later ones too.
  void Shutdown(const base::Error& why) {
    if (ended_) {
      return;
    }
    // Set before any call completes, because Complete may run a callback that sends again, and
    // that call must fail in Submit instead of being queued.
    ended_ = why;
    transport_->Close();
    deadline_timer_.cancel();
    heartbeat_timer_.cancel();
    deadlines_.clear();
    // The containers are emptied into locals first, since callbacks run by Complete can re-enter
    // this object while the loops below iterate.
    std::unordered_map<std::uint64_t, CallPtr> calls;
    calls.swap(pending_);
    pending_count_.store(0, std::memory_order_relaxed);
    std::vector<CallPtr> unwritten;
    unwritten.swap(written_calls_pending_);
    // Only the unsent queue is dropped. out_ stays untouched because a write still in progress may
    // be reading from it.
    Bytes().swap(out_pending_);
    for (auto& c : written_calls_) {
      unwritten.push_back(std::move(c));
    }
    written_calls_.clear();
    for (auto& [seq, call] : calls) {
      call->Complete(nullptr, why);
    }
    for (auto& call : unwritten) {
      call->Complete(nullptr, why);
    }
  }

  // Reads a copy of pending_.size() that the loop updates, since the map itself must not be
  // touched from other threads.
  std::size_t Pending() const { return pending_count_.load(std::memory_order_relaxed); }

  // Also read and changed by Client from outside the loop, unlike the private state.
  status status_;

 private:
  // One write runs at a time. Frames arriving meanwhile gather in out_pending_ and go out together
  // when onWritten calls flush again; out_ must not change until then, as out_buf_ points into it.
  void flush() {
    if (writing_ || ended_ || out_pending_.empty()) {
      return;
    }
    writing_ = true;
    out_.swap(out_pending_);
    written_calls_.swap(written_calls_pending_);
    out_buf_ = asio::buffer(out_);
    transport_->Write(
        std::span<const asio::const_buffer>(&out_buf_, 1),
        [self = shared_from_this()](const base::Error& err) { self->onWritten(err); });
  }

  void onWritten(const base::Error& err) {
    writing_ = false;
    if (err) {
      Shutdown(status_.IsClosing() ? ErrConnIsClosed
                                   : base::Error::Wrap("tessel: connection lost", err));
      return;
    }
    out_.clear();
    // Lets go of the memory after an unusually large write; smaller buffers are kept and swapped
    // back for reuse.
    if (out_.capacity() > FrameBuffer::kKeep) {
      Bytes().swap(out_);
    }
    // Moved out first because a callback may send again and start the next write, which refills
    // written_calls_.
    std::vector<CallPtr> done;
    done.swap(written_calls_);
    for (auto& call : done) {
      call->Complete(nullptr, {});
    }
    flush();
  }

  asio::awaitable<void> readLoop([[maybe_unused]] std::shared_ptr<Link> self) {
    FrameBuffer in;
    while (!ended_) {
      auto n = co_await transport_->Read(in.Space());
      if (!n) {
        const base::Error err = protocol_.DecodeEnd(in.Data(), n.error());
        Shutdown(status_.IsClosing() ? ErrConnIsClosed
                                     : base::Error::Wrap("tessel: connection lost", err));
        break;
      }
      in.Commit(*n);
      // Any bytes count as a sign of life, not just heartbeat echoes.
      last_heard_ = Clock::now();
      in_batch_ = true;
      while (!ended_ && !in.Empty()) {
        std::unique_ptr<Message> reply = codec_.NewMessage();
        Decoded d = protocol_.DecodeFrame(in.Data(), *reply, SIZE_MAX);
        if (d.err) {
          Shutdown(base::Error::Wrap("tessel: connection lost", d.err));
          break;
        }
        // The buffer holds only part of a frame; the bytes stay there until the next read adds to
        // them.
        if (d.consumed == 0) {
          break;
        }
        in.Consume(d.consumed);
        onReply(std::move(reply));
      }
      in_batch_ = false;
      flush();
    }
  }

  void onReply(std::unique_ptr<Message> reply) {
    auto it = pending_.find(reply->GetSeq());
    if (it == pending_.end()) {
      return;  // timed out already, or a heartbeat nobody waits for
    }
    CallPtr call = std::move(it->second);
    pending_.erase(it);
    pending_count_.store(pending_.size(), std::memory_order_relaxed);
    // Deadlines of calls that are done leave from the front (replies mostly come in order).
    while (!deadlines_.empty() && !pending_.contains(deadlines_.front().seq)) {
      // With calls 1, 2 and 3 waiting, a reply to 2 removes nothing here because 1 is still in
      // front; the reply to 1 then removes both 1 and 2.
      deadlines_.pop_front();
    }
    call->Complete(std::move(reply), {});
  }

  // One timer serves the earliest deadline: every call has the same time-out, so deadlines
  // are in the order of the calls.
  void armDeadline() {
    // An armed timer is left alone even if its call has been answered. With a 5 s time-out and
    // calls at 0 s and 1 s, the first answered at 2 s, the timer still fires at 5 s, finds nothing
    // due and is armed again for 6 s.
    if (deadline_armed_ || deadlines_.empty()) {
      return;
    }
    deadline_armed_ = true;
    deadline_timer_.expires_at(deadlines_.front().at);
    deadline_timer_.async_wait([self = shared_from_this()](const base::error_code& ec) {
      self->deadline_armed_ = false;
      if (ec || self->ended_) {
        return;
      }
      const auto now = Clock::now();
      // The front is read afresh on each pass and entries are removed before Complete, because a
      // callback may submit new calls and change both containers.
      while (!self->deadlines_.empty() && self->deadlines_.front().at <= now) {
        const std::uint64_t seq = self->deadlines_.front().seq;
        self->deadlines_.pop_front();
        if (auto it = self->pending_.find(seq); it != self->pending_.end()) {
          CallPtr call = std::move(it->second);
          self->pending_.erase(it);
          self->pending_count_.store(self->pending_.size(), std::memory_order_relaxed);
          call->Complete(nullptr, ErrCallTimeout);
        }
      }
      self->armDeadline();
    });
  }

  asio::awaitable<void> heartbeatLoop([[maybe_unused]] std::shared_ptr<Link> self) {
    const auto interval = config_.heartbeat;
    for (;;) {
      heartbeat_timer_.expires_after(interval);
      co_await heartbeat_timer_.async_wait(use_tuple);
      if (ended_ || status_.IsClosing()) {
        co_return;
      }
      // The silence must exceed three intervals: at 10 s each, exactly 30 s still passes and 31 s
      // ends the connection.
      if (Clock::now() - last_heard_ > 3 * interval) {
        status_.ToClosing();
        Shutdown(ErrHeartbeatTimeout);
        co_return;
      }
      std::unique_ptr<Message> beat = codec_.NewMessage();
      beat->SetType(TypeHeartbeat);
      beat->SetService(config_.service);
      beat->SetSeq(next_beat_seq_--);
      Bytes frame;
      // A beat that fails to encode is skipped, and the loop tries again after the next interval.
      if (protocol_.EncodeMessage(*beat, frame)) {
        continue;
      }
      if (out_pending_.empty()) {
        out_pending_.swap(frame);
      } else {
        out_pending_.insert(out_pending_.end(), frame.begin(), frame.end());
      }
      flush();
    }
  }

  struct Deadline {
    Clock::time_point at;
    std::uint64_t seq;
  };

  std::shared_ptr<Transporter> transport_;
  asio::io_context& loop_;
  // Protocol and codec come from the plug-ins, not from the Client, and the configuration is a
  // copy, so the Link can outlive the Client.
  Protocol& protocol_;
  const Codec& codec_;
  ClientConfig config_;
  // Both flag and reason: empty while the connection is up, then the error given to later calls.
  base::Error ended_;
  Clock::time_point last_heard_;
  // Heartbeats count down from the top, apart from the calls' sequence numbers.
  std::uint64_t next_beat_seq_ = ~std::uint64_t{0};

  std::unordered_map<std::uint64_t, CallPtr> pending_;
  std::atomic<std::size_t> pending_count_{0};
  std::deque<Deadline> deadlines_;
  asio::steady_timer deadline_timer_;
  bool deadline_armed_ = false;
  asio::steady_timer heartbeat_timer_;

  Bytes out_pending_;
  std::vector<CallPtr> written_calls_pending_;  // done once their frames are written
  Bytes out_;
  std::vector<CallPtr> written_calls_;
  asio::const_buffer out_buf_;
  bool writing_ = false;
  bool in_batch_ = false;
};

base::Error Client::PendingCall::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
  return err_;
}

bool Client::PendingCall::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

const Message* Client::PendingCall::Reply() const {
  std::lock_guard lock(mu_);
  return reply_.get();
}

// A call that failed before Send set codec_ has no reply either, so the check returns before the
// null codec could be used.
base::Error Client::PendingCall::Decode(CodecValue value) const {
  std::lock_guard lock(mu_);
  if (!reply_) {
    return base::Error("tessel: no reply");
  }
  return codec_->Decode(reply_->Data().View(), value);
}

// The first completion wins and later ones are ignored. A reply with an error status is still
// stored, so Reply can return it alongside the error.
void Client::PendingCall::Complete(std::unique_ptr<Message> reply, base::Error err) {
  std::function<void(PendingCall&)> then;
  {
    std::lock_guard lock(mu_);
    if (done_) {
      return;
    }
    done_ = true;
    if (reply && !err) {
      err = ReplyError(*reply);
    }
    reply_ = std::move(reply);
    err_ = std::move(err);
    // Taken out under the lock but run after it is released, because the callback may call Reply
    // or Error, which lock the same mutex.
    then.swap(then_);
  }
  cv_.notify_all();
  if (then) {
    then(*this);
  }
}

// There is one callback slot, so a second `fn` set before completion replaces the first. If the
// call is already done, `fn` runs on the calling thread.
void Client::PendingCall::Then(std::function<void(PendingCall&)> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      then_ = std::move(fn);
      return;
    }
  }
  fn(*this);
}

// Empty both before completion and after success, so check Done first.
base::Error Client::PendingCall::Error() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::expected<std::shared_ptr<Client>, base::Error> Client::Dial(const std::string& address,
                                                                 ClientConfig config) {
  base::Runtime& rt = base::Runtime::Get();
  if (base::Error err = base::RefuseOnLoop()) {
    return std::unexpected(err);
  }
  std::shared_ptr<Client> c(new Client());
  const Plugins& p = plugins();
  if (config.protocol.empty()) {
    config.protocol = p.firstProtocolName();
  }
  if (config.codec.empty()) {
    config.codec = p.firstCodecName();
  }
  if (config.transporter.empty()) {
    config.transporter = p.firstTransporterName();
  }
  c->protocol_ = p.GetProtocol(config.protocol);
  if (c->protocol_ == nullptr) {
    return std::unexpected(base::Error("protocol undefined"));
  }
  c->codec_ = p.GetCodec(config.codec);
  if (c->codec_ == nullptr) {
    return std::unexpected(base::Error("codec undefined"));
  }
  asio::io_context& loop = rt.NextLoop();
  std::shared_ptr<Transporter> conn = p.GetTransporter(config.transporter, loop);
  if (!conn) {
    return std::unexpected(base::Error("transporter undefined"));
  }
  c->protocol_->SetCodec(c->codec_);
  // The dial ends at its own time-out; the margin covers the way back. A time-out of zero
  // waits as long as the system's connect does.
  const std::chrono::nanoseconds bound =
      config.dial_timeout.count() > 0
          ? std::chrono::nanoseconds(config.dial_timeout) + std::chrono::seconds(1)
          : std::chrono::nanoseconds::max();
  // The coroutine holds the connection object, which it outlives when the bound runs out.
  auto dial = [](std::shared_ptr<Transporter> t, std::string to,
                 std::chrono::milliseconds timeout) -> asio::awaitable<base::Error> {
    co_return co_await t->Dial("tcp", std::move(to), timeout);
  };
  if (base::Error err =
          base::RunBlocking(loop.get_executor(), dial(conn, address, config.dial_timeout), bound);
      err) {
    return std::unexpected(err);
  }
  c->config_ = std::move(config);
  c->address_ = address;
  c->link_ = std::make_shared<Link>(std::move(conn), loop, *c->protocol_, *c->codec_, c->config_);
  asio::post(loop, [link = c->link_] { link->Start(); });
  return c;
}

Client::~Client() {
  // link_ is null when Dial failed before creating it.
  if (link_ && !link_->status_.IsClosing()) {
    Close();
  }
}

bool Client::IsClosed() const { return link_->status_.IsClosing(); }

std::size_t Client::Pending() const { return link_->Pending(); }

Client::CallPtr Client::Go(const std::string& method, CodecValue arg, const MetaMap& meta,
                           const std::string& service) {
  std::unique_ptr<Message> message = codec_->NewMessage();
  message->SetService(service.empty() ? config_.service : service);
  message->SetMethod(method);
  for (const auto& [k, v] : meta) {
    message->SetMeta(k, v);
  }
  auto body = codec_->Encode(arg);
  if (!body) {
    // An encoding failure comes back as an already completed call, so callers handle it like any
    // other failed call.
    auto call = std::make_shared<PendingCall>();
    call->Complete(nullptr, body.error());
    return call;
  }
  message->Data().Assign(std::move(*body));
  return Send(std::move(message));
}

base::Error Client::Call(const std::string& method, CodecValue arg, CodecValue reply,
                         const MetaMap& meta, const std::string& service) {
  if (base::Error err = base::RefuseOnLoop()) {
    return err;
  }
  CallPtr call = Go(method, arg, meta, service);
  if (base::Error err = call->Wait(); err) {
    return err;
  }
  return call->Decode(reply);
}

// Encodes on the calling thread; only queueing happens on the loop. Failures come back through the
// returned call, which is never null.
Client::CallPtr Client::Send(std::unique_ptr<Message> message, bool keep_seq) {
  auto call = std::make_shared<PendingCall>();
  call->codec_ = codec_;
  if (link_->status_.IsClosing()) {
    call->Complete(nullptr, ErrConnIsClosed);
    return call;
  }
  if (!keep_seq) {
    // Numbers start at 1, since fetch_add returns the value before the addition.
    message->SetSeq(seq_.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  call->seq_ = message->GetSeq();
  // Only the key's presence counts, whatever its value.
  const bool wait_reply = !message->MetaIsExist("tessel_ignore_reply");
  Bytes frame;
  if (base::Error err = protocol_->EncodeMessage(*message, frame); err) {
    call->Complete(nullptr, err);
    return call;
  }
  // The lambda owns the Link, so the posted work stays valid if the Client is destroyed first.
  link_->Run([link = link_, call, frame = std::move(frame), wait_reply]() mutable {
    link->Submit(std::move(call), std::move(frame), wait_reply);
  });
  return call;
}

base::Error Client::Heartbeat() {
  if (base::Error err = base::RefuseOnLoop()) {
    return err;
  }
  std::unique_ptr<Message> beat = codec_->NewMessage();
  beat->SetType(TypeHeartbeat);
  beat->SetService(config_.service);
  return Send(std::move(beat))->Wait();
}

// From another thread this may return before the waiting calls have failed, as Shutdown is only
// posted to the loop.
base::Error Client::Close() {
  if (!link_->status_.TryToClosing()) {
    return ErrConnIsClosed;
  }
  link_->Run([link = link_] { link->Shutdown(ErrConnIsClosed); });
  link_->status_.ToClosed();
  return {};
}

}  // namespace tessel
