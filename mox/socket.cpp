/*
 * Runs one TCP connection of the center protocol with coroutines on the connection's executor: one
 * writes queued frames, one reads and decodes, and on a client a third sends heartbeats. Send may
 * start elsewhere, but the frame is handed to the executor, which alone touches the outbox.
 * Received messages go the other way, to a strand where the registered handlers run one at a time,
 * and the bytes waiting there decide when reading pauses. Handlers and hb must be set up before
 * Run. Whatever ends the connection goes through Close, which stops the loops and reports once.
 */
#include "mox/socket.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <exception>
#include <vector>

#include "tessel/util/bufferpool.hpp"

namespace mox {

// The kinds let a caller tell the two refusals apart: a closed connection stays closed, while a
// full queue may have room later.
const base::Error ErrConnIsClosed("connection is closed", base::ErrorKind::kClosed);
const base::Error ErrSendQueueFull("send queue is full", base::ErrorKind::kTemporary);

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A frame is at most 65535 bytes long, so the read buffer always has room for the one it is in.
constexpr std::size_t kReadBufferSize = 1 << 16;

std::string Endpoint(const asio::ip::tcp::endpoint& ep) {
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Asked once, at construction, because a closed socket can no longer name its peer. A socket that
// is not connected gives an empty string instead of throwing.
std::string RemoteOf(const asio::ip::tcp::socket& s) {
  base::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : Endpoint(ep);
}

std::string LocalOf(const asio::ip::tcp::socket& s) {
  base::error_code ec;
  auto ep = s.local_endpoint(ec);
  return ec ? std::string() : Endpoint(ep);
}

// What a received message holds while it waits for its handler.
std::size_t Footprint(const Message& m) {
  const Bytes* body = m.GetBody();
  // The object's own size counts too, so a flood of messages without bodies still reaches the
  // bound.
  return sizeof(Message) + (body != nullptr ? body->size() : 0);
}

void PutBack(Bytes& b) { tessel::util::bufferpool::Put(std::move(b)); }

}  // namespace

// Reads the first four bytes as a little-endian number and ignores what follows: 01 02 00 00 gives
// 513. A missing body counts as 0 bytes and is an error.
std::expected<std::uint32_t, base::Error> KeepAliveTs(const Message& msg) {
  const Bytes* body = msg.GetBody();
  const std::size_t n = body != nullptr ? body->size() : 0;
  if (n < 4) {
    return std::unexpected(base::Error(fmt::format("keep-alive body of {} bytes, 4 needed", n)));
  }
  return static_cast<std::uint32_t>((*body)[0]) | (static_cast<std::uint32_t>((*body)[1]) << 8) |
         (static_cast<std::uint32_t>((*body)[2]) << 16) |
         (static_cast<std::uint32_t>((*body)[3]) << 24);
}

// The socket must be owned by a shared_ptr, because Run, SendRaw and Close call shared_from_this
// to keep it alive while their work is pending.
std::shared_ptr<Socket> Socket::NewSocket(base::Runtime& rt, asio::ip::tcp::socket conn,
                                          std::string name, Options options) {
  return std::shared_ptr<Socket>(
      new Socket(rt, std::move(conn), std::move(name), std::move(options)));
}

// ex_ must be read from c before conn takes it over, and remote_ needs conn, so the order in which
// these members are declared matters. The strand keeps handlers from overlapping even when their
// executor has several threads.
Socket::Socket(base::Runtime& rt, asio::ip::tcp::socket c, std::string name, Options options)
    : ex_(c.get_executor()),
      conn(std::move(c)),
      name_(std::move(name)),
      remote_(RemoteOf(conn)),
      log_(options.logger != nullptr ? *options.logger : xlog::logger),
      now_(std::move(options.now)),
      wake_(ex_),
      ticker_(ex_),
      readTimer_(ex_),
      handlers_(asio::make_strand(options.handlers ? options.handlers
                                                   : asio::any_io_executor(rt.Short()))),
      maxPending_(options.maxPendingBytes),
      drained_(ex_) {
  hb.msg = NewMessage({MsgIDKeepAlive});
  hb.startTime = NowMs();
}

Socket::~Socket() {
  for (auto& b : outbox_) {
    PutBack(b);
  }
}

std::int64_t Socket::NowMs() const {
  if (now_) {
    return now_();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A size of 0 selects DefaultTCPBufSize. The first option that fails ends the call, so the receive
// size may be set when the send size is not.
base::Error Socket::SetConn(std::int64_t readBufSize, std::int64_t writeBufSize) {
  base::error_code ec;
  conn.set_option(asio::socket_base::receive_buffer_size(
                      static_cast<int>(readBufSize != 0 ? readBufSize : DefaultTCPBufSize)),
                  ec);
  if (ec) {
    return base::Error(fmt::format("setsockopt: {}", ec.message()));
  }
  conn.set_option(asio::socket_base::send_buffer_size(
                      static_cast<int>(writeBufSize != 0 ? writeBufSize : DefaultTCPBufSize)),
                  ec);
  if (ec) {
    return base::Error(fmt::format("setsockopt: {}", ec.message()));
  }
  return {};
}

void Socket::SetCloseHandle(CloseHandle h) {
  // closeFunc is touched only on the executor, so setting it cannot race with closeOnLoop.
  asio::dispatch(ex_, [self = shared_from_this(), h = std::move(h)]() mutable {
    self->closeFunc = std::move(h);
    if (self->closedOnLoop_) {
      // The connection ended before the callback was in place: it still hears of it, once.
      self->callClose();
    }
  });
}

// Registering MsgIDKeepAlive replaces the socket's own answer. Call this before Run: deliver reads
// the map without a lock and keeps pointers to its entries.
void Socket::RegisterHandle(std::uint16_t msgID, Handle fn) {
  if (msgID == MsgIDKeepAlive) {
    ownKeepAlive_ = false;
  }
  handleMap[msgID] = std::move(fn);
}

// The early check saves encoding a frame that cannot be sent. SendRaw owns the buffer from then on
// and returns it to the pool if it refuses it.
base::Error Socket::Send(Message& msg) {
  if (sendEnded_.load()) {
    return ErrConnIsClosed;
  }
  Bytes buf = tessel::util::bufferpool::Get();
  Encode(msg, buf);
  return SendRaw(std::move(buf));
}

base::Error Socket::SendRaw(Bytes buf) {
  if (sendEnded_.load()) {
    PutBack(buf);
    return ErrConnIsClosed;
  }
  // The place is taken before the check, so concurrent senders cannot both get the last one; the
  // loser gives its place back. Success means the frame is queued, not that it was written.
  if (queued_.fetch_add(1) >= DefaultMaxConcurrentRequests) {
    queued_.fetch_sub(1);
    PutBack(buf);
    return ErrSendQueueFull;
  }
  asio::dispatch(ex_, [self = shared_from_this(), b = std::move(buf)]() mutable {
    self->enqueue(std::move(b));
  });
  return {};
}

void Socket::enqueue(Bytes frame) {
  // The connection may have ended between SendRaw's check and this call, so the place and the
  // buffer are given back here.
  if (sendEnded_.load()) {
    queued_.fetch_sub(1);
    PutBack(frame);
    return;
  }
  outbox_.push_back(std::move(frame));
  if (outbox_.size() == 1) {
    wake_.cancel();  // the writer waits only on an empty outbox
  }
}

// Both sendLoop and closeOnLoop come here. A second call finds an empty outbox and subtracts 0.
void Socket::endSend() {
  sendEnded_.store(true);
  queued_.fetch_sub(outbox_.size());
  for (auto& b : outbox_) {
    PutBack(b);
  }
  outbox_.clear();
}

// The mode is set before the loops start, since they read it. They share outbox_, recvDone_ and hb
// without a lock, so the connection's executor must not run two of them at the same moment.
void Socket::Run(bool isServerMode) {
  isServerMode_ = isServerMode;
  auto self = shared_from_this();
  asio::co_spawn(
      ex_, [self]() { return self->sendLoop(); }, asio::detached);
  asio::co_spawn(
      ex_, [self]() { return self->recvLoop(); }, asio::detached);
  if (!isServerMode_) {
    asio::co_spawn(
        ex_, [self]() { return self->heartbeatLoop(); }, asio::detached);
  }
}

asio::awaitable<void> Socket::sendLoop() {
  auto self = shared_from_this();
  std::vector<Bytes> batch;
  std::vector<asio::const_buffer> bufs;
  while (!sendEnded_.load() && !recvDone_) {
    if (outbox_.empty()) {
      // The timer serves as a condition variable: it does not expire by itself, and enqueue or
      // closeOnLoop cancels it. The loop then checks its conditions again.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(use_tuple);
      continue;
    }
    // Everything queued leaves in one gathered write.
    batch.assign(std::make_move_iterator(outbox_.begin()), std::make_move_iterator(outbox_.end()));
    outbox_.clear();
    // The places are freed before the write, so the limit counts frames still waiting, not those
    // being written.
    queued_.fetch_sub(batch.size());
    bufs.clear();
    for (const auto& b : batch) {
      // These entries only point into batch, which therefore must stay untouched until the write
      // has finished.
      bufs.push_back(asio::buffer(b));
    }
    auto [ec, n] = co_await asio::async_write(conn, bufs, use_tuple);
    (void)n;
    for (auto& b : batch) {
      PutBack(b);
    }
    batch.clear();
    if (ec) {
      // After Close a failed write is expected, so it is neither logged nor kept in err.
      if (!closed_.load()) {
        const base::Error e(
            fmt::format("write tcp {}->{}: {}", LocalOf(conn), remote_, ec.message()));
        log_.Errorf("failed to send data: {}", e.Text());
        err = e;
      }
      break;
    }
  }
  // A write error ends sending but does not close the connection; recvLoop does that when its read
  // ends.
  endSend();
}

namespace {

// The read error as the decoder wraps it.
base::Error ReadCause(const base::error_code& ec, const std::string& local,
                      const std::string& remote) {
  // recvLoop chooses by the kind given here: a timeout ends a server's loop, a temporary error is
  // retried after a pause, and the rest end the connection. A local close shows up as
  // operation_aborted or bad_descriptor.
  if (ec == asio::error::eof) {
    return base::ErrEOF;
  }
  const std::string op = fmt::format("read tcp {}->{}: ", local, remote);
  if (ec == asio::error::timed_out) {
    return base::Error(op + "i/o timeout", base::ErrorKind::kTimeout);
  }
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return base::Error(op + "use of closed network connection", base::ErrorKind::kClosed);
  }
  if (ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
    return base::Error(op + ec.message(), base::ErrorKind::kTemporary);
  }
  return base::Error(op + ec.message());
}

}  // namespace

asio::awaitable<void> Socket::recvLoop() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  Bytes in(kReadBufferSize);
  std::size_t start = 0;
  std::size_t end = 0;
  // Only a server times out a silent peer, and only with a positive interval; a client sends the
  // beats that keep the server's deadline moving.
  const bool deadlines = isServerMode_ && hb.interval.count() > 0;
  const auto interval = std::chrono::duration_cast<asio::steady_timer::duration>(hb.interval);
  auto deadline = asio::steady_timer::clock_type::now() + interval;
  const std::string local = LocalOf(conn);
  for (;;) {
    base::Error failure;
    while (end > start) {
      auto step = decoder_.Decode(std::span<const std::uint8_t>(in.data() + start, end - start));
      if (!step) {
        failure = step.error();
        break;
      }
      // Nothing consumed means the rest is an incomplete frame, so more bytes must be read first.
      if (step->consumed == 0) {
        break;
      }
      start += step->consumed;
      if (deadlines) {
        // Only a decoded step moves the deadline. A peer that sends a few bytes without completing
        // one still runs into it.
        deadline = asio::steady_timer::clock_type::now() + interval;
      }
      if (step->msg) {
        deliver(std::move(*step->msg));
      }
    }
    if (!failure && pending_.load() > maxPending_) {
      // The handlers are behind: what they have not taken stays in TCP's buffers until they are
      // down to half the bound (handled() wakes us), rather than in ours without a limit.
      while (pending_.load() > maxPending_ / 2 && !closed_.load()) {
        // handled posts its cancel to this executor, so it cannot slip in between the check above
        // and this wait and be lost.
        drained_.expires_at(asio::steady_timer::time_point::max());
        co_await drained_.async_wait(use_tuple);
      }
      if (deadlines) {  // the pause was ours, not the peer's silence
        deadline = asio::steady_timer::clock_type::now() + interval;
      }
    }
    if (!failure) {
      // The undecoded rest moves to the front to make room: with start 163 and end 200, 37 bytes
      // move and end becomes 37. Otherwise the room would shrink to nothing, and a read into an
      // empty buffer completes at once without data.
      if (start > 0) {
        std::memmove(in.data(), in.data() + start, end - start);
        end -= start;
        start = 0;
      }
      base::error_code ec;
      std::size_t n = 0;
      auto room = asio::buffer(in.data() + end, in.size() - end);
      if (deadlines) {
        readTimer_.expires_at(deadline);
        // The first to finish cancels the other. Because use_tuple returns errors as values, a
        // failed read also counts as finished instead of leaving the loop waiting for the timer.
        auto r =
            co_await (conn.async_read_some(room, use_tuple) || readTimer_.async_wait(use_tuple));
        if (r.index() == 0) {
          std::tie(ec, n) = std::get<0>(r);
        } else {
          // Closing cancels readTimer_ too and can also lead here; the sendEnded_ check below
          // leaves the loop before that is taken for a timeout.
          ec = asio::error::timed_out;
        }
      } else {
        std::tie(ec, n) = co_await conn.async_read_some(room, use_tuple);
      }
      if (!ec) {
        end += n;
        continue;
      }
      failure = decoder_.EndError(std::span<const std::uint8_t>(in.data(), end),
                                  ReadCause(ec, local, remote_));
    }
    // Sending was ended by Close or a write error, so this failure is not logged and an err
    // already set by sendLoop is kept.
    if (sendEnded_.load()) {
      break;
    }
    const base::Error cause = failure.Cause();
    if (cause.IsKind(base::ErrorKind::kTimeout)) {
      if (!isServerMode_) {
        continue;
      }
      log_.Errorf("{} read data timeout: {}", remote_, cause.Text());
      err = failure;
      break;
    }
    if (cause.IsKind(base::ErrorKind::kTemporary)) {
      asio::steady_timer pause(ex_, std::chrono::seconds(1));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (cause.Is(base::ErrEOF)) {
      log_.Warnf("{} closed, remote addr {}", name_, remote_);
    } else {
      log_.Error(failure.Text());
    }
    err = failure;
    break;
  }
  // The hook is called before the close callback; closeOnLoop's own call then does nothing.
  raiseRecvDone();
  Close();
}

void Socket::deliver(Message msg) {
  const std::uint16_t id = msg.GetMessageID();
  // Answered right here, so a beat does not queue behind slow handlers. Below, an id without a
  // handler is dropped silently.
  if (id == MsgIDKeepAlive && ownKeepAlive_) {
    keepAlive(msg);
    return;
  }
  auto it = handleMap.find(id);
  if (it == handleMap.end()) {
    return;
  }
  const std::size_t cost = Footprint(msg);
  // Added before the post: a fast handler could otherwise subtract first and wrap the unsigned
  // count.
  pending_.fetch_add(cost);
  // The map does not change after Run, so the handler stays where it is.
  asio::post(handlers_,
             [self = shared_from_this(), fn = &it->second, cost, m = std::move(msg)]() mutable {
               // doHandle catches what the handler throws, so the cost is given back even then. A
               // cost left behind could keep recvLoop paused.
               self->doHandle(*fn, m);
               self->handled(cost);
             });
}

// The socket's own answer: a client learns the echo time of its last beat, a server returns
// the first 4 bytes. A body too short for that is the peer's fault, logged like a failed handler.
void Socket::keepAlive(Message& msg) {
  auto echoTs = KeepAliveTs(msg);
  if (!echoTs) {
    log_.Errorf("[{}] handle error: {}", MsgIDKeepAlive, echoTs.error().Text());
    return;
  }
  if (isServerMode_) {
    // A beat from heartbeat carries ts and delay, 8 bytes; the echo keeps only ts.
    msg.Body().resize(4);
    msg.UnFilled();
    if (base::Error e = Send(msg)) {
      log_.Errorf("[{}] {}", MsgIDKeepAlive, e.Text());
    }
    return;
  }
  // The round trip in milliseconds. With startTime 1000, a beat sent at 6000 carries 5000; its
  // echo arriving at 6040 gives 6040 - 1000 - 5000 = 40.
  hb.delay = static_cast<std::uint32_t>(NowMs() - hb.startTime - *echoTs);
  hb.sent = false;
  if (hb.sentAt != std::chrono::steady_clock::time_point{}) {
    hb.rttNs = (std::chrono::steady_clock::now() - hb.sentAt).count();
    hb.answered.fetch_add(1);
  }
}

void Socket::doHandle(const Handle& fn, Message& msg) {
  // Read before the call, so the log names the id that arrived even if the handler changes the
  // message.
  const std::uint16_t id = msg.GetMessageID();
  base::Error e;
  try {
    e = fn(*this, msg);
  } catch (const std::exception& ex) {
    log_.Errorf("[{}] handle error: {}", id, ex.what());
    return;
  } catch (...) {
    log_.Errorf("[{}] handle error: {}", id, "unknown failure");
    return;
  }
  if (e) {
    log_.Errorf("[{}] {}", id, e.Text());
  }
}

void Socket::handled(std::size_t cost) {
  const std::size_t before = pending_.fetch_sub(cost);
  const std::size_t low = maxPending_ / 2;
  // True only for the call that crosses the half mark, so recvLoop is woken once per crossing.
  // With a bound of 1000, going from 600 to 450 wakes it; going from 450 to 300 does not.
  if (before > low && before - cost <= low) {
    asio::post(ex_, [self = shared_from_this()] { self->drained_.cancel(); });
  }
}

asio::awaitable<void> Socket::heartbeatLoop() {
  auto self = shared_from_this();
  if (hb.interval < std::chrono::nanoseconds(1)) {
    co_return;
  }
  const auto interval = std::chrono::duration_cast<asio::steady_timer::duration>(hb.interval);
  auto next = asio::steady_timer::clock_type::now() + interval;
  for (;;) {
    ticker_.expires_at(next);
    auto [ec] = co_await ticker_.async_wait(use_tuple);
    if (ec || closed_.load()) {
      co_return;
    }
    heartbeat();
    const auto now = asio::steady_timer::clock_type::now();
    // Counting from the planned time keeps the beats from drifting. With a 5 s interval, a beat
    // due at 10 but handled at 17 gives 15, already past, so the next is due at 22.
    next += interval;
    if (next <= now) {  // a ticker drops the ticks it could not deliver
      next = now + interval;
    }
  }
}

void Socket::heartbeat() {
  if (hb.sent) {
    return;
  }
  log_.Debugf("heartbeat. IsServerMode: {}", isServerMode_);
  hb.sent = true;
  hb.buf.clear();
  // hb.msg is reused for each beat, so the mark of the last encoding must go before a new body is
  // sent.
  hb.msg.UnFilled();
  const std::int64_t now = NowMs();
  auto ts = static_cast<std::uint32_t>(now - hb.startTime);
  // ts has 32 bits and would wrap at 4294967296 ms. Past 4000000000, about 46 days, the base
  // restarts and this beat carries 0.
  if (ts > 4000000000u) {
    hb.startTime = now;
    ts = static_cast<std::uint32_t>(now - hb.startTime);
  }
  hb.ts = ts;
  hb.sentAt = std::chrono::steady_clock::now();
  const std::uint32_t delay = hb.delay.load();
  // The body is ts and then the last measured delay, low byte first: 5000 becomes 88 13 00 00.
  for (std::uint32_t v : {ts, delay}) {
    for (int i = 0; i < 4; ++i) {
      hb.buf.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  }
  hb.msg.SetBody(hb.buf);
  const base::Error e = Send(hb.msg);
  hb.sent = false;
  if (e) {
    log_.Errorf("send heartbeat error: {}", e.Text());
  }
}

void Socket::raiseRecvDone() {
  if (recvDone_) {
    return;
  }
  recvDone_ = true;
  if (recvDoneHook_) {
    recvDoneHook_();
  }
}

void Socket::Close(const base::Error& value) {
  // The first caller wins, and the value of a later call is dropped. The atomic flag lets any
  // thread call this, while the teardown itself runs on the executor.
  if (closed_.exchange(true)) {
    return;
  }
  sendEnded_.store(true);  // from here on Send fails at once, wherever it is called
  asio::dispatch(ex_, [self = shared_from_this(), value] { self->closeOnLoop(value); });
}

void Socket::closeOnLoop(const base::Error& value) {
  // The end flags are set before the timers are cancelled, so a loop woken by a cancel finds its
  // reason to stop. Errors from shutdown and close are ignored, since the peer may already be
  // gone.
  endSend();
  raiseRecvDone();
  ticker_.cancel();
  wake_.cancel();
  readTimer_.cancel();
  drained_.cancel();
  base::error_code ec;
  conn.shutdown(asio::socket_base::shutdown_both, ec);
  conn.close(ec);
  closeValue_ = value;
  closedOnLoop_ = true;
  callClose();
}

void Socket::callClose() {
  // Without a callback nothing is marked as called, so one set later through SetCloseHandle still
  // gets closeValue_.
  if (!closeFunc || closeFuncCalled_) {
    return;
  }
  closeFuncCalled_ = true;
  // A copy is called because the callback may itself set a new close handle, which would destroy
  // the function while it runs.
  const CloseHandle f = closeFunc;
  f(*this, closeValue_);
}

}  // namespace mox
