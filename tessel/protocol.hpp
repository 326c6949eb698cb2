#pragma once

// The framing protocol interface, and the byte-stream reader it reads frames from. One protocol
// instance serves every connection: `DecodeMessage` and `EncodeMessage` are called from many
// threads at once and only read the bound codec; `SetCodec` is called before serving.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/error.hpp"
#include "tessel/util/bytes.hpp"

namespace tessel {

class Codec;
class Message;

// A byte stream. `Read` blocks until at least one byte has arrived and returns how many were
// stored, or fails; the end of the stream is an error of kind kEof (`base::ErrEOF`).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::expected<std::size_t, base::Error> Read(std::span<std::uint8_t> buffer) = 0;
};

// Reads until `buffer` is full. The end of the stream before the first byte comes back as the
// reader's own error, unchanged; after some bytes as `base::ErrUnexpectedEOF`; any other read
// error unchanged.
base::Error ReadFull(Reader& reader, std::span<std::uint8_t> buffer);

// What decoding the front of a buffer gave: a whole frame (`consumed` > 0 bytes of the buffer
// are its), not yet one (`need` > 0 more bytes at least are wanted), or a frame that can never
// become valid (`err`, the same text reading the stream would give).
struct Decoded {
  std::size_t consumed = 0;
  std::size_t need = 0;
  base::Error err;
};

// Writes a message's body straight into the frame being built.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Appends the body to `out`; on error `out` is unchanged.
  virtual base::Error AppendBody(Bytes& out) const = 0;
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Reads exactly one frame into `message`: its header decoded by the bound codec, its body
  // stored in the message's data.
  virtual base::Error DecodeMessage(Reader& reader, Message& message) = 0;
  // Decodes the frame at the front of `in` into `message` without reading anything: the body
  // is copied out of `in`, and nothing is allocated for bytes that have not arrived. A frame
  // longer than `max_length` is refused as soon as its length is known, as one longer than the
  // protocol's own bound is.
  virtual Decoded DecodeFrame(std::span<const std::uint8_t> in, Message& message,
                              std::size_t max_length) = 0;
  // The error a stream gives that fails with `end` after `rest`, the bytes of a frame not yet
  // whole (empty between frames): what DecodeMessage would return reading that stream.
  virtual base::Error DecodeEnd(std::span<const std::uint8_t> rest, const base::Error& end) = 0;
  // Appends one whole frame of `message` to `buffer`; writes nothing anywhere else.
  virtual base::Error EncodeMessage(const Message& message, Bytes& buffer) = 0;
  // The same frame with the body that `body` writes in place of the message's data. When the
  // body fails nothing is appended and `body_err` holds its error; a header that cannot be
  // framed fails as in EncodeMessage. By default the body is written apart and copied.
  virtual base::Error EncodeMessageWith(const Message& message, const BodyWriter& body,
                                        Bytes& buffer, base::Error& body_err);
  // Not owned; registered codecs live as long as the process.
  virtual void SetCodec(const Codec* codec) = 0;
};

}  // namespace tessel
