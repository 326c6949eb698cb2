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

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Reads exactly one frame into `message`: its header decoded by the bound codec, its body
  // stored in the message's data.
  virtual base::Error DecodeMessage(Reader& reader, Message& message) = 0;
  // Appends one whole frame of `message` to `buffer`; writes nothing anywhere else.
  virtual base::Error EncodeMessage(const Message& message, Bytes& buffer) = 0;
  // Not owned; registered codecs live as long as the process.
  virtual void SetCodec(const Codec* codec) = 0;
};

}  // namespace tessel
