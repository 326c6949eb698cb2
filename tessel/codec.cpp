#include "tessel/codec.hpp"

#include "tessel/message.hpp"

namespace tessel {

base::Error Marshaler::MarshalAppend(Bytes& out) const {
  auto bytes = Marshal();
  if (!bytes) {
    return bytes.error();
  }
  out.insert(out.end(), bytes->begin(), bytes->end());
  return {};
}

base::Error Codec::EncodeAppend(CodecValue value, Bytes& out) const {
  auto bytes = Encode(value);
  if (!bytes) {
    return bytes.error();
  }
  out.insert(out.end(), bytes->begin(), bytes->end());
  return {};
}

base::Error Codec::DecodeHeader(std::span<const std::uint8_t> data, Header& header) const {
  return Decode(data, &header);
}

base::Error Codec::EncodeHeaderAppend(const Header& header, Bytes& out) const {
  return EncodeAppend(&header, out);
}

}  // namespace tessel
