#pragma once

// The codec interface: encodes and decodes headers and bodies. Codecs are stateless and
// thread-safe.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <google/protobuf/message_lite.h>

#include "base/error.hpp"
#include "tessel/util/bytes.hpp"

namespace tessel {

class Message;

// A message type with its own encoder and decoder (the proto header, the name service's
// messages); the codec uses it in place of the Protocol Buffers runtime.
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual std::expected<Bytes, base::Error> Marshal() const = 0;
  // Appends the encoding to `out`; on error `out` is unchanged. By default it marshals and
  // copies; a type that can write in place overrides it.
  virtual base::Error MarshalAppend(Bytes& out) const;
  // Decodes into a message that has just been reset.
  virtual base::Error Unmarshal(std::span<const std::uint8_t> data) = 0;
  virtual void Reset() = 0;
};

// What a codec is asked to encode or decode: a pointer to the caller's object, seen as a
// `Marshaler`, a Protocol Buffers message, or neither (the codec then fails). Build it from any
// object pointer; a pointer to const can only be encoded.
class CodecValue {
 public:
  template <class T>
  CodecValue(T* value) : type_name_(typeid(T).name()) {  // NOLINT: implicit by design
    init(const_cast<std::remove_const_t<T>*>(value));
    read_only_ = std::is_const_v<T>;
  }

  Marshaler* marshaler() const { return marshaler_; }
  google::protobuf::MessageLite* proto() const { return proto_; }
  bool read_only() const { return read_only_; }
  // The static type's name, for error texts.
  const char* type_name() const { return type_name_; }

 private:
  template <class T>
  void init(T* value) {
    if (value == nullptr) {
      return;
    }
    if constexpr (std::is_base_of_v<Marshaler, T>) {
      marshaler_ = value;
    } else if constexpr (std::is_polymorphic_v<T>) {
      marshaler_ = dynamic_cast<Marshaler*>(value);
    }
    if constexpr (std::is_base_of_v<google::protobuf::MessageLite, T>) {
      proto_ = value;
    } else if constexpr (std::is_polymorphic_v<T>) {
      proto_ = dynamic_cast<google::protobuf::MessageLite*>(value);
    }
  }

  Marshaler* marshaler_ = nullptr;
  google::protobuf::MessageLite* proto_ = nullptr;
  bool read_only_ = false;
  const char* type_name_;
};

class Codec {
 public:
  virtual ~Codec() = default;
  // Resets the value, then decodes `data` into it. On error the value may be partly filled.
  virtual base::Error Decode(std::span<const std::uint8_t> data, CodecValue value) const = 0;
  virtual std::expected<Bytes, base::Error> Encode(CodecValue value) const = 0;
  // Appends the encoding to `out` (a frame being built); on error `out` is unchanged. By
  // default it encodes and copies.
  virtual base::Error EncodeAppend(CodecValue value, Bytes& out) const;
  // A new message whose header is this codec's header type, empty, with no body.
  virtual std::unique_ptr<Message> NewMessage() const = 0;
};

}  // namespace tessel
