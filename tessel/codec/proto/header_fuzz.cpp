// libFuzzer harness: the header decoder never crashes or reads out of bounds, and a header it
// accepts encodes to bytes that decode to the same header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tessel/codec/proto/header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessel::proto::Header header;
  if (header.Unmarshal(std::span<const std::uint8_t>(data, size))) {
    return 0;
  }
  auto bytes = header.Marshal();
  tessel::proto::Header again;
  if (again.Unmarshal(*bytes) || again.Marshal() != bytes) {
    std::abort();
  }
  return 0;
}
