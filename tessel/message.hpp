#pragma once

// The RPC message: a header (what the message is, whom it addresses, which call it answers,
// how the call ended, its meta data) and body bytes; and the pools that hand messages out.
// A header, a message and a meta-data map are used by one thread at a time; the pools are
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/context.hpp"
#include "tessel/util/bytes.hpp"

namespace tessel {

// Header `Type` values.
inline constexpr std::uint32_t TypeHeartbeat = 9;  // answered at once with the same type
inline constexpr std::uint32_t TypeReply = 12;     // every reply to a call
// Header `Status` values.
inline constexpr std::uint32_t StatusOK = 0;
inline constexpr std::uint32_t StatusSystemLevelError = 1;  // the call was not dispatched
inline constexpr std::uint32_t StatusCallError = 2;         // the method or its reply failed

// Header values as the framework reads and writes them; the codec supplies the implementation.
class Header {
 public:
  virtual ~Header() = default;

  // Every field copied; the meta-data map and kept unrecognised bytes are shared.
  virtual std::unique_ptr<Header> Clone() const = 0;
  // What Clone gives, into this header: every field of `source` copied into its own storage,
  // the meta-data map (and kept unrecognised bytes, of a header of the same type) shared.
  virtual void CopyFrom(const Header& source);
  virtual const std::string& GetError() const = 0;
  virtual const std::string& GetMethod() const = 0;
  virtual const std::string& GetService() const = 0;
  // Empty when the key is absent or there is no map.
  virtual std::string GetMeta(std::string_view key) const = 0;
  // The map itself; nullptr when there is none.
  virtual MetaPtr GetMetaData() const = 0;
  virtual std::uint64_t GetSeq() const = 0;
  virtual std::uint32_t GetStatus() const = 0;
  virtual std::uint32_t GetType() const = 0;
  // An empty value counts as present; false when there is no map.
  virtual bool MetaIsExist(std::string_view key) const = 0;
  // Every field back to its default; the map reference and kept bytes are dropped.
  virtual void Reset() = 0;
  virtual void SetError(std::string text) = 0;
  virtual void SetMethod(std::string text) = 0;
  virtual void SetService(std::string text) = 0;
  // Creates the map when there is none.
  virtual void SetMeta(std::string key, std::string value) = 0;
  virtual void SetMetaData(MetaPtr metaData) = 0;
  virtual void SetSeq(std::uint64_t seq) = 0;
  virtual void SetStatus(std::uint32_t status) = 0;
  virtual void SetType(std::uint32_t type) = 0;
};

// Body bytes: either owned by the payload, or a view into a shared frame buffer (the frame
// protocol decodes a frame in one buffer and points the body into it, without a copy).
class Payload {
 public:
  Payload() = default;
  explicit Payload(Bytes bytes) : own_(std::move(bytes)) {}
  // A view of `size` bytes at `offset` of `frame`, which the payload keeps alive; the range
  // must lie inside the frame.
  Payload(std::shared_ptr<const Bytes> frame, std::size_t offset, std::size_t size);

  std::span<const std::uint8_t> View() const {
    return shared_ ? view_ : std::span<const std::uint8_t>(own_);
  }
  std::size_t size() const { return View().size(); }
  // The owned storage's capacity.
  std::size_t Capacity() const { return own_.capacity(); }
  bool empty() const { return View().empty(); }

  // Takes `bytes` as the body; a shared frame is let go.
  void Assign(Bytes bytes);
  // Copies `bytes` into owned storage.
  void Assign(std::span<const std::uint8_t> bytes);
  // Empties the body; owned storage is kept.
  void Clear();
  // The owned storage, to append a body to in place (a shared frame is let go first).
  Bytes& Owned();
  // Lets the owned storage go when it holds more than `keep` bytes.
  void Trim(std::size_t keep) {
    if (own_.capacity() > keep) {
      Bytes().swap(own_);
    }
  }

 private:
  Bytes own_;
  std::shared_ptr<const Bytes> shared_;
  std::span<const std::uint8_t> view_;
};

// A header (exactly one) and a body. Offers every header operation by forwarding.
class Message {
 public:
  explicit Message(std::unique_ptr<Header> header) : header_(std::move(header)) {}

  Header& GetHeader() { return *header_; }
  const Header& GetHeader() const { return *header_; }
  void SetHeader(std::unique_ptr<Header> header) { header_ = std::move(header); }

  Payload& Data() { return data_; }
  const Payload& Data() const { return data_; }

  // Resets the header and empties the body, keeping its storage.
  void Reset() {
    header_->Reset();
    data_.Clear();
  }

  std::unique_ptr<Header> Clone() const { return header_->Clone(); }
  // The header becomes what Clone of `source`'s header gives, reusing its storage.
  void CopyHeader(const Message& source) { header_->CopyFrom(*source.header_); }
  const std::string& GetError() const { return header_->GetError(); }
  const std::string& GetMethod() const { return header_->GetMethod(); }
  const std::string& GetService() const { return header_->GetService(); }
  std::string GetMeta(std::string_view key) const { return header_->GetMeta(key); }
  MetaPtr GetMetaData() const { return header_->GetMetaData(); }
  std::uint64_t GetSeq() const { return header_->GetSeq(); }
  std::uint32_t GetStatus() const { return header_->GetStatus(); }
  std::uint32_t GetType() const { return header_->GetType(); }
  bool MetaIsExist(std::string_view key) const { return header_->MetaIsExist(key); }
  void SetError(std::string text) { header_->SetError(std::move(text)); }
  void SetMethod(std::string text) { header_->SetMethod(std::move(text)); }
  void SetService(std::string text) { header_->SetService(std::move(text)); }
  void SetMeta(std::string key, std::string value) {
    header_->SetMeta(std::move(key), std::move(value));
  }
  void SetMetaData(MetaPtr metaData) { header_->SetMetaData(std::move(metaData)); }
  void SetSeq(std::uint64_t seq) { header_->SetSeq(seq); }
  void SetStatus(std::uint32_t status) { header_->SetStatus(status); }
  void SetType(std::uint32_t type) { header_->SetType(type); }

 private:
  std::unique_ptr<Header> header_;
  Payload data_;
};

// Hands out and takes back messages. Thread-safe.
class MessagePool {
 public:
  virtual ~MessagePool() = default;
  virtual std::unique_ptr<Message> Get() = 0;
  virtual void Put(std::unique_ptr<Message> message) = 0;
  // A message carrying a `Clone` of the source's header and an empty body.
  virtual std::unique_ptr<Message> Clone(const Message& source) = 0;
};

using MessageFactory = std::function<std::unique_ptr<Message>()>;

// Reuses messages: `Put` resets a message and keeps it (up to a bound) for a later `Get`.
class DefaultMessagePool : public MessagePool {
 public:
  static constexpr std::size_t kMaxSpares = 4096;

  explicit DefaultMessagePool(MessageFactory factory, std::size_t max_spares = kMaxSpares);

  std::unique_ptr<Message> Get() override;
  void Put(std::unique_ptr<Message> message) override;
  std::unique_ptr<Message> Clone(const Message& source) override;

 private:
  MessageFactory p_;
  const std::size_t max_spares_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Message>> spares_;
};

class Codec;

// Makes a new message with the codec every time; `Put` drops the message.
class fakedMessagePool : public MessagePool {
 public:
  // The codec is not owned; registered codecs live as long as the process.
  explicit fakedMessagePool(const Codec* codec) : c_(codec) {}

  std::unique_ptr<Message> Get() override;
  void Put(std::unique_ptr<Message> message) override;
  std::unique_ptr<Message> Clone(const Message& source) override;

 private:
  const Codec* c_;
};

}  // namespace tessel
