#pragma once

// One connection of the center protocol, on one event loop for its whole life (the kind of type
// tessel::Connection is): a writer that takes everything in the outbox into one gathered write,
// a reader that decodes frames and hands each message to the handler registered for its
// identifier, and in client mode a heartbeat. The three are coroutines on the connection's loop
// and share its state without a lock; everything that comes from elsewhere is posted there. A
// close happens once and ends in the close callback.
//
// Handlers run on a lane (the runtime's short lane unless the options name another), one after
// another in the order their messages arrived: the reader posts each message to the
// connection's strand over that lane, so a join and a leave of one server are handled as the
// peer sent them. The reader never waits for a handler; while the messages waiting for their
// handlers take more than `maxPendingBytes` it stops reading (the peer's writes then wait in
// TCP's buffers) and goes on once they are down to half of it. Keep-alives are answered by the
// reader on the loop, unless a handler is registered for them.
//
// Thread contract: Send, SendRaw, Close, IsClosed, SetCloseHandle, Executor and the figures
// (PendingHandleBytes, HeartbeatTs, HeartbeatDelay) from any thread; none of them waits.
// SetConn, SetName, SetHeartbeatInterval, RegisterHandle and OnRecvDone come before Run.
// RecvDone and Err are loop only (Err also once the close callback has run). The close callback
// and the receive-done hook run on the loop.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "mox/codec.hpp"
#include "mox/message.hpp"
#include "xlog/xlog.hpp"

namespace mox {

inline constexpr std::uint16_t MsgIDKeepAlive = 0xFFFF;
inline constexpr std::size_t DefaultMaxConcurrentRequests = 2048;
inline constexpr std::chrono::milliseconds DefaultHeartbeatInterval{10000};
inline constexpr std::int64_t DefaultTCPBufSize = 8 << 20;
// What received messages may hold while they wait for their handlers before reading pauses.
inline constexpr std::size_t DefaultMaxPendingHandleBytes = 4 << 20;

// Send after the send side has ended or Close has begun.
extern const base::Error ErrConnIsClosed;
// Send while DefaultMaxConcurrentRequests frames wait for the writer: a sender never waits.
extern const base::Error ErrSendQueueFull;

class Socket;

using Handle = std::function<base::Error(Socket& socket, Message& msg)>;
// Called once, on the loop, after the close, with the value Close was given.
using CloseHandle = std::function<void(Socket& socket, const base::Error& value)>;

// The time stamp a keep-alive carries back (its first 4 bytes), or why it carries none.
std::expected<std::uint32_t, base::Error> KeepAliveTs(const Message& msg);

struct SocketHeartbeat {
  Message msg;  // the keep-alive message, reused at every beat
  Bytes buf;
  std::chrono::nanoseconds interval = DefaultHeartbeatInterval;
  std::int64_t startTime = 0;  // ms since the Unix epoch
  // Written on the loop; atomic only so that the figures can be read elsewhere.
  std::atomic<std::uint32_t> ts{0};
  std::atomic<std::uint32_t> delay{0};
  bool sent = false;
  std::chrono::steady_clock::time_point sentAt{};  // of the last beat; loop only
  std::atomic<std::int64_t> rttNs{-1};             // of the last answered beat
  std::atomic<std::uint64_t> answered{0};
};

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  // Milliseconds since the Unix epoch; replaceable for tests of the time base.
  using Clock = std::function<std::int64_t()>;

  struct Options {
    const xlog::Logger* logger = &xlog::logger;
    Clock now;  // empty: the system clock
    // The lane the handlers' strand is made over; empty: the runtime's short lane.
    asio::any_io_executor handlers;
    std::size_t maxPendingBytes = DefaultMaxPendingHandleBytes;
  };

  // A socket on an open connection; its coroutines run on the connection's executor, its
  // handlers one after another on a strand over options.handlers (rt's short lane when empty).
  static std::shared_ptr<Socket> NewSocket(base::Runtime& rt, asio::ip::tcp::socket conn,
                                           std::string name, Options options);
  static std::shared_ptr<Socket> NewSocket(base::Runtime& rt, asio::ip::tcp::socket conn,
                                           std::string name = {}) {
    return NewSocket(rt, std::move(conn), std::move(name), Options());
  }
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Socket buffer sizes in bytes, 0 for DefaultTCPBufSize each; the first failure is returned.
  // Before Run.
  base::Error SetConn(std::int64_t readBufSize, std::int64_t writeBufSize);

  void SetName(std::string name) { name_ = std::move(name); }
  const std::string& GetName() const { return name_; }
  std::string RemoteAddr() const { return remote_; }
  asio::any_io_executor Executor() const { return ex_; }
  void SetHeartbeatInterval(std::chrono::nanoseconds d) { hb.interval = d; }
  // Installs the close callback (on the loop); installed after the close, it runs at once
  // there. It runs once in all.
  void SetCloseHandle(CloseHandle h);
  // Replaces the socket's own keep-alive answer when msgID is MsgIDKeepAlive.
  void RegisterHandle(std::uint16_t msgID, Handle fn);
  // Called once, on the loop, when the receive side ends (or the socket closes).
  void OnRecvDone(std::function<void()> fn) { recvDoneHook_ = std::move(fn); }

  // Encodes msg in the caller's thread and posts the frame to the writer. Fails at once with
  // ErrConnIsClosed once the send side ended, ErrSendQueueFull while the queue is full.
  base::Error Send(Message& msg);
  // Queues bytes as they are, like Send (a test peer's malformed frames).
  base::Error SendRaw(Bytes bytes);
  // Starts the writer and the reader, and in client mode the heartbeat. Once.
  void Run(bool isServerMode = false);
  // Closes once: the send side ends at once; on the loop the coroutines end, the connection
  // closes, then the close callback runs.
  void Close(const base::Error& value = {});
  bool IsClosed() const { return closed_.load(); }
  bool RecvDone() const { return recvDone_; }
  // The error that ended a loop (empty when none did).
  base::Error Err() const { return err; }

  // What received messages waiting for (or in) their handlers hold, in bytes.
  std::size_t PendingHandleBytes() const { return pending_.load(); }

  std::uint32_t HeartbeatTs() const { return hb.ts.load(); }
  std::uint32_t HeartbeatDelay() const { return hb.delay.load(); }
  // The round trip of the last answered keep-alive, by the steady clock; negative before the
  // first answer. And how many were answered.
  std::chrono::nanoseconds KeepAliveRtt() const {
    return std::chrono::nanoseconds(hb.rttNs.load());
  }
  std::uint64_t KeepAlivesAnswered() const { return hb.answered.load(); }

 private:
  Socket(base::Runtime& rt, asio::ip::tcp::socket conn, std::string name, Options options);

  asio::awaitable<void> sendLoop();
  asio::awaitable<void> recvLoop();
  asio::awaitable<void> heartbeatLoop();
  void heartbeat();
  void enqueue(Bytes frame);
  void endSend();
  void deliver(Message msg);
  void keepAlive(Message& msg);
  void doHandle(const Handle& fn, Message& msg);
  void handled(std::size_t cost);
  void raiseRecvDone();
  void closeOnLoop(const base::Error& value);
  void callClose();
  std::int64_t NowMs() const;

  // Loop only, after Run; the fields set before Run are read-only afterwards.
  asio::any_io_executor ex_;
  asio::ip::tcp::socket conn;
  std::string name_;
  std::string remote_;
  const xlog::Logger& log_;
  Clock now_;
  std::unordered_map<std::uint16_t, Handle> handleMap;
  bool ownKeepAlive_ = true;  // no handler registered for MsgIDKeepAlive
  SocketHeartbeat hb;
  Decoder decoder_;
  bool isServerMode_ = false;

  CloseHandle closeFunc;
  bool closeFuncCalled_ = false;
  bool closedOnLoop_ = false;
  base::Error closeValue_;

  // The outbox: frames in the order they reached the loop. queued_ counts them from Send on,
  // so that a sender elsewhere learns at once that the queue is full.
  std::deque<Bytes> outbox_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> sendEnded_{false};  // sendDoneChan
  asio::steady_timer wake_;             // wakes the writer
  asio::steady_timer ticker_;
  asio::steady_timer readTimer_;

  // Handler jobs in arrival order; pending_ is what their messages hold, maxPending_ its bound.
  asio::strand<asio::any_io_executor> handlers_;
  std::atomic<std::size_t> pending_{0};
  std::size_t maxPending_;
  asio::steady_timer drained_;  // wakes a reader that paused for the handlers

  bool recvDone_ = false;  // recvDoneChan
  std::function<void()> recvDoneHook_;
  base::Error err;
  std::atomic<bool> closed_{false};
};

}  // namespace mox
