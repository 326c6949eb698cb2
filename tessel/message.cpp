/*
 * Implements body storage, header copying and two message pools. A Payload reads from its frame
 * while `shared_` is set and from `own_` otherwise, so a change of body must drop the frame. One
 * pool resets and reuses messages, the other makes a new one per request; both clone by giving a
 * message a copy of the source's header, without its body.
 */
#include "tessel/message.hpp"

#include "tessel/codec.hpp"

namespace tessel {

Payload::Payload(std::shared_ptr<const Bytes> frame, std::size_t offset, std::size_t size)
    : shared_(std::move(frame)) {
  view_ = std::span<const std::uint8_t>(*shared_).subspan(offset, size);
}

void Payload::Assign(Bytes bytes) {
  own_ = std::move(bytes);
  shared_.reset();
  view_ = {};
}

void Payload::Assign(std::span<const std::uint8_t> bytes) {
  // Copied before the frame is released, since `bytes` may be a view into it.
  own_.assign(bytes.begin(), bytes.end());
  shared_.reset();
  view_ = {};
}

Bytes& Payload::Owned() {
  if (shared_) {
    shared_.reset();
    view_ = {};
  }
  return own_;
}

void Payload::Clear() {
  own_.clear();
  shared_.reset();
  view_ = {};
}

void Header::CopyFrom(const Header& source) {
  SetService(source.GetService());
  SetMethod(source.GetMethod());
  SetError(source.GetError());
  SetMetaData(source.GetMetaData());
  SetSeq(source.GetSeq());
  SetType(source.GetType());
  SetStatus(source.GetStatus());
}

DefaultMessagePool::DefaultMessagePool(MessageFactory factory, std::size_t max_spares)
    : p_(std::move(factory)), max_spares_(max_spares) {}

std::unique_ptr<Message> DefaultMessagePool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!spares_.empty()) {
      std::unique_ptr<Message> message = std::move(spares_.back());
      spares_.pop_back();
      return message;
    }
  }
  // The factory runs outside the lock, so making a message does not hold up other threads.
  return p_();
}

void DefaultMessagePool::Put(std::unique_ptr<Message> message) {
  if (!message) {
    return;
  }
  // Reset before it is kept, so a spare holds on to no frame and Clone starts from an empty body.
  message->Reset();
  std::lock_guard lock(mu_);
  if (spares_.size() < max_spares_) {
    spares_.push_back(std::move(message));
  }
}

std::unique_ptr<Message> DefaultMessagePool::Clone(const Message& source) {
  std::unique_ptr<Message> message = Get();
  message->SetHeader(source.Clone());
  return message;
}

std::unique_ptr<Message> fakedMessagePool::Get() { return c_->NewMessage(); }

void fakedMessagePool::Put(std::unique_ptr<Message>) {}

std::unique_ptr<Message> fakedMessagePool::Clone(const Message& source) {
  std::unique_ptr<Message> message = c_->NewMessage();
  message->SetHeader(source.Clone());
  return message;
}

}  // namespace tessel
