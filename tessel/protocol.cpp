/*
 * Loops over short reads until a buffer is full, and frames a separately written body by attaching
 * it to a copy of the message for EncodeMessage.
 */
#include "tessel/protocol.hpp"

#include "tessel/message.hpp"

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

base::Error Protocol::EncodeMessageWith(const Message& message, const BodyWriter& body,
                                        Bytes& buffer, base::Error& body_err) {
  Bytes bytes;
  body_err = body.AppendBody(bytes);
  if (body_err) {
    // Returns success with buffer untouched, so callers must check body_err as well as the result.
    return {};
  }
  // The message is const, so the body goes into a second one built from its clone.
  Message framed(message.Clone());
  framed.Data().Assign(std::move(bytes));
  return EncodeMessage(framed, buffer);
}

}  // namespace tessel
