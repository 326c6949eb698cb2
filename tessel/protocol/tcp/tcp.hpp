#pragma once

// The frame protocol "tcp": a 12-byte fixed part (magic AC DF, protocol type 0, a reserved byte,
// the total length and the header length, big-endian), the header bytes of the bound codec and
// the body bytes. Thread-safe once the codec is bound: one instance serves every connection.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "tessel/codec.hpp"
#include "tessel/message.hpp"
#include "tessel/protocol.hpp"

namespace tessel::tcp {

// "protocol type invalid": byte 2 of the prefix is not 0.
extern const base::Error ErrProtocolTypeInvalid;
// "message length invalid": a total length below 12 or above the bound, or a header length
// beyond the frame.
extern const base::Error ErrMessageLengthInvalid;

inline constexpr std::array<std::uint8_t, 2> magic = {0xAC, 0xDF};
inline constexpr std::size_t kFixedSize = 12;
// The largest frame a reader buffers unless told otherwise: a peer cannot make the process
// allocate more than this for one frame.
inline constexpr std::uint32_t kDefaultMaxMessageLength = 64u << 20;

bool checkMagic(std::span<const std::uint8_t> prefix);

class TcpProtocol : public Protocol {
 public:
  explicit TcpProtocol(std::uint32_t max_message_length = kDefaultMaxMessageLength)
      : max_(max_message_length) {}

  // Reads the prefix, the total length and the rest of the frame; the body is a view into the
  // one buffer that holds the rest. A frame longer than the bound is refused before anything
  // is allocated for it.
  base::Error DecodeMessage(Reader& reader, Message& message) override;
  // The same checks and texts from a buffer: the prefix is judged once its 4 bytes are there,
  // the length once its 4 bytes are, the header once the whole frame is.
  Decoded DecodeFrame(std::span<const std::uint8_t> in, Message& message,
                      std::size_t max_length) override;
  base::Error DecodeEnd(std::span<const std::uint8_t> rest, const base::Error& end) override;
  base::Error EncodeMessage(const Message& message, Bytes& buffer) override;
  base::Error EncodeMessageWith(const Message& message, const BodyWriter& body, Bytes& buffer,
                                base::Error& body_err) override;
  // Atomic: a client and a server in one process may bind the same codec.
  void SetCodec(const Codec* codec) override { codec_.store(codec, std::memory_order_release); }

  // The bound on a frame's total length; thread-safe.
  void SetMaxMessageLength(std::uint32_t n) { max_.store(n, std::memory_order_relaxed); }
  std::uint32_t MaxMessageLength() const { return max_.load(std::memory_order_relaxed); }

 private:
  base::Error decodeRPCMessage(Reader& reader, Message& message);

  std::atomic<const Codec*> codec_{nullptr};
  std::atomic<std::uint32_t> max_;
};

// Registers one instance under "tcp" in the process-wide registry. Safe to call more than
// once: later calls return the first call's result.
base::Error Register();

}  // namespace tessel::tcp
