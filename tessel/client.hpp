#pragma once

// An RPC client on one connection: calls carry sequence numbers and replies, which may come in
// any order, are matched back by them. The connection lives on one event loop: a reader
// coroutine, an outbox written with one gathered write per flush, one timer for the calls'
// time-outs and one for the optional heartbeats, which notice a server that stopped answering.
// `Close` fails every call still waiting.
//
// Thread contract: thread-safe. `Dial`, `Call`, `Heartbeat` and `PendingCall::Wait` block and
// are for threads outside the event loops (`Dial`, `Call` and `Heartbeat` called on a loop fail
// at once with base::ErrOnLoop); `Go`, `Send` and `Close` never block.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "tessel/codec.hpp"
#include "tessel/context.hpp"
#include "tessel/message.hpp"
#include "tessel/protocol.hpp"
#include "tessel/status.hpp"

namespace tessel {

// "tessel: call timeout": no reply within the call's time-out (kind kTimeout).
extern const base::Error ErrCallTimeout;
// "tessel: heartbeat timeout": the server answered nothing for three heartbeat intervals.
extern const base::Error ErrHeartbeatTimeout;

struct ClientConfig {
  std::string service;                           // the Service of calls made without one
  std::chrono::milliseconds timeout{5000};       // per call; zero waits for ever
  std::chrono::milliseconds dial_timeout{5000};  // connecting; zero waits for ever
  std::chrono::milliseconds heartbeat{0};        // interval; zero sends none
  // Plug-in names; empty takes the first registered of each kind.
  std::string protocol;
  std::string codec;
  std::string transporter;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // One call in flight. Thread-safe.
  class PendingCall {
   public:
    // Waits until the call is done: its reply, its time-out or the end of the connection. The
    // call's error: the reply's Error text for Status 1 (a system-level error) or 2,
    // ErrCallTimeout, or why the connection ended.
    base::Error Wait();
    bool Done() const;
    std::uint64_t Seq() const { return seq_; }
    // The reply; nullptr until it has come. Its body is the encoded reply message.
    const Message* Reply() const;
    // Decodes the reply body into `value` after a successful Wait.
    base::Error Decode(CodecValue value) const;
    // Runs `fn` once the call is done: at once when it already is, else on the connection's
    // loop (where `fn` must not block).
    void Then(std::function<void(PendingCall&)> fn);
    // The call's error once done.
    base::Error Error() const;

   private:
    friend class Client;
    void Complete(std::unique_ptr<Message> reply, base::Error err);

    std::uint64_t seq_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::unique_ptr<Message> reply_;
    base::Error err_;
    const Codec* codec_ = nullptr;
    std::function<void(PendingCall&)> then_;
  };
  using CallPtr = std::shared_ptr<PendingCall>;

  // Connects to `address` ("127.0.0.1:4000") on the next loop of the installed runtime and
  // starts reading replies. Not from an event loop.
  static std::expected<std::shared_ptr<Client>, base::Error> Dial(const std::string& address,
                                                                  ClientConfig config = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a call of `method` with `arg` encoded as its body and returns at once. `meta`
  // travels in the header. With "tessel_ignore_reply" in `meta` the server sends nothing back
  // and the call is done once written.
  CallPtr Go(const std::string& method, CodecValue arg, const MetaMap& meta = {},
             const std::string& service = "");
  // Go, Wait, then decodes the reply body into `reply`.
  base::Error Call(const std::string& method, CodecValue arg, CodecValue reply,
                   const MetaMap& meta = {}, const std::string& service = "");
  // Sends a prepared message as it is, with a fresh sequence number unless `keep_seq`.
  CallPtr Send(std::unique_ptr<Message> message, bool keep_seq = false);
  // A heartbeat; waits for its echo.
  base::Error Heartbeat();

  // Fails every waiting call with ErrConnIsClosed; a second close returns ErrConnIsClosed.
  base::Error Close();
  bool IsClosed() const;
  // Calls waiting for their replies.
  std::size_t Pending() const;

  // A new empty message of the client's codec.
  std::unique_ptr<Message> NewMessage() const { return codec_->NewMessage(); }
  const std::string& Address() const { return address_; }

 private:
  class Link;

  Client() = default;

  ClientConfig config_;
  std::string address_;
  Protocol* protocol_ = nullptr;
  const Codec* codec_ = nullptr;
  std::atomic<std::uint64_t> seq_{0};
  std::shared_ptr<Link> link_;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace tessel
