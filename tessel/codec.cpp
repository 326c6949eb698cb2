/*
 * Append forms built on Marshal and Encode: the bytes are made in a separate buffer first, so an
 * encoding error leaves `out` unchanged.
 */
#include "tessel/codec.hpp"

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

}  // namespace tessel
