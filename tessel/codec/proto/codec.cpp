#include "tessel/codec/proto/codec.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

#include <fmt/format.h>

#include "tessel/codec/proto/descriptor.hpp"
#include "tessel/codec/proto/header.hpp"
#include "tessel/plugins.hpp"

namespace tessel::proto {

namespace {

// The readable name of the value's type ("int", "tessel::proto::Header*").
std::string typeName(const CodecValue& value) {
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free as the deleter; if demangling
  // fails, the raw type name is used.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(value.type_name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(value.type_name());
}

base::Error notAMessage(const CodecValue& value) {
  return base::Error(
      fmt::format("proto: value of type {} is not a protocol buffers message", typeName(value)));
}

}  // namespace

base::Error codec::Decode(std::span<const std::uint8_t> data, CodecValue value) const {
  if (value.marshaler() == nullptr && value.proto() == nullptr) {
    return notAMessage(value);
  }
  // CodecValue casts const away, so this flag is what protects a const object; it has to be tested
  // before Reset or Clear changes the value.
  if (value.read_only()) {
    return base::Error(
        fmt::format("proto: cannot decode into a read-only value of type {}", typeName(value)));
  }
  if (Marshaler* m = value.marshaler()) {
    m->Reset();
    return m->Unmarshal(data);
  }
  google::protobuf::MessageLite* message = value.proto();
  message->Clear();
  // ParseFromArray takes an int length, so the size is compared before the cast. The message is
  // already cleared here, so a failure loses its old contents.
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !message->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return base::Error(
        fmt::format("proto: cannot parse invalid wire-format data for {}", message->GetTypeName()));
  }
  return {};
}

std::expected<Bytes, base::Error> codec::Encode(CodecValue value) const {
  if (const Marshaler* m = value.marshaler()) {
    return m->Marshal();
  }
  const google::protobuf::MessageLite* message = value.proto();
  if (message == nullptr) {
    return std::unexpected(notAMessage(value));
  }
  // The runtime computes the exact size first, so the buffer is allocated once at that size.
  const std::size_t size = message->ByteSizeLong();
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(base::Error(fmt::format(
        "proto: message {} is too large to encode: {} bytes", message->GetTypeName(), size)));
  }
  Bytes out(size);
  if (!message->SerializeToArray(out.data(), static_cast<int>(size))) {
    return std::unexpected(
        base::Error(fmt::format("proto: failed to encode {}", message->GetTypeName())));
  }
  return out;
}

base::Error codec::EncodeAppend(CodecValue value, Bytes& out) const {
  if (const Marshaler* m = value.marshaler()) {
    return m->MarshalAppend(out);
  }
  const google::protobuf::MessageLite* message = value.proto();
  if (message == nullptr) {
    return notAMessage(value);
  }
  const std::size_t size = message->ByteSizeLong();
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return base::Error(fmt::format("proto: message {} is too large to encode: {} bytes",
                                   message->GetTypeName(), size));
  }
  // An offset is kept, not a pointer, because resize may move the buffer. With 2 bytes in `out`
  // and a 9-byte message, it grows to 11 and writing starts at index 2; a failure cuts it back to
  // 2.
  const std::size_t start = out.size();
  out.resize(start + size);
  if (!message->SerializeToArray(out.data() + start, static_cast<int>(size))) {
    out.resize(start);
    return base::Error(fmt::format("proto: failed to encode {}", message->GetTypeName()));
  }
  return {};
}

std::unique_ptr<Message> codec::NewMessage() const {
  return std::make_unique<Message>(std::make_unique<Header>());
}

base::Error codec::DecodeHeader(std::span<const std::uint8_t> data, tessel::Header& header) const {
  if (typeid(header) != typeid(Header)) {
    return tessel::Codec::DecodeHeader(data, header);
  }
  auto& h = static_cast<Header&>(header);
  h.Reset();
  return h.Unmarshal(data);
}

base::Error codec::EncodeHeaderAppend(const tessel::Header& header, Bytes& out) const {
  if (typeid(header) != typeid(Header)) {
    return tessel::Codec::EncodeHeaderAppend(header, out);
  }
  return static_cast<const Header&>(header).MarshalAppend(out);
}

base::Error Register() {
  static std::once_flag once;
  static base::Error result;
  // Concurrent callers wait here until the first has finished, so they read a complete `result`. A
  // descriptor failure is kept as the answer for later calls, and the codec is then not registered
  // here.
  std::call_once(once, [] {
    if (base::Error err = RegisterHeaderDescriptor()) {
      result = err;
      return;
    }
    result = RegisterCodec(CodecName, std::make_unique<codec>());
  });
  return result;
}

}  // namespace tessel::proto
