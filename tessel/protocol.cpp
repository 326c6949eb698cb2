#include "tessel/protocol.hpp"

namespace tessel {

base::Error ReadFull(Reader& reader, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = reader.Read(buffer.subspan(done));
    if (!n) {
      if (done > 0 && n.error().IsKind(base::ErrorKind::kEof)) {
        return base::ErrUnexpectedEOF;
      }
      return n.error();
    }
    if (*n == 0) {
      // A reader that returns nothing without an error would make this loop spin.
      return base::Error("tessel: reader returned no bytes and no error");
    }
    done += *n;
  }
  return {};
}

}  // namespace tessel
