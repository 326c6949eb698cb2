#pragma once

// The listening half of the framework: `TransportServer` registers its endpoint, listens,
// accepts in a loop with a bounded back-off on temporary errors, hands every connection to its
// connection handler, and closes in a fixed order (stop accepting, cancel the connections'
// context, wait for requests in progress, close the listener, deregister).
//
// Also here: the lifecycle `Status`, the non-blocking side of a connection (`AsyncTransporter`)
// that reader coroutines use, and `FrameReader`, which feeds a protocol from bytes read ahead.
//
// Thread contract: `Serve` blocks its caller in the accept loop (never an I/O thread); `Close`
// may be called from any thread but an I/O thread, concurrently with `Serve` and with itself.
// `AddFilter` is for the set-up before `Serve`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include "base/asio.hpp"
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/wait_group.hpp"
#include "tessel/context.hpp"
#include "tessel/filter.hpp"
#include "tessel/options.hpp"
#include "tessel/protocol.hpp"
#include "tessel/registry.hpp"
#include "tessel/transport.hpp"

namespace tessel {

// Lifecycle of a transport server or a client connection: active, closing, closed.
class Status {
 public:
  virtual ~Status() = default;
  virtual bool IsActive() const = 0;
  virtual bool IsClosed() const = 0;
  // True once closing began, so also once closed.
  virtual bool IsClosing() const = 0;
  virtual void ToClosed() = 0;
  virtual void ToClosing() = 0;
};

// 0 active, 1 closing, 2 closed, read and written atomically.
class status : public Status {
 public:
  bool IsActive() const override { return v_.load() == 0; }
  bool IsClosed() const override { return v_.load() == 2; }
  bool IsClosing() const override { return v_.load() >= 1; }
  void ToClosed() override { v_.store(2); }
  void ToClosing() override { v_.store(1); }
  // Active to closing in one atomic step; false when closing had already begun.
  bool TryToClosing() {
    std::int32_t active = 0;
    return v_.compare_exchange_strong(active, 1);
  }

 private:
  std::atomic<std::int32_t> v_{0};
};

std::unique_ptr<status> NewStatus();

// The side of a connection that never blocks a thread; a connection that offers it is read by
// a coroutine on its own strand instead of a thread of its own.
class AsyncTransporter {
 public:
  virtual ~AsyncTransporter() = default;
  // The connection's strand: AsyncRead is awaited there, one read at a time.
  virtual asio::any_io_executor Executor() = 0;
  // At least one byte, or the error `Read` would give.
  virtual asio::awaitable<std::expected<std::size_t, base::Error>> AsyncRead(
      std::span<std::uint8_t> buffer) = 0;
  // The outcome of a write and the buffer, handed back for reuse.
  using WriteDone = std::function<void(base::Error err, Bytes buffer)>;
  // Queues the whole buffer behind every earlier write and returns at once; `done` runs on an
  // I/O thread with the outcome. Thread-safe.
  virtual void AsyncWrite(Bytes buffer, WriteDone done) = 0;
};

// Bytes read ahead of a protocol. `Decode` runs the protocol's `DecodeMessage` over the buffered
// bytes; when they run out before the frame is whole it stops with `ErrNeedMore`, the caller
// reads until `Buffered() >= Needed()` (or the stream ends) and decodes again from the frame's
// first byte. After `SetEnd` the buffered bytes are followed by the stream's error, so a decode
// fails exactly as it would reading the stream directly. One reader at a time.
class FrameReader {
 public:
  static const base::Error ErrNeedMore;

  base::Error Decode(Protocol& protocol, Message& message);
  // Free space to read into, at least `min` bytes.
  std::span<std::uint8_t> Space(std::size_t min = 16 * 1024);
  void Commit(std::size_t n) { end_ += n; }
  // The stream ended, or failed, after the buffered bytes.
  void SetEnd(base::Error err) { end_err_ = std::move(err); }
  bool Ended() const { return static_cast<bool>(end_err_); }
  std::size_t Buffered() const { return end_ - start_; }
  // What the last decode wanted buffered, counted from the frame's first byte.
  std::size_t Needed() const { return need_; }
  // Decodes the next frame into `message`, reading from `conn` as often as it takes; the
  // protocol's error when the frame cannot be read. Runs on the connection's strand.
  asio::awaitable<base::Error> ReadFrame(Protocol& protocol, Message& message,
                                         AsyncTransporter& conn);

 private:
  class Replay;

  Bytes buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t need_ = 0;
  base::Error end_err_;
};

class TransportServer {
 public:
  TransportServer(const TransportServer&) = delete;
  TransportServer& operator=(const TransportServer&) = delete;
  ~TransportServer();

  // Blocks until serving ends. The address is advertised as PrepareAddress gives it and
  // listened on as given.
  base::Error Serve(const std::string& network, const std::string& address);
  // Runs the close chain; a second close does nothing.
  base::Error Close();
  // Filters added after Serve has started take part only in Close.
  void AddFilter(ServerFilterPtr filter);

  const ServiceInfo& GetInfo() const { return info_; }
  const Options& GetOptions() const { return *option_; }
  ServerTransporter* GetServerTransporter() const { return tr_.get(); }
  const std::vector<ServerFilterPtr>& Filters() const { return filters_; }
  const Status& GetStatus() const { return status_; }

  // The pause after a temporary accept error; tests replace it. Set before Serve.
  void SetSleep(std::function<void(std::chrono::nanoseconds)> sleep) { sleep_ = std::move(sleep); }

 private:
  friend std::expected<std::unique_ptr<TransportServer>, base::Error> NewTransportServerWithOptions(
      std::string name, ServeTransportFunc handler, Options option);

  TransportServer() = default;

  base::Error serve(const std::string& network, const std::string& address);
  base::Error close();

  ServiceInfo info_;
  std::shared_ptr<const Options> option_;
  std::unique_ptr<ServerTransporter> tr_;
  ServeTransportFunc handler_;
  Context ctx_;
  CancelFunc ctxCancel_;
  std::vector<ServerFilterPtr> filters_;
  status status_;
  std::shared_ptr<base::WaitGroup> wg_ = std::make_shared<base::WaitGroup>();
  std::function<void(std::chrono::nanoseconds)> sleep_;
};

using TransportServerPtr = std::unique_ptr<TransportServer>;

// Fails with "transporter undefined" when the options' transporter has no creator.
std::expected<TransportServerPtr, base::Error> NewTransportServerWithOptions(
    std::string name, ServeTransportFunc handler, Options option);
std::expected<TransportServerPtr, base::Error> NewTransportServer(
    std::string name, ServeTransportFunc handler, const std::vector<OptionPtr>& options = {});

// A duration in its shortest unit form: 5ms, 640ms, 1s, 1.5s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tessel
