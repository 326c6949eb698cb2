/*
 * Moves frames both ways over one TCP connection and ties its coroutines to the worker threads
 * around them. Outgoing bytes go from SendRaw through the locked queue `sending` to sendLoop;
 * incoming ones are decoded by recvLoop, counted in pending_, run through doHandle by the handler
 * queue and uncounted by handled. Other threads never touch the timers directly: they post a
 * cancel to ex_, which serves as a wake-up signal. sendEnded_, recvDone_ and closed_ record how
 * far the shutdown has got, and recvLoop ends by calling Close.
 */
#include "pkg/mox/socket.hpp"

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
#include <stdexcept>
#include <vector>

#include "tessel/util/bufferpool.hpp"

namespace mox {

const base::Error ErrConnIsClosed("connection is closed", base::ErrorKind::kClosed);
const base::Error ErrSendQueueFull("send queue is full", base::ErrorKind::kTemporary);

namespace {

// Makes each awaited operation return its error code as a value instead of throwing, so the loops
// decide themselves what a failure means.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A frame is at most 65535 bytes long, so the read buffer always has room for the one it is in.
constexpr std::size_t kReadBufferSize = 1 << 16;

std::string Endpoint(const asio::ip::tcp::endpoint& ep) {
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Gives an empty string when the socket has no peer any more. The constructor stores the result,
// because the address can't be asked for once the connection is closed.
std::string RemoteOf(const asio::ip::tcp::socket& s) {
  base::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : Endpoint(ep);
}

// What a received message holds while it waits for its handler.
std::size_t Footprint(const Message& m) {
  // A null body counts as 0 bytes. The result must be taken before the message is moved into its
  // job, and the same number handed back to handled.
  const Bytes* body = m.GetBody();
  return sizeof(Message) + (body != nullptr ? body->size() : 0);
}

std::string LocalOf(const asio::ip::tcp::socket& s) {
  base::error_code ec;
  auto ep = s.local_endpoint(ec);
  return ec ? std::string() : Endpoint(ep);
}

}  // namespace

std::shared_ptr<Socket> Socket::NewSocket(base::Runtime& rt, asio::ip::tcp::socket conn,
                                          std::string name, Options options) {
  // The constructor is private, so make_shared can't reach it. Shared ownership is required, since
  // Run, SendRaw and Close call shared_from_this.
  std::shared_ptr<Socket> s(new Socket(rt, std::move(conn), std::move(name), std::move(options)));
  return s;
}

// Members initialize in their declaration order: ex_ reads the executor before `c` is moved from,
// and remote_ reads conn after it is set. Reordering the fields would break this.
Socket::Socket(base::Runtime& rt, asio::ip::tcp::socket c, std::string name, Options options)
    : rt_(rt),
      ex_(c.get_executor()),
      conn(std::move(c)),
      name_(std::move(name)),
      remote_(RemoteOf(conn)),
      log_(options.logger != nullptr ? *options.logger : xlog::logger),
      now_(std::move(options.now)),
      wake_(ex_),
      ticker_(ex_),
      readTimer_(ex_),
      handlers_(base::SerialQueue::Make(
          options.handlers ? std::move(options.handlers)
                           : base::SerialQueue::Post(
                                 [&rt](std::function<void()> f) { rt.Work(std::move(f)); }))),
      maxPending_(options.maxPendingBytes),
      drained_(ex_) {
  hb.msg = NewMessage({MsgIDKeepAlive});
  hb.startTime = NowMs();
  handleMap[MsgIDKeepAlive] = [](Socket& s, Message& m) { return s.keepAlive(m); };
}

// The tasks and queued jobs hold a shared_ptr to the socket, so this runs after they are gone and
// returns the remaining buffers to the pool.
Socket::~Socket() {
  std::lock_guard lock(qmu_);
  for (auto& b : sending) {
    tessel::util::bufferpool::Put(std::move(b));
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
  std::unique_lock lock(closeMu_);
  closeFunc = std::move(h);
  if (closed_.load() && closeFunc && !closeFuncCalled_) {
    // The connection ended before the callback was in place: it still hears of it, once.
    closeFuncCalled_ = true;
    // Copied under the lock and called without it, so that the callback may itself call
    // SetCloseHandle; closeMu_ is not recursive.
    CloseHandle f = closeFunc;
    const base::Error value = closeValue_;
    lock.unlock();
    f(*this, value);
  }
}

// A second registration for an identifier replaces the first, the built-in keep-alive handler
// included. The map has no lock, and doHandle reads it from worker threads.
void Socket::RegisterHandle(std::uint16_t msgID, Handle fn) { handleMap[msgID] = std::move(fn); }

base::Error Socket::Err() const {
  std::lock_guard lock(errMu_);
  return err;
}

void Socket::setErr(const base::Error& e) {
  std::lock_guard lock(errMu_);
  err = e;
}

base::Error Socket::Send(Message& msg) {
  Bytes buf = tessel::util::bufferpool::Get();
  Encode(msg, buf);
  return SendRaw(std::move(buf));
}

// Takes ownership of buf: each path either queues it or returns it to the pool.
base::Error Socket::SendRaw(Bytes buf) {
  std::unique_lock lock(qmu_);
  // Checked again after each wake-up, as another sender may have taken the room or the send side
  // may have ended meanwhile.
  while (!sendEnded_ && sending.size() >= DefaultMaxConcurrentRequests) {
    if (rt_.OnLoop()) {
      lock.unlock();
      tessel::util::bufferpool::Put(std::move(buf));
      return ErrSendQueueFull;
    }
    qcv_.wait(lock);
  }
  if (sendEnded_) {
    lock.unlock();
    tessel::util::bufferpool::Put(std::move(buf));
    return ErrConnIsClosed;
  }
  // Only the push onto an empty queue has to wake sendLoop, which takes the whole queue at once.
  // The cancel is posted so that it runs on the loop, after sendLoop has begun its wait; a direct
  // call could come between its check and its wait and be lost.
  const bool wake = sending.empty();
  sending.push_back(std::move(buf));
  lock.unlock();
  if (wake) {
    asio::post(ex_, [self = shared_from_this()] { self->wake_.cancel(); });
  }
  return {};
}

void Socket::Run(bool isServerMode) {
  isServerMode_ = isServerMode;
  auto self = shared_from_this();
  asio::co_spawn(
      ex_, [self]() { return self->sendLoop(); }, asio::detached);
  asio::co_spawn(
      ex_, [self]() { return self->recvLoop(); }, asio::detached);
  // A server sends no beats of its own; it notices a silent peer through the read deadline in
  // recvLoop.
  if (!isServerMode_) {
    asio::co_spawn(
        ex_, [self]() { return self->heartbeatLoop(); }, asio::detached);
  }
}

asio::awaitable<void> Socket::sendLoop() {
  auto self = shared_from_this();
  std::vector<Bytes> batch;
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    {
      // The lock covers only the hand-over and is released before any co_await, so senders are not
      // held up by a slow write. Up to 2048 more frames can queue while a batch is being written.
      std::lock_guard lock(qmu_);
      if (sendEnded_ || recvDone_.load()) {
        break;
      }
      while (!sending.empty()) {
        batch.push_back(std::move(sending.front()));
        sending.pop_front();
      }
    }
    if (batch.empty()) {
      // An expiry at the end of time never fires, so this wait ends only when SendRaw or Close
      // cancels it.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(use_tuple);
      continue;
    }
    qcv_.notify_all();
    bufs.clear();
    for (const auto& b : batch) {
      // These entries point into the batch's buffers, which must stay unchanged until the write
      // completes.
      bufs.push_back(asio::buffer(b));
    }
    auto [ec, n] = co_await asio::async_write(conn, bufs, use_tuple);
    (void)n;
    for (auto& b : batch) {
      tessel::util::bufferpool::Put(std::move(b));
    }
    batch.clear();
    if (ec) {
      // After Close a failed write is expected, so it is neither logged nor stored.
      if (!closed_.load()) {
        const base::Error e(
            fmt::format("write tcp {}->{}: {}", LocalOf(conn), remote_, ec.message()));
        log_.Errorf("failed to send data: {}", e.Text());
        setErr(e);
      }
      break;
    }
  }
  {
    // However the loop ended, workers blocked in SendRaw must wake and get ErrConnIsClosed, or
    // they would wait for ever.
    std::lock_guard lock(qmu_);
    sendEnded_ = true;
    for (auto& b : sending) {
      tessel::util::bufferpool::Put(std::move(b));
    }
    sending.clear();
  }
  qcv_.notify_all();
}

namespace {

// The read error as the decoder wraps it.
base::Error ReadCause(const base::error_code& ec, const std::string& local,
                      const std::string& remote) {
  // The kind chosen here steers recvLoop: a timeout ends a server's connection, a temporary error
  // is retried after a pause, and ErrEOF is logged as a warning only.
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

// Unread bytes are in[start, end). Each round decodes what is there, pauses if the handlers are
// behind, moves the rest to the front and reads more.
asio::awaitable<void> Socket::recvLoop() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  Bytes in(kReadBufferSize);
  std::size_t start = 0;
  std::size_t end = 0;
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
      // Nothing consumed means the frame is still incomplete and more bytes are needed.
      if (step->consumed == 0) {
        break;
      }
      start += step->consumed;
      if (deadlines) {
        // Consumed bytes extend the deadline, whatever the message; bytes that leave a frame
        // incomplete do not.
        deadline = asio::steady_timer::clock_type::now() + interval;
      }
      if (step->msg) {
        const std::size_t cost = Footprint(*step->msg);
        // Added before Push, because the job may finish at once, and subtracting first would wrap
        // the unsigned counter.
        pending_.fetch_add(cost);
        handlers_->Push([self, cost, m = std::move(*step->msg)]() mutable {
          self->doHandle(m);
          self->handled(cost);
        });
      }
    }
    if (!failure && pending_.load() > maxPending_) {
      // The handlers are behind: what they have not taken stays in TCP's buffers until they are
      // down to half the bound (handled() wakes us), rather than in ours without a limit.
      while (pending_.load() > maxPending_ / 2 && !closed_.load()) {
        drained_.expires_at(asio::steady_timer::time_point::max());
        co_await drained_.async_wait(use_tuple);
      }
      if (deadlines) {  // the pause was ours, not the peer's silence
        deadline = asio::steady_timer::clock_type::now() + interval;
      }
    }
    if (!failure) {
      if (start > 0) {
        // The ranges may overlap, hence memmove. With start 100 and end 130, the 30 bytes move to
        // the front and end becomes 30.
        std::memmove(in.data(), in.data() + start, end - start);
        end -= start;
        start = 0;
      }
      base::error_code ec;
      std::size_t n = 0;
      auto room = asio::buffer(in.data() + end, in.size() - end);
      if (deadlines) {
        readTimer_.expires_at(deadline);
        // The first to finish cancels the other. Close also cancels the timer, which looks like a
        // timeout here, but sendEnded_ is set by then and the loop leaves below without logging
        // one.
        auto r =
            co_await (conn.async_read_some(room, use_tuple) || readTimer_.async_wait(use_tuple));
        if (r.index() == 0) {
          std::tie(ec, n) = std::get<0>(r);
        } else {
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
    {
      // Once the send side has ended, a read failure is only its consequence, so the error already
      // stored is kept.
      std::lock_guard lock(qmu_);
      if (sendEnded_) {
        break;
      }
    }
    const base::Error cause = failure.Cause();
    if (cause.IsKind(base::ErrorKind::kTimeout)) {
      if (!isServerMode_) {
        continue;
      }
      log_.Errorf("{} read data timeout: {}", remote_, cause.Text());
      setErr(failure);
      break;
    }
    if (cause.IsKind(base::ErrorKind::kTemporary)) {
      // Keeps a lasting shortage from spinning the loop. Close does not cancel this local timer,
      // so the loop may end up to a second later.
      asio::steady_timer pause(ex_, std::chrono::seconds(1));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (cause.Is(base::ErrEOF)) {
      log_.Warnf("{} closed, remote addr {}", name_, remote_);
    } else {
      log_.Error(failure.Text());
    }
    setErr(failure);
    break;
  }
  raiseRecvDone();
  // The callback gets an empty value here; the reason is found through Err().
  Close();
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
    // closed_ is checked too, since a cancel has no effect on a timer that has already expired.
    if (ec || closed_.load()) {
      co_return;
    }
    heartbeat();
    const auto now = asio::steady_timer::clock_type::now();
    next += interval;
    // With a 10 s interval, a beat due at 10 s that lasts until 25 s is followed by one at 35 s,
    // not by a late one for 20 s.
    if (next <= now) {  // a ticker drops the ticks it could not deliver
      next = now + interval;
    }
  }
}

void Socket::heartbeat() {
  if (hb.sent.load()) {
    return;
  }
  log_.Debugf("heartbeat. IsServerMode: {}", isServerMode_);
  hb.sent = true;
  hb.buf.clear();
  hb.msg.UnFilled();
  std::int64_t now = NowMs();
  auto ts = static_cast<std::uint32_t>(now - hb.startTime.load());
  // Rebasing here, after about 46 days, keeps the count from wrapping at 4294967296. A clock set
  // back to 1 s before startTime gives 4294966296 and so rebases as well.
  if (ts > 4000000000u) {
    hb.startTime = now;
    ts = static_cast<std::uint32_t>(now - hb.startTime.load());
  }
  hb.ts = ts;
  const std::uint32_t delay = hb.delay.load();
  // Eight bytes, low byte first, ts before delay: a ts of 10003 (0x2713) goes out as 13 27 00 00
  // in hex.
  for (std::uint32_t v : {ts, delay}) {
    for (int i = 0; i < 4; ++i) {
      hb.buf.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  }
  hb.msg.SetBody(hb.buf);
  const base::Error e = Send(hb.msg);
  // Cleared whether or not the frame was queued, so the next beat does not depend on an echo.
  hb.sent = false;
  if (e) {
    log_.Errorf("send heartbeat error: {}", e.Text());
  }
}

base::Error Socket::keepAlive(Message& msg) {
  const Bytes* body = msg.GetBody();
  const std::size_t n = body != nullptr ? body->size() : 0;
  if (n < 4) {
    // doHandle catches and logs this; the connection stays open and the delay keeps its old value.
    throw std::out_of_range(fmt::format("keep-alive body of {} bytes, 4 needed", n));
  }
  if (isServerMode_) {
    // Only the sender's ts goes back, so an 8-byte body is answered with a 4-byte one.
    msg.Body().resize(4);
    msg.UnFilled();
    return Send(msg);
  }
  const std::uint32_t echoTs = static_cast<std::uint32_t>((*body)[0]) |
                               (static_cast<std::uint32_t>((*body)[1]) << 8) |
                               (static_cast<std::uint32_t>((*body)[2]) << 16) |
                               (static_cast<std::uint32_t>((*body)[3]) << 24);
  // Round trip in ms: with startTime 1000000, an echoed ts of 10003 and the clock at 1010040, the
  // delay is 37. The next beat reports it to the peer.
  hb.delay = static_cast<std::uint32_t>(NowMs() - hb.startTime.load() - echoTs);
  hb.sent = false;
  return {};
}

void Socket::doHandle(Message& msg) {
  const std::uint16_t id = msg.GetMessageID();
  auto it = handleMap.find(id);
  if (it == handleMap.end()) {
    return;
  }
  base::Error e;
  // Nothing a handler throws may escape, or handled would be skipped and its bytes would stay
  // counted in pending_.
  try {
    e = it->second(*this, msg);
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
  // Only the job that crosses the low mark wakes the reader. With a bound of 1000, going from 520
  // to 490 does and from 490 to 460 does not.
  if (before > low && before - cost <= low) {
    asio::post(ex_, [self = shared_from_this()] { self->drained_.cancel(); });
  }
}

void Socket::raiseRecvDone() {
  if (!recvDone_.exchange(true) && recvDoneHook_) {
    recvDoneHook_();
  }
}

void Socket::Close(const base::Error& value) {
  // Later or concurrent calls return at once, perhaps before the first has finished, and their
  // value is dropped.
  if (closed_.exchange(true)) {
    return;
  }
  {
    std::lock_guard lock(qmu_);
    sendEnded_ = true;
    for (auto& b : sending) {
      tessel::util::bufferpool::Put(std::move(b));
    }
    sending.clear();
  }
  qcv_.notify_all();
  raiseRecvDone();
  // Runs inline on the connection's loop and is queued from any other thread, where the callback
  // below may therefore run before the connection is actually closed.
  asio::dispatch(ex_, [self = shared_from_this()] {
    self->ticker_.cancel();
    self->wake_.cancel();
    self->readTimer_.cancel();
    self->drained_.cancel();
    base::error_code ec;
    self->conn.shutdown(asio::socket_base::shutdown_both, ec);
    self->conn.close(ec);
  });
  CloseHandle f;
  {
    std::lock_guard lock(closeMu_);
    // Kept for a callback installed later. closeFuncCalled_ changes under the same lock, so Close
    // and SetCloseHandle can't both make the call.
    closeValue_ = value;
    if (closeFunc && !closeFuncCalled_) {
      closeFuncCalled_ = true;
      f = closeFunc;
    }
  }
  if (f) {
    f(*this, value);
  }
}

}  // namespace mox
