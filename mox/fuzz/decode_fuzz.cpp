// libFuzzer harness: the decoder, fed a byte stream in pieces of varying size across calls,
// never crashes, reads outside a buffer or holds more than one message's bytes, and once it
// reports an error the stream is dropped (as the socket does).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "mox/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte chooses how many bytes arrive per read.
  const std::size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  mox::Decoder d;
  std::vector<std::uint8_t> pending;
  std::size_t fed = 0;
  while (fed < size) {
    const std::size_t n = std::min(chunk, size - fed);
    pending.insert(pending.end(), data + fed, data + fed + n);
    fed += n;
    for (;;) {
      auto step = d.Decode(pending);
      if (!step) {
        return 0;
      }
      if (step->consumed == 0) {
        break;
      }
      if (step->consumed > pending.size()) {
        std::abort();
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(step->consumed));
      if (step->msg && step->msg->Body().size() > mox::MaxMessageSize) {
        std::abort();
      }
    }
    if (d.Held() > mox::MaxMessageSize || pending.size() > 65535 + chunk) {
      std::abort();
    }
  }
  (void)d.EndError(pending, base::ErrEOF);
  return 0;
}
