#include "tessel/connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

#include "base/log_value.hpp"
#include "tessel/logger.hpp"

namespace tessel {

Connection::Connection(std::shared_ptr<Transporter> transport, asio::io_context& loop,
                       Limits limits, EndHandler on_end)
    : transport_(std::move(transport)),
      loop_(loop),
      limits_(limits),
      on_end_(std::move(on_end)),
      remote_(transport_->RemoteAddr()) {}

Connection::~Connection() = default;

void Connection::Start(Protocol& protocol, std::shared_ptr<MessagePool> pool,
                       MessageHandler on_message) {
  protocol_ = &protocol;
  pool_ = std::move(pool);
  on_message_ = std::move(on_message);
  if (!closed_ && !stopping_) {
    spawnReader();
  }
}

void Connection::spawnReader() {
  reading_ = true;
  parked_ = false;
  asio::co_spawn(transport_->Executor(), readLoop(shared_from_this()),
                 asio::bind_cancellation_slot(stop_.slot(), asio::detached));
}

bool Connection::paused() const {
  return QueuedBytes() > limits_.max_queued_bytes ||
         (limits_.max_inflight > 0 && inflight_ >= limits_.max_inflight);
}

void Connection::resumeIfParked() {
  if (parked_ && !reading_ && !stopping_ && !closed_ && !paused()) {
    spawnReader();
  }
}

asio::awaitable<void> Connection::readLoop(std::shared_ptr<Connection> self) {
  for (;;) {
    // Every whole frame that is here, then one write for all their replies.
    while (!closed_ && !stopping_ && !paused() && !in_.Empty()) {
      if (!next_) {
        next_ = pool_->Get();
      }
      Decoded d = protocol_->DecodeFrame(in_.Data(), *next_);
      if (d.err) {
        readFailed(d.err);
        break;
      }
      if (d.consumed == 0) {
        break;
      }
      in_.Consume(d.consumed);
      on_message_(self, std::move(next_));
    }
    Flush();
    if (closed_ || stopping_) {
      break;
    }
    if (paused()) {
      parked_ = true;
      break;
    }
    auto n = co_await transport_->Read(in_.Space());
    if (!n) {
      if (!stopping_) {
        readFailed(protocol_->DecodeEnd(in_.Data(), n.error()));
      }
      break;
    }
    in_.Commit(*n);
  }
  reading_ = false;
  if (next_) {
    pool_->Put(std::move(next_));
  }
}

void Connection::readFailed(const base::Error& err) {
  if (err.IsKind(base::ErrorKind::kEof)) {
    // The peer ended the stream between frames.
  } else if (err.IsKind(base::ErrorKind::kClosed)) {
    logger().Errorf("tessel.Server.serveTransport: connection {} is closed", remote_);
  } else {
    logger().Errorf("tessel.Server.serveTransport: failed to read request: {}", err.Text());
  }
  Close();
}

base::Error Connection::Queue(const Message& message) {
  if (closed_) {
    return {};
  }
  const std::size_t before = pending_.size();
  if (base::Error err = protocol_->EncodeMessage(message, pending_); err) {
    pending_.resize(before);
    return err;
  }
  pending_tags_.push_back(
      {message.GetSeq(), message.GetType(), message.GetService(), message.GetMethod()});
  return {};
}

void Connection::QueueFrame(std::span<const std::uint8_t> frame, FrameTag tag) {
  if (closed_) {
    return;
  }
  pending_.insert(pending_.end(), frame.begin(), frame.end());
  pending_tags_.push_back(std::move(tag));
}

void Connection::Flush() {
  if (writing_ || closed_) {
    return;
  }
  if (pending_.empty()) {
    notifyFlushed();
    return;
  }
  writing_ = true;
  out_.swap(pending_);
  out_tags_.swap(pending_tags_);
  out_buf_ = asio::buffer(out_);
  transport_->Write(std::span<const asio::const_buffer>(&out_buf_, 1),
                    [self = shared_from_this()](const base::Error& err) { self->onWritten(err); });
}

void Connection::onWritten(const base::Error& err) {
  writing_ = false;
  if (err) {
    if (!closed_) {
      for (const auto* tags : {&out_tags_, &pending_tags_}) {
        for (const FrameTag& t : *tags) {
          logger().Errorf("tessel.Server.writeMessage: failed to write data for [{}] {} {}.{}: {}",
                          t.seq, t.type, base::LogValue(t.service), base::LogValue(t.method),
                          err.Text());
        }
      }
    }
    Close();
    Bytes().swap(out_);
    out_tags_.clear();
    return;
  }
  out_.clear();
  out_tags_.clear();
  if (out_.capacity() > FrameBuffer::kKeep) {
    Bytes().swap(out_);
  }
  if (!pending_.empty()) {
    Flush();
  } else {
    notifyFlushed();
  }
  resumeIfParked();
}

void Connection::CallEnded() {
  --inflight_;
  resumeIfParked();
}

void Connection::StopReading() {
  if (stopping_) {
    return;
  }
  stopping_ = true;
  parked_ = false;
  if (reading_) {
    stop_.emit(asio::cancellation_type::terminal);
  }
}

void Connection::WhenFlushed(std::function<void()> fn) {
  if (closed_ || (!writing_ && pending_.empty())) {
    fn();
    return;
  }
  flushed_.push_back(std::move(fn));
}

void Connection::notifyFlushed() {
  std::vector<std::function<void()>> fns;
  fns.swap(flushed_);
  for (auto& fn : fns) {
    fn();
  }
}

void Connection::Close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  if (base::Error err = transport_->Close(); err && !err.IsKind(base::ErrorKind::kClosed)) {
    logger().Errorf("tessel.Server.serveTransport: failed to close connection: {}", err.Text());
  }
  // The write in flight keeps its buffer until it completes (aborted by the close).
  Bytes().swap(pending_);
  pending_tags_.clear();
  in_.Consume(in_.Size());
  notifyFlushed();
  if (on_end_) {
    EndHandler end = std::move(on_end_);
    end(*this);
  }
}

}  // namespace tessel
