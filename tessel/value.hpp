#pragma once

// A value of one of a method's parameter types behind one interface: what a call's argument is
// decoded into and its reply encoded from. The type is fixed where the method is described, so
// none of these operations asks at run time what the value is.

#include <cstdint>
#include <span>
#include <type_traits>

#include <google/protobuf/message_lite.h>

#include "base/error.hpp"
#include "tessel/codec.hpp"
#include "tessel/util/bytes.hpp"

namespace tessel {

class Value {
 public:
  virtual ~Value() = default;
  virtual CodecValue Codec() = 0;
  virtual void* Ptr() = 0;
  // Back to the zero value, keeping storage where the type can (a message's strings).
  virtual void Reset() = 0;
  // Resets the value and decodes `data` into it.
  virtual base::Error Decode(const tessel::Codec& codec, std::span<const std::uint8_t> data) = 0;
  // Appends the value's encoding to `out`; on error `out` is unchanged.
  virtual base::Error EncodeAppend(const tessel::Codec& codec, Bytes& out) const = 0;
};

template <class T>
class TypedValue : public Value {
 public:
  CodecValue Codec() override { return CodecValue(&v_); }
  void* Ptr() override { return &v_; }
  void Reset() override {
    if constexpr (std::is_base_of_v<google::protobuf::MessageLite, T>) {
      v_.Clear();
    } else if constexpr (std::is_base_of_v<Marshaler, T>) {
      v_.Reset();
    } else {
      v_ = T{};
    }
  }
  base::Error Decode(const tessel::Codec& codec, std::span<const std::uint8_t> data) override {
    return codec.Decode(data, CodecValue(&v_));
  }
  base::Error EncodeAppend(const tessel::Codec& codec, Bytes& out) const override {
    return codec.EncodeAppend(CodecValue(&v_), out);
  }

 private:
  T v_{};
};

}  // namespace tessel
