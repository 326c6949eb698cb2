#pragma once

// The codec "proto": encodes and decodes headers and bodies as Protocol Buffers messages, with
// the message's own encoder and decoder when it has them (`tessel::Marshaler`) and the Protocol
// Buffers runtime otherwise. Stateless and thread-safe.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "base/error.hpp"
#include "tessel/codec.hpp"
#include "tessel/message.hpp"

namespace tessel::proto {

inline constexpr const char* CodecName = "proto";

class codec : public tessel::Codec {
 public:
  base::Error Decode(std::span<const std::uint8_t> data, CodecValue value) const override;
  std::expected<Bytes, base::Error> Encode(CodecValue value) const override;
  // Writes in place: a header (or other `Marshaler`) appends itself, a runtime message is
  // serialised straight into the grown buffer.
  base::Error EncodeAppend(CodecValue value, Bytes& out) const override;
  // A message with a new empty `proto::Header` and no body.
  std::unique_ptr<Message> NewMessage() const override;
  // A `proto::Header` is decoded and encoded by its own code straight away.
  base::Error DecodeHeader(std::span<const std::uint8_t> data,
                           tessel::Header& header) const override;
  base::Error EncodeHeaderAppend(const tessel::Header& header, Bytes& out) const override;
};

// Registers the header descriptor and the codec under "proto" with the process-wide registries
// (tessel/plugins.hpp). The first call registers; later calls return its result.
base::Error Register();

}  // namespace tessel::proto
