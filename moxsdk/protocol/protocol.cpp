/*
 * Each read checks the bytes left before touching `buf` and moves `offset` only on success, so a
 * failed read can be told by an unmoved `offset`.
 */
#include "moxsdk/protocol/protocol.hpp"

namespace moxsdk::protocol {

std::uint16_t Reader::ReadUint16() {
  // The unsigned difference cannot wrap while `offset` is moved only by these methods, which keep
  // it at or below `length`.
  if (length - offset < 2) {
    LastErr = base::ErrEOF;
    return 0;
  }
  const auto v = static_cast<std::uint16_t>(buf[offset] | (buf[offset + 1] << 8));
  offset += 2;
  return v;
}

std::uint32_t Reader::ReadUint32() {
  if (length - offset < 4) {
    LastErr = base::ErrEOF;
    return 0;
  }
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v |= static_cast<std::uint32_t>(buf[offset + i]) << (8 * i);
  }
  offset += 4;
  return v;
}

std::vector<std::uint16_t> Reader::ReadUint16Slice() {
  std::vector<std::uint16_t> out;
  for (;;) {
    const std::size_t before = offset;
    const std::uint16_t u = ReadUint16();
    if (u == 0 || offset == before) {
      return out;
    }
    out.push_back(u);
  }
}

}  // namespace moxsdk::protocol
