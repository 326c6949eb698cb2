/*
 * Runs a connection as one coroutine plus callbacks on its loop. Bytes are read into `in_`,
 * decoded frame by frame and passed to the sink; replies collect in `pending_`, which a flush
 * swaps into `out_` for a single write whose completion starts the next. The reader parks on a
 * timer when its own bounds or the frame budget hold it back, and finished writes, ended calls and
 * the budget wake it. `StopReading` ends the reader but lets the outbox drain, while errors,
 * time-outs and eviction all end in `Close`, which runs its steps once.
 */
#include "tessel/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "base/log_value.hpp"
#include "tessel/format_duration.hpp"
#include "tessel/logger.hpp"

namespace tessel {

Connection::Connection(std::shared_ptr<Transporter> transport, asio::io_context& loop,
                       Limits limits, EndHandler on_end)
    : transport_(std::move(transport)),
      loop_(loop),
      limits_(limits),
      on_end_(std::move(on_end)),
      remote_(transport_->RemoteAddr()),
      timer_(loop),
      wake_(loop),
      last_active_(Clock::now()) {}

Connection::~Connection() {
  if (limits_.budget) {
    limits_.budget->Drop(*this);
  }
}

void Connection::Start(Protocol& protocol, std::shared_ptr<MessagePool> pool,
                       std::shared_ptr<FrameSink> sink) {
  protocol_ = &protocol;
  pool_ = std::move(pool);
  sink_ = std::move(sink);
  // The connection may have been closed or told to stop before it was started; then no reader
  // begins. Idleness counts from here, not from construction.
  if (!closed_ && !stopping_) {
    spawnReader();
    last_active_ = Clock::now();
    armTimer();
  }
}

void Connection::spawnReader() {
  reading_ = true;
  parked_ = false;
  // The shared_ptr passed to the coroutine keeps the connection alive until the loop returns.
  // Binding the slot lets `stop_` cancel whatever the reader is waiting in.
  asio::co_spawn(transport_->Executor(), readLoop(shared_from_this()),
                 asio::bind_cancellation_slot(stop_.slot(), asio::detached));
}

bool Connection::paused() const {
  // The byte bound is exceeded only by more than its value, the call bound is reached at its
  // value: with 1024 allowed, the 1024th call in flight pauses reading. Bytes of the write in
  // flight count too.
  return QueuedBytes() > limits_.max_queued_bytes ||
         (limits_.max_inflight > 0 && inflight_ >= limits_.max_inflight);
}

void Connection::resumeIfParked() {
  if (parked_ && !stopping_ && !closed_ && !paused()) {
    wake_.cancel();
  }
}

// One reader lives as long as the connection reads: parked, it waits on a timer that the end of
// the pause cancels (a reader that ended and was spawned again could be started before the
// first has let go of the stop signal).
asio::awaitable<void> Connection::park() {
  parked_ = true;
  wake_.expires_at(asio::steady_timer::time_point::max());
  // The cancel that ends the wait arrives as a returned error code. As an exception it would leave
  // the reader without its clean-up.
  co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  parked_ = false;
}

asio::awaitable<void> Connection::readLoop(std::shared_ptr<Connection> self) {
  for (;;) {
    // Every whole frame that is here, then one write for all their replies.
    std::size_t need = 0;
    bool decoded = false;
    // Checked again for each frame, since the sink may close the connection, stop it, start a call
    // or queue a reply.
    while (!closed_ && !stopping_ && !paused() && !in_.Empty()) {
      if (!next_) {
        next_ = pool_->Get();
      }
      Decoded d = protocol_->DecodeFrame(in_.Data(), *next_, limits_.max_message_length);
      if (d.err) {
        readFailed(d.err);
        break;
      }
      if (d.consumed == 0) {
        need = d.need;
        break;
      }
      // Consumed before the sink runs, because a `Close` from inside the sink empties `in_`
      // itself.
      in_.Consume(d.consumed);
      decoded = true;
      sink_->OnFrame(self, next_);
      if (next_) {
        next_->Data().Trim(kKeepCallBytes);
      }
    }
    Flush();
    // A stopped reader must leave before its next co_await: once cancelled, an awaitable coroutine
    // throws there by default, and the clean-up below would be skipped.
    if (closed_ || stopping_) {
      break;
    }
    if (in_.Empty()) {
      chargeBudget(0);
    }
    // Comes before the pause check so that a frame left in part has a deadline for
    // `pauseFrameClock` to stop.
    frameProgress(decoded);
    if (paused()) {
      // The time the reader is held back by its own bounds is not the peer's.
      pauseFrameClock();
      co_await park();
      resumeFrameClock();
      // Back to decoding, not to a read: the pause may have left whole frames in `in_`.
      continue;
    }
    // The storage for part of a frame comes out of the budget before the read that fills it.
    const std::size_t capacity = in_.NextCapacity(need);
    // An empty buffer reads without a charge, so idle connections take nothing from the budget.
    if (!in_.Empty() && !chargeBudget(capacity)) {
      if (closed_) {
        break;
      }
      // Larger holders are closing; the bytes they give back wake this reader.
      budget_wait_ = true;
      // Unlike the pause above, the frame clock keeps running here. After the wake the loop
      // decodes again to recompute `need`, then retries the charge.
      co_await park();
      budget_wait_ = false;
      continue;
    }
    auto n = co_await transport_->Read(in_.Space(capacity));
    if (!n) {
      // After `StopReading` a failed read is expected, and the connection stays open to drain its
      // outbox. Otherwise the protocol judges the end by the bytes left over.
      if (!stopping_) {
        readFailed(protocol_->DecodeEnd(in_.Data(), n.error()));
      }
      break;
    }
    in_.Commit(*n);
    last_active_ = Clock::now();
  }
  reading_ = false;
  if (next_) {
    pool_->Put(std::move(next_));
  }
  if (reply_) {
    pool_->Put(std::move(reply_));
  }
  values_.clear();
}

Message& Connection::ReplyMessage() {
  if (!reply_) {
    reply_ = pool_->Get();
  }
  return *reply_;
}

std::size_t Connection::KeptBodyCapacity() const {
  std::size_t n = 0;
  for (const auto* m : {next_.get(), reply_.get()}) {
    if (m != nullptr) {
      n += m->Data().Capacity();
    }
  }
  return n;
}

// Methods are matched by address. The pointer holds only until the next `KeepValues` or
// `DropValues`, which may move the vector's elements.
Connection::CallValues* Connection::FindValues(const void* method) {
  for (CallValues& v : values_) {
    if (v.method == method) {
      return &v;
    }
  }
  return nullptr;
}

Connection::CallValues& Connection::KeepValues(CallValues values) {
  // Dropping the old entry first keeps at most one per method.
  DropValues(values.method);
  values_.push_back(std::move(values));
  return values_.back();
}

void Connection::DropValues(const void* method) {
  std::erase_if(values_, [method](const CallValues& v) { return v.method == method; });
}

// `capacity` is the new total, not an increment: going from 4096 to 8192 charges 8192, and 0 gives
// everything back. A refused charge leaves `charged_` as it was.
bool Connection::chargeBudget(std::size_t capacity) {
  if (!limits_.budget || capacity == charged_) {
    return true;
  }
  switch (limits_.budget->Charge(*this, capacity)) {
    case FrameBudget::Grant::kGranted:
      charged_ = capacity;
      return true;
    case FrameBudget::Grant::kWait:
      return false;
    case FrameBudget::Grant::kEvicted:
      break;
  }
  evicted();
  return false;
}

// Closing, not pausing: a paused holder would keep its bytes until its frame's time runs out,
// and the peers that finish their frames would wait for them.
void Connection::Evict() {
  // The weak pointer lets a connection that is already going away go, instead of being held by the
  // queued post.
  asio::post(transport_->Executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->evicted();
    }
  });
}

void Connection::evicted() {
  if (closed_) {
    return;
  }
  // Logged before `Close`, which empties `in_` and would make the size 0.
  logger().Errorf(
      "tessel.Server.serveTransport: connection {} is closed: it holds {} bytes of incomplete "
      "frames, the most when the frame budget of {} bytes ran out",
      remote_, in_.Size(), limits_.budget->Limit());
  Close();
}

void Connection::Wake() {
  asio::post(transport_->Executor(), [weak = weak_from_this()] {
    // A reader parked by its own bounds is left alone. Because of the post, a wake cannot slip in
    // between the refused charge and the park, which run without a suspension on this loop.
    if (auto self = weak.lock(); self && self->budget_wait_) {
      self->resumeIfParked();
    }
  });
}

void Connection::frameProgress(bool new_frame) {
  if (limits_.frame_timeout.count() <= 0) {
    return;
  }
  if (in_.Empty()) {
    frame_deadline_ = Clock::time_point::max();
    return;
  }
  // Further bytes of the same frame do not extend its deadline. With a 5 s time-out, a frame begun
  // at 0 s is due at 5 s even if bytes come at 3 s; if it completes at 3 s with part of another
  // behind it, that one is due at 8 s.
  if (new_frame || frame_deadline_ == Clock::time_point::max()) {
    frame_deadline_ = Clock::now() + limits_.frame_timeout;
    armTimer();
  }
}

void Connection::pauseFrameClock() {
  if (frame_deadline_ == Clock::time_point::max()) {
    return;
  }
  // Keeps the remaining time, not the deadline: due at 10 s and paused at 7 s leaves 3 s, so
  // resuming at 60 s makes it due at 63 s.
  frame_left_ = std::max(Clock::duration::zero(), frame_deadline_ - Clock::now());
  frame_deadline_ = Clock::time_point::max();
  frame_paused_ = true;
}

void Connection::resumeFrameClock() {
  if (!frame_paused_) {
    return;
  }
  frame_paused_ = false;
  frame_deadline_ = Clock::now() + frame_left_;
  armTimer();
}

// Arms the one timer for the nearer of the frame and idle deadlines. Traffic only moves
// `last_active_`: a timer set for 5 s stays when the next deadline becomes 12 s, and `onTimer`
// then finds nothing due and arms for 12 s.
void Connection::armTimer() {
  if (closed_) {
    return;
  }
  Clock::time_point next = frame_deadline_;
  if (limits_.idle_timeout.count() > 0) {
    next = std::min(next, last_active_ + limits_.idle_timeout);
  }
  // A wake armed earlier than this re-arms itself for what is due then.
  if (next == Clock::time_point::max() || next >= timer_at_) {
    return;
  }
  timer_at_ = next;
  timer_.expires_at(next);
  timer_.async_wait([weak = weak_from_this()](const base::error_code& ec) {
    if (ec) {
      return;  // cancelled: re-armed for an earlier time, or closed
    }
    if (auto self = weak.lock()) {
      self->onTimer();
    }
  });
}

void Connection::onTimer() {
  // Reset first, or `armTimer` below would take the expired wake for one still pending and arm
  // nothing.
  timer_at_ = Clock::time_point::max();
  if (closed_) {
    return;
  }
  const auto now = Clock::now();
  if (frame_deadline_ <= now) {
    logger().Errorf(
        "tessel.Server.serveTransport: connection {} is closed: a frame did not arrive whole "
        "within {} ({} bytes of it came)",
        remote_, FormatDuration(limits_.frame_timeout), in_.Size());
    Close();
    return;
  }
  if (limits_.idle_timeout.count() > 0) {
    if (inflight_ > 0 || writing_ || !pending_.empty()) {
      last_active_ = now;  // a call or a reply under way is traffic
    } else if (now - last_active_ >= limits_.idle_timeout) {
      logger().Infof("tessel.Server.serveTransport: connection {} is closed: idle for {}", remote_,
                     FormatDuration(limits_.idle_timeout));
      Close();
      return;
    }
  }
  armTimer();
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
  // Queuing on a closed connection drops the message and reports no error.
  if (closed_) {
    return {};
  }
  const std::size_t before = pending_.size();
  if (base::Error err = protocol_->EncodeMessage(message, pending_); err) {
    // Cuts off whatever a failed encoding had already appended, so the replies queued before it
    // stay intact.
    pending_.resize(before);
    return err;
  }
  pending_tags_.push_back(
      {message.GetSeq(), message.GetType(), message.GetService(), message.GetMethod()});
  return {};
}

base::Error Connection::QueueWith(const Message& message, const BodyWriter& body,
                                  base::Error& body_err, const std::string* service,
                                  const std::string* method) {
  if (closed_) {
    return {};
  }
  // When only the body fails, the returned error is empty, so callers must check `body_err` as
  // well.
  if (base::Error err = protocol_->EncodeMessageWith(message, body, pending_, body_err);
      err || body_err) {
    return err;
  }
  FrameTag& tag = pending_tags_.emplace_back();
  tag.seq = message.GetSeq();
  tag.type = message.GetType();
  if (service != nullptr && method != nullptr) {
    tag.service_name = service;
    tag.method_name = method;
  } else {
    tag.service = message.GetService();
    tag.method = message.GetMethod();
  }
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
    // An outbox with nothing queued and no write in flight is drained, so the waiters run now.
    notifyFlushed();
    return;
  }
  writing_ = true;
  // `out_` was emptied by the last completion, so the swap hands its storage to `pending_` for
  // reuse. New replies then never touch the bytes being written.
  out_.swap(pending_);
  out_tags_.swap(pending_tags_);
  out_buf_ = asio::buffer(out_);
  // The callback's shared_ptr keeps `out_` and `out_buf_` alive until the write completes.
  transport_->Write(std::span<const asio::const_buffer>(&out_buf_, 1),
                    [self = shared_from_this()](const base::Error& err) { self->onWritten(err); });
}

void Connection::onWritten(const base::Error& err) {
  writing_ = false;
  if (err) {
    // A write that fails after the connection closed is not logged. Otherwise the lost replies are
    // logged before `Close` clears the pending tags.
    if (!closed_) {
      for (const auto* tags : {&out_tags_, &pending_tags_}) {
        for (const FrameTag& t : *tags) {
          logger().Errorf("tessel.Server.writeMessage: failed to write data for [{}] {} {}.{}: {}",
                          t.seq, t.type, base::LogValue(t.Service()), base::LogValue(t.Method()),
                          err.Text());
        }
      }
    }
    Close();
    Bytes().swap(out_);
    out_tags_.clear();
    return;
  }
  last_active_ = Clock::now();
  out_.clear();
  out_tags_.clear();
  // `clear` keeps the capacity, so storage grown by a large reply is released here.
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
  last_active_ = Clock::now();
  resumeIfParked();
}

void Connection::StopReading() {
  if (stopping_) {
    return;
  }
  stopping_ = true;
  if (reading_) {
    // Terminal is the cancellation type a spawned coroutine reacts to by default. It also ends a
    // park, after which the loop sees `stopping_`.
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
  // Taken out first, so a callback may register another or cause a nested notification without
  // disturbing this loop or running twice.
  fns.swap(flushed_);
  for (auto& fn : fns) {
    fn();
  }
}

void Connection::Close() {
  if (closed_) {
    return;
  }
  // Set before anything else, so callbacks below that call `Close` again return at once.
  closed_ = true;
  timer_.cancel();
  // Lets a parked reader resume, see `closed_` and finish.
  wake_.cancel();
  if (limits_.budget) {
    limits_.budget->Drop(*this);
    charged_ = 0;
  }
  if (base::Error err = transport_->Close(); err && !err.IsKind(base::ErrorKind::kClosed)) {
    logger().Errorf("tessel.Server.serveTransport: failed to close connection: {}", err.Text());
  }
  // The write in flight keeps its buffer until it completes (aborted by the close).
  Bytes().swap(pending_);
  pending_tags_.clear();
  in_.Consume(in_.Size());
  notifyFlushed();
  if (on_end_) {
    // Moved out so that the handler and what it captured are released when this call returns.
    EndHandler end = std::move(on_end_);
    end(*this);
  }
}

}  // namespace tessel
