#pragma once

// One connection of the center protocol: a bounded send queue drained by a send task, a receive
// task that decodes frames and hands each message to the handler registered for its identifier,
// a heartbeat task in client mode, and a close that happens once and ends in a callback. The tasks
// are coroutines on the loop the connection was made on; the connection lives there for its whole
// life.
//
// Thread contract: Send, Close, IsClosed, SetCloseHandle and the heartbeat figures are
// thread-safe; RegisterHandle, SetName, SetHeartbeatInterval and OnRecvDone come before Run.
// Handlers run on worker threads, one at a time and in the order their messages arrived: the
// connection has one ordered queue of handler jobs (base::SerialQueue over the workers it is
// given), so a join and a leave of one server are handled as the peer sent them. The reader never
// waits for a handler; while the messages waiting for their handlers take more than
// `maxPendingBytes`, it stops reading (the peer's writes then wait in TCP's buffers) and goes on
// once they are down to half of it.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/serial_queue.hpp"
#include "pkg/mox/codec.hpp"
#include "pkg/mox/message.hpp"
#include "xlog/xlog.hpp"

namespace mox {

inline constexpr std::uint16_t MsgIDKeepAlive = 0xFFFF;
inline constexpr std::size_t DefaultMaxConcurrentRequests = 2048;
inline constexpr std::chrono::milliseconds DefaultHeartbeatInterval{10000};
inline constexpr std::int64_t DefaultTCPBufSize = 8 << 20;
// What received messages may hold while they wait for their handlers before reading pauses.
inline constexpr std::size_t DefaultMaxPendingHandleBytes = 4 << 20;

// Send after the send side has ended.
extern const base::Error ErrConnIsClosed;
// Send from an event loop while DefaultMaxConcurrentRequests frames wait: a loop never blocks.
extern const base::Error ErrSendQueueFull;

class Socket;

using Handle = std::function<base::Error(Socket& socket, Message& msg)>;
// Called once, at the end of Close, with the value Close was given.
using CloseHandle = std::function<void(Socket& socket, const base::Error& value)>;

struct SocketHeartbeat {
  Message msg;  // the keep-alive message, reused at every beat
  Bytes buf;
  std::chrono::nanoseconds interval = DefaultHeartbeatInterval;
  std::atomic<std::int64_t> startTime{0};  // ms since the Unix epoch
  std::atomic<std::uint32_t> ts{0};
  std::atomic<std::uint32_t> delay{0};
  std::atomic<bool> sent{false};
};

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  // Milliseconds since the Unix epoch; replaceable for tests of the time base.
  using Clock = std::function<std::int64_t()>;

  struct Options {
    const xlog::Logger* logger = &xlog::logger;
    Clock now;  // empty: the system clock
    // Where the handler queue's jobs run; empty: the runtime's worker pool.
    base::SerialQueue::Post handlers;
    std::size_t maxPendingBytes = DefaultMaxPendingHandleBytes;
  };

  // A socket on an open connection; its tasks run on the connection's executor, its handlers in
  // order through options.handlers (rt's worker pool when empty). Registers the keep-alive
  // handler.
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
  void SetHeartbeatInterval(std::chrono::nanoseconds d) { hb.interval = d; }
  // Installs the close callback; installed after the socket closed, it runs at once (once).
  void SetCloseHandle(CloseHandle h);
  void RegisterHandle(std::uint16_t msgID, Handle fn);
  // Called once, on whichever thread ends the receive side (or closes the socket).
  void OnRecvDone(std::function<void()> fn) { recvDoneHook_ = std::move(fn); }

  // Encodes msg in the caller's thread and queues the frames. A worker waits while the queue
  // is full; a loop gets ErrSendQueueFull instead. ErrConnIsClosed once the send side ended.
  base::Error Send(Message& msg);
  // Queues bytes as they are, like Send (a test peer's malformed frames).
  base::Error SendRaw(Bytes bytes);
  // Starts the send and receive tasks, and in client mode the heartbeat task.
  void Run(bool isServerMode = false);
  // Closes once: ends the tasks, closes the connection, then calls the close callback.
  void Close(const base::Error& value = {});
  bool IsClosed() const { return closed_.load(); }
  bool RecvDone() const { return recvDone_.load(); }
  bool IsServerMode() const { return isServerMode_; }
  // The error that ended a loop (empty when none did).
  base::Error Err() const;

  // What received messages waiting for (or in) their handlers hold, in bytes.
  std::size_t PendingHandleBytes() const { return pending_.load(); }

  std::uint32_t HeartbeatTs() const { return hb.ts.load(); }
  std::uint32_t HeartbeatDelay() const { return hb.delay.load(); }

 private:
  Socket(base::Runtime& rt, asio::ip::tcp::socket conn, std::string name, Options options);

  asio::awaitable<void> sendLoop();
  asio::awaitable<void> recvLoop();
  asio::awaitable<void> heartbeatLoop();
  void heartbeat();
  void doHandle(Message& msg);
  void handled(std::size_t cost);
  base::Error keepAlive(Message& msg);
  void raiseRecvDone();
  void setErr(const base::Error& e);
  std::int64_t NowMs() const;

  base::Runtime& rt_;
  asio::any_io_executor ex_;
  asio::ip::tcp::socket conn;
  std::string name_;
  std::string remote_;
  const xlog::Logger& log_;
  Clock now_;
  std::unordered_map<std::uint16_t, Handle> handleMap;
  SocketHeartbeat hb;
  Decoder decoder_;

  std::mutex closeMu_;
  CloseHandle closeFunc;
  bool closeFuncCalled_ = false;
  base::Error closeValue_;

  // The send queue: frames in the order Send queued them.
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<Bytes> sending;
  bool sendEnded_ = false;  // sendDoneChan
  asio::steady_timer wake_;
  asio::steady_timer ticker_;
  asio::steady_timer readTimer_;

  // Handler jobs in arrival order; pending_ is what their messages hold, maxPending_ its bound.
  std::shared_ptr<base::SerialQueue> handlers_;
  std::atomic<std::size_t> pending_{0};
  std::size_t maxPending_;
  asio::steady_timer drained_;  // wakes a reader that paused for the handlers

  std::atomic<bool> recvDone_{false};  // recvDoneChan
  std::function<void()> recvDoneHook_;
  mutable std::mutex errMu_;
  base::Error err;
  std::atomic<bool> closed_{false};
  bool isServerMode_ = false;
};

}  // namespace mox
