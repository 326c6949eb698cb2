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

class Header;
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
// object pointer; a pointer to const can only be encoded. The pointer's static type decides
// when it is one of the two: only a pointer to a type that is neither (a base class) is asked
// at run time what its object is.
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
    constexpr bool is_marshaler = std::is_base_of_v<Marshaler, T>;
    constexpr bool is_proto = std::is_base_of_v<google::protobuf::MessageLite, T>;
    if constexpr (is_marshaler) {
      marshaler_ = value;
    }
    if constexpr (is_proto) {
      proto_ = value;
    }
    if constexpr (!is_marshaler && !is_proto && std::is_polymorphic_v<T>) {
      marshaler_ = dynamic_cast<Marshaler*>(value);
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
  // What the frame protocol does with every header: resets `header` and decodes `data` into
  // it, and appends its encoding to `out` (on error `out` is unchanged). A codec that knows
  // its own header type serves it without asking what it is; by default these are Decode and
  // EncodeAppend of the header.
  virtual base::Error DecodeHeader(std::span<const std::uint8_t> data, Header& header) const;
  virtual base::Error EncodeHeaderAppend(const Header& header, Bytes& out) const;
};

}  // namespace tessel
