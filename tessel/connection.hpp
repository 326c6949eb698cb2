#pragma once

// One accepted RPC connection on the server side: its socket, its loop, its reader and its
// outbox, and the count of its calls in flight. A connection lives on one event loop for its
// whole life, so none of its state needs a lock.
//
// The reader decodes every whole frame it has before it reads again and hands each to the
// frame sink; replies go to the outbox, which leaves in one gathered write per flush (the
// reader flushes after each batch). A call served right there reuses the connection's own
// request and reply messages and its argument and reply values: it allocates nothing. Reading
// pauses while the outbox holds more than the bound of queued bytes or the connection has its bound
// of calls in flight, so a peer that does not read stalls only itself. The first write error, a
// read error or the end of the stream closes the connection at once and drops what is queued.
//
// A peer cannot hold memory for long or in bulk: a frame longer than the bound is refused from
// its length, a frame that has begun must arrive whole within the frame time-out (time the
// reader spends paused by its own bounds does not count), the read buffer grows past what it
// has only with a grant of the frame budget while it holds part of a frame (the budget closes
// the largest holders when it runs out), and an optional idle time-out closes a connection
// that has had no traffic and no call for that long.
//
// Thread contract: loop only, except `Loop()` and `Executor()`. Every entry from elsewhere goes
// through a post to `Executor()` holding a shared_ptr to the connection.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "tessel/frame_budget.hpp"
#include "tessel/frame_buffer.hpp"
#include "tessel/message.hpp"
#include "tessel/protocol.hpp"
#include "tessel/transport.hpp"
#include "tessel/value.hpp"

namespace tessel {

class Connection;

// Takes the frames a connection decodes, on its loop.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // One decoded frame in `request`. The sink may take the message (the next frame is then
  // decoded into a new one) or leave it to be reused.
  virtual void OnFrame(const std::shared_ptr<Connection>& conn,
                       std::unique_ptr<Message>& request) = 0;
};

class Connection : public std::enable_shared_from_this<Connection>, private FrameBudget::Holder {
 public:
  static constexpr std::size_t kDefaultMaxQueuedBytes = 4u << 20;

  struct Limits {
    std::size_t max_queued_bytes = kDefaultMaxQueuedBytes;
    int max_inflight = 1024;                     // calls in flight; 0 or less: no bound
    std::size_t max_message_length = SIZE_MAX;   // longer frames close the connection
    std::chrono::milliseconds frame_timeout{0};  // zero or less: no bound
    std::chrono::milliseconds idle_timeout{0};   // zero or less: none
    std::shared_ptr<FrameBudget> budget;         // null: none
  };

  // What a reply frame is, for the log line of a write that failed.
  struct FrameTag {
    std::uint64_t seq = 0;
    std::uint32_t type = 0;
    std::string service;
    std::string method;
    // In place of the two copies: names that outlive the connection (the method table's).
    const std::string* service_name = nullptr;
    const std::string* method_name = nullptr;

    const std::string& Service() const { return service_name ? *service_name : service; }
    const std::string& Method() const { return method_name ? *method_name : method; }
  };

  // The argument and reply values of one method, kept for the connection's later calls of it.
  struct CallValues {
    const void* method = nullptr;
    std::unique_ptr<Value> arg;
    std::unique_ptr<Value> reply;
  };
  // What a connection keeps of a call's bytes for the next one: a longer body or value is let
  // go once its call is done, so a large call does not pin its storage.
  static constexpr std::size_t kKeepCallBytes = 4096;
  // The connection has closed; runs once.
  using EndHandler = std::function<void(Connection& conn)>;

  Connection(std::shared_ptr<Transporter> transport, asio::io_context& loop, Limits limits,
             EndHandler on_end);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::io_context& Loop() const { return loop_; }
  asio::any_io_executor Executor() const { return transport_->Executor(); }
  const std::string& RemoteAddr() const { return remote_; }

  // Starts the reader: frames are decoded with `protocol` into messages from `pool` and handed
  // to `sink`. The connection keeps pool and sink: it may outlive the server that started it
  // (a process that ends without closing its server, after SIGHUP).
  void Start(Protocol& protocol, std::shared_ptr<MessagePool> pool,
             std::shared_ptr<FrameSink> sink);

  // The connection's reply message, for a call served on the loop; reused call after call.
  Message& ReplyMessage();
  // The values kept for `method`, or null.
  CallValues* FindValues(const void* method);
  CallValues& KeepValues(CallValues values);
  void DropValues(const void* method);

  // Frames `message` into the outbox; it leaves with the next flush. The encoding error, if any
  // (then nothing is queued).
  base::Error Queue(const Message& message);
  // The same with the body that `body` writes straight into the outbox. When the body fails
  // nothing is queued and `body_err` holds its error. `service` and `method`, when given, are
  // the message's service and method in storage that outlives the connection.
  base::Error QueueWith(const Message& message, const BodyWriter& body, base::Error& body_err,
                        const std::string* service = nullptr, const std::string* method = nullptr);
  // A frame encoded elsewhere (on a worker).
  void QueueFrame(std::span<const std::uint8_t> frame, FrameTag tag);
  // Writes what is queued unless a write is in flight (then it leaves right after).
  void Flush();

  // A call that completes later (on a worker) began or ended; reading pauses at the bound.
  void CallStarted() { ++inflight_; }
  void CallEnded();

  // No new calls: the reader stops (a read in flight is cancelled); the outbox still drains.
  void StopReading();
  // Runs `fn` once the outbox is empty or the connection closed (at once when it is).
  void WhenFlushed(std::function<void()> fn);
  // Closes at once: queued bytes are dropped, the end handler runs.
  void Close();
  bool IsClosed() const { return closed_; }

  // For tests: the read buffer's storage and the bytes waiting to be written.
  std::size_t BufferCapacity() const { return in_.Capacity(); }
  // For tests: the methods whose values are kept, and the body storage the kept messages hold.
  std::size_t KeptValues() const { return values_.size(); }
  std::size_t KeptBodyCapacity() const;
  std::size_t QueuedBytes() const { return pending_.size() + out_.size(); }

 private:
  asio::awaitable<void> readLoop(std::shared_ptr<Connection> self);
  asio::awaitable<void> park();
  void spawnReader();
  bool paused() const;
  void resumeIfParked();
  void onWritten(const base::Error& err);
  // The reader's end on a failed read or a bad frame: the log line, then close.
  void readFailed(const base::Error& err);
  void notifyFlushed();
  // The frame budget: the storage of a read buffer that holds part of a frame. False when the
  // reader must stop (it waits for the budget, or the connection closed).
  bool chargeBudget(std::size_t capacity);
  void Evict() override;
  void Wake() override;
  void evicted();
  // The clock of the frame in progress and of idleness, on one timer.
  void frameProgress(bool new_frame);
  void pauseFrameClock();
  void resumeFrameClock();
  void armTimer();
  void onTimer();

  std::shared_ptr<Transporter> transport_;
  asio::io_context& loop_;
  Limits limits_;
  EndHandler on_end_;
  std::string remote_;

  Protocol* protocol_ = nullptr;
  std::shared_ptr<MessagePool> pool_;
  std::shared_ptr<FrameSink> sink_;
  FrameBuffer in_;
  std::unique_ptr<Message> next_;   // the message the next frame is decoded into
  std::unique_ptr<Message> reply_;  // the reply of a call served on the loop
  std::vector<CallValues> values_;
  asio::cancellation_signal stop_;
  bool reading_ = false;  // the reader coroutine runs (or waits in a read)
  bool parked_ = false;   // it waits on `wake_` until reading may go on
  bool stopping_ = false;
  bool closed_ = false;
  bool budget_wait_ = false;  // parked until the budget gives bytes back
  int inflight_ = 0;
  std::size_t charged_ = 0;  // bytes the budget has granted this connection

  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer_;
  asio::steady_timer wake_;
  Clock::time_point timer_at_ = Clock::time_point::max();        // what the timer waits for
  Clock::time_point frame_deadline_ = Clock::time_point::max();  // max: no frame in progress
  Clock::duration frame_left_{};  // what the frame had left when reading paused
  bool frame_paused_ = false;
  Clock::time_point last_active_;

  // Replies queued for the next write, and those of the write in flight.
  Bytes pending_;
  std::vector<FrameTag> pending_tags_;
  Bytes out_;
  std::vector<FrameTag> out_tags_;
  asio::const_buffer out_buf_;
  bool writing_ = false;
  std::vector<std::function<void()>> flushed_;
};

}  // namespace tessel
