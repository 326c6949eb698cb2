// libFuzzer harness: undoing the body transformations (rolling mask, UnpackMixTable
// substitution, bounded inflate) never crashes or reads outside the body, and packing then
// unpacking any body with masking and substitution gives it back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mox/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::uint8_t flags = data[0];
  const std::uint8_t mask = data[1];
  const std::vector<std::uint8_t> body(data + 2, data + size);

  mox::MsgHeader h{static_cast<std::uint16_t>(8 + body.size()),
                   1,
                   mask,
                   static_cast<std::uint8_t>(flags | mox::MsgHeaderFlagFilled),
                   0,
                   8};
  (void)mox::unpackByHeader(h, body);

  mox::MsgHeader p = mox::NewDefaultMsgHeader({1});
  p.Flag = static_cast<std::uint8_t>(flags & (mox::MsgHeaderFlagMask | mox::MsgHeaderFlagEncode));
  std::vector<std::uint8_t> packed = mox::PackBody(body, &p);
  auto back = mox::unpackByHeader(p, packed);
  if (!back || *back != body) {
    std::abort();
  }
  return 0;
}
