#pragma once

// The center protocol's frames: packing a body (zlib, byte substitution, rolling XOR mask),
// writing a message as one frame or as pieces, and the decoder that turns received bytes back
// into messages, gathering the pieces of a split message.
//
// Thread contract: the functions are pure apart from the message they are given; a `Decoder`
// belongs to one connection's reader.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "mox/message.hpp"

namespace mox {

// Appends the frame, or the pieces, of msg to buf. Packs the body; msg keeps the packed body and
// the header as sent.
void Encode(Message& msg, Bytes& buf);
// Like Encode, but always as pieces of at most `pieceSize` body bytes.
void EncodePieces(Message& msg, Bytes& buf, std::size_t pieceSize);

// Applies the transformations that the header's flags ask for and returns the packed body;
// updates the header (a null one stands for a scratch default header). A header already marked
// MsgHeaderFlagFilled leaves the body as it is. The mask is drawn from a generator seeded with
// the clock, or from `drawMask` when one is given.
Bytes PackBody(Bytes body, MsgHeader* header);
Bytes PackBody(Bytes body, MsgHeader* header, const std::function<std::uint8_t()>& drawMask);
// Undoes the transformations the header names, when it is marked MsgHeaderFlagFilled.
std::expected<Bytes, base::Error> unpackByHeader(MsgHeader& header, Bytes body);

void PutHeader(Bytes& buf, const MsgHeader& h);
void PutRoute(Bytes& buf, const MsgBaseRoute& r);
void PutSubpack(Bytes& buf, const MsgSubpackHeader& s);
MsgHeader ParseHeader(const std::uint8_t* p);
MsgBaseRoute ParseRoute(const std::uint8_t* p);
MsgSubpackHeader ParseSubpack(const std::uint8_t* p);

// Turns a byte stream into messages, one frame at a time, without reading ahead of the frame it
// looks at. Holds the pieces of at most one split message, never more than MaxMessageSize bytes
// of it, and allocates only for bytes that arrived.
class Decoder {
 public:
  struct Step {
    std::size_t consumed = 0;    // 0: the frame at the front is not complete yet
    std::optional<Message> msg;  // none with consumed > 0: a piece was gathered or dropped
  };

  // Looks at the frame at the front of `in`. An error means the stream can never become valid.
  std::expected<Step, base::Error> Decode(std::span<const std::uint8_t> in);

  // The error for a stream that ended (cause ErrEOF) or failed (cause the read error) with
  // `pending` bytes not yet decoded: it names the part of the frame that could not be read.
  base::Error EndError(std::span<const std::uint8_t> pending, const base::Error& cause) const;

  // True while the pieces of a split message are being gathered.
  bool Gathering() const { return gathering_; }
  // Bytes of storage that the gathered pieces hold.
  std::size_t Held() const { return buffer_.capacity(); }

 private:
  std::array<std::uint8_t, 16> guid_{};
  Bytes buffer_;
  std::uint32_t offset_ = 0;
  std::uint32_t length_ = 0;
  bool gathering_ = false;
};

}  // namespace mox
