#include "tessel/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "base/asio.hpp"
#include <thread>
#include <utility>
#include <vector>

#include "tessel/errors.hpp"
#include "tessel/plugins.hpp"

namespace tessel {

const base::Error ErrCallTimeout("tessel: call timeout", base::ErrorKind::kTimeout);
const base::Error ErrHeartbeatTimeout("tessel: heartbeat timeout", base::ErrorKind::kTimeout);

namespace {

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

base::Error Client::PendingCall::Wait() {
  std::unique_lock lock(mu_);
  const bool has_deadline = deadline_ != std::chrono::steady_clock::time_point{};
  if (has_deadline) {
    if (!cv_.wait_until(lock, deadline_, [this] { return done_; })) {
      lock.unlock();
      if (auto client = client_.lock()) {
        client->untrack(seq_);
      }
      Complete(nullptr, ErrCallTimeout);
      lock.lock();
    }
  } else {
    cv_.wait(lock, [this] { return done_; });
  }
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

base::Error Client::PendingCall::Decode(CodecValue value) const {
  std::lock_guard lock(mu_);
  if (!reply_) {
    return base::Error("tessel: no reply");
  }
  return codec_->Decode(reply_->Data().View(), value);
}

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
    then.swap(then_);
  }
  cv_.notify_all();
  if (then) {
    then(*this);
  }
}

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

base::Error Client::PendingCall::Error() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::expected<std::shared_ptr<Client>, base::Error> Client::Dial(const std::string& address,
                                                                 ClientConfig config) {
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
  c->conn_ = p.GetTransporter(config.transporter);
  if (!c->conn_) {
    return std::unexpected(base::Error("transporter undefined"));
  }
  c->protocol_->SetCodec(c->codec_);
  c->conn_->SetDialTimeout(config.dial_timeout);
  if (base::Error err = c->conn_->Dial("tcp", address); err) {
    return std::unexpected(err);
  }
  c->config_ = std::move(config);
  c->address_ = address;
  c->last_heard_ = Now();
  std::weak_ptr<Client> weak = c;
  c->async_ = dynamic_cast<AsyncTransporter*>(c->conn_.get());
  if (c->async_ != nullptr) {
    asio::co_spawn(c->async_->Executor(),
                   readLoop(weak, c->conn_, c->async_, c->protocol_, c->codec_), asio::detached);
    if (c->config_.heartbeat.count() > 0) {
      asio::co_spawn(c->async_->Executor(), heartbeatLoop(weak, c->config_.heartbeat),
                     asio::detached);
    }
  } else {
    std::thread(blockingReadLoop, weak, c->conn_, c->protocol_, c->codec_).detach();
  }
  return c;
}

Client::~Client() {
  if (!status_.IsClosing()) {
    Close();
  }
}

bool Client::deliver(const std::weak_ptr<Client>& weak, std::unique_ptr<Message> reply,
                     const base::Error& err) {
  std::shared_ptr<Client> self = weak.lock();
  if (!self) {
    return false;
  }
  if (err) {
    self->failAll(self->status_.IsClosing() ? ErrConnIsClosed
                                            : base::Error::Wrap("tessel: connection lost", err));
    return false;
  }
  self->last_heard_ = Now();
  self->onReply(std::move(reply));
  return true;
}

asio::awaitable<void> Client::readLoop(std::weak_ptr<Client> weak,
                                       std::shared_ptr<Transporter> conn, AsyncTransporter* async,
                                       Protocol* protocol, const Codec* codec) {
  FrameReader reader;
  for (;;) {
    std::unique_ptr<Message> reply = codec->NewMessage();
    base::Error err = co_await reader.ReadFrame(*protocol, *reply, *async);
    if (!deliver(weak, err ? nullptr : std::move(reply), err)) {
      break;
    }
  }
  conn->Close();
}

void Client::blockingReadLoop(std::weak_ptr<Client> weak, std::shared_ptr<Transporter> conn,
                              Protocol* protocol, const Codec* codec) {
  for (;;) {
    std::unique_ptr<Message> reply = codec->NewMessage();
    base::Error err = protocol->DecodeMessage(*conn, *reply);
    if (!deliver(weak, err ? nullptr : std::move(reply), err)) {
      break;
    }
  }
  conn->Close();
}

asio::awaitable<void> Client::heartbeatLoop(std::weak_ptr<Client> weak,
                                            std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::shared_ptr<Client> self = weak.lock();
    if (!self || self->status_.IsClosing()) {
      co_return;
    }
    if (Now() - self->last_heard_.load() > 3 * std::chrono::nanoseconds(interval).count()) {
      self->status_.ToClosing();
      self->failAll(ErrHeartbeatTimeout);
      self->conn_->Close();
      co_return;
    }
    std::unique_ptr<Message> beat = self->codec_->NewMessage();
    beat->SetType(TypeHeartbeat);
    beat->SetService(self->config_.service);
    self->Send(std::move(beat));
  }
}

void Client::onReply(std::unique_ptr<Message> reply) {
  CallPtr call;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(reply->GetSeq());
    if (it == pending_.end()) {
      return;  // its caller gave up waiting, or a heartbeat nobody waits for
    }
    call = std::move(it->second);
    pending_.erase(it);
  }
  call->Complete(std::move(reply), {});
}

void Client::failAll(const base::Error& err) {
  std::unordered_map<std::uint64_t, CallPtr> calls;
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      ended_ = err;
    }
    calls.swap(pending_);
  }
  for (auto& [seq, call] : calls) {
    call->Complete(nullptr, err);
  }
}

void Client::untrack(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  pending_.erase(seq);
}

std::size_t Client::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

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
    auto call = std::make_shared<PendingCall>();
    call->Complete(nullptr, body.error());
    return call;
  }
  message->Data().Assign(std::move(*body));
  return Send(std::move(message));
}

base::Error Client::Call(const std::string& method, CodecValue arg, CodecValue reply,
                         const MetaMap& meta, const std::string& service) {
  CallPtr call = Go(method, arg, meta, service);
  if (base::Error err = call->Wait(); err) {
    return err;
  }
  return call->Decode(reply);
}

Client::CallPtr Client::Send(std::unique_ptr<Message> message, bool keep_seq) {
  auto call = std::make_shared<PendingCall>();
  call->client_ = weak_from_this();
  call->codec_ = codec_;
  if (config_.timeout.count() > 0) {
    call->deadline_ = std::chrono::steady_clock::now() + config_.timeout;
  }
  const bool ignore = message->MetaIsExist("tessel_ignore_reply");
  {
    std::lock_guard lock(mu_);
    if (ended_ || status_.IsClosing()) {
      base::Error err = ended_ ? ended_ : ErrConnIsClosed;
      call->Complete(nullptr, err);
      return call;
    }
    if (!keep_seq) {
      message->SetSeq(++seq_);
    }
    call->seq_ = message->GetSeq();
    if (!ignore) {
      pending_[call->seq_] = call;
    }
  }
  Bytes frame;
  if (base::Error err = protocol_->EncodeMessage(*message, frame); err) {
    untrack(call->seq_);
    call->Complete(nullptr, err);
    return call;
  }
  write(std::move(frame), call, ignore);
  return call;
}

void Client::write(Bytes frame, const CallPtr& call, bool done_when_written) {
  auto finish = [weak = weak_from_this(), call, done_when_written](const base::Error& err) {
    if (err) {
      if (auto self = weak.lock()) {
        self->untrack(call->Seq());
      }
      call->Complete(nullptr, err);
    } else if (done_when_written) {
      call->Complete(nullptr, {});
    }
  };
  if (async_ != nullptr) {
    async_->AsyncWrite(std::move(frame),
                       [finish = std::move(finish)](base::Error err, Bytes) { finish(err); });
    return;
  }
  auto written = conn_->Write(frame);
  finish(written ? base::Error() : written.error());
}

base::Error Client::Heartbeat() {
  std::unique_ptr<Message> beat = codec_->NewMessage();
  beat->SetType(TypeHeartbeat);
  beat->SetService(config_.service);
  return Send(std::move(beat))->Wait();
}

base::Error Client::Close() {
  if (!status_.TryToClosing()) {
    return ErrConnIsClosed;
  }
  conn_->Close();
  failAll(ErrConnIsClosed);
  status_.ToClosed();
  return {};
}

}  // namespace tessel
