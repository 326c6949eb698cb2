// libFuzzer harness: the Data decoder never crashes or reads out of bounds, and a message it
// accepts encodes (Size bytes exactly) to bytes that decode to the same message and encode to
// the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "namepb/moxname.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namepb::Data d;
  if (d.Unmarshal(std::span<const std::uint8_t>(data, size))) {
    return 0;
  }
  auto bytes = d.Marshal();
  if (!bytes || bytes->size() != d.Size() || bytes->size() > size) {
    std::abort();
  }
  namepb::Data again;
  if (again.Unmarshal(*bytes) || !(again == d) || again.Marshal() != bytes) {
    std::abort();
  }
  return 0;
}
