#pragma once

// The center protocol's in-memory message: the 8-byte header, the optional 24-byte route block
// and the body, with the wire constants, the frame records and the byte substitution tables.
// Every multi-byte field is little-endian on the wire and records are packed. A message belongs
// to one task at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "mox/bytepool.hpp"

namespace mox {

inline constexpr std::size_t MsgHeaderLength = 8;
inline constexpr std::size_t MsgRouteHeaderLength = 24;
inline constexpr std::size_t MsgSubpackLength = 28;
// Largest message sent as one frame, counted as Offset plus the body before packing.
inline constexpr std::size_t MaxPacketSize = 8192;
// Body bytes per piece of a split message.
inline constexpr std::size_t SubPacketSize = 6000;
// Largest body, packed or plain, that a received message may have. Larger declared sizes are
// refused before anything is allocated for them.
inline constexpr std::size_t MaxMessageSize = 1 << 20;

inline constexpr std::uint8_t MsgHeaderFlagNone = 0x00;
inline constexpr std::uint8_t MsgHeaderFlagPacket = 0x01;
inline constexpr std::uint8_t MsgHeaderFlagMask = 0x02;
inline constexpr std::uint8_t MsgHeaderFlagEncode = 0x04;
inline constexpr std::uint8_t MsgHeaderFlagCompress = 0x08;
inline constexpr std::uint8_t MsgHeaderFlagRoute = 0x10;
inline constexpr std::uint8_t MsgHeaderFlagDelaySend = 0x20;
inline constexpr std::uint8_t MsgHeaderFlagFilled = 0x40;
inline constexpr std::uint8_t MsgHeaderFlagOffset = 0x80;

struct MsgHeader {
  std::uint16_t Len = 0;
  std::uint16_t MessageID = 0;
  std::uint8_t Mask = 0;
  std::uint8_t Flag = 0;
  std::uint8_t RouteCount = 0;
  std::uint8_t Offset = 0;

  friend bool operator==(const MsgHeader&, const MsgHeader&) = default;
};

struct MsgBaseRoute {
  std::array<std::uint8_t, 16> GUID{};
  std::uint16_t FromServer = 0;
  std::uint16_t ToServer = 0;
  std::uint16_t ServerType = 0;
  std::uint16_t Reserved = 0;

  void Swap() { std::swap(FromServer, ToServer); }
  friend bool operator==(const MsgBaseRoute&, const MsgBaseRoute&) = default;
};

struct MsgSubpackHeader {
  std::array<std::uint8_t, 16> GUID{};
  std::uint32_t MessageSize = 0;
  std::uint32_t RealSize = 0;
  std::uint32_t Index = 0;
};

// The record form of a header in log lines: "&{Len MessageID Mask Flag RouteCount Offset}".
std::string HeaderText(const MsgHeader& h);
// A GUID as its byte values in decimal: "[1 2 ... 16]".
std::string GUIDText(const std::array<std::uint8_t, 16>& g);

class Message {
 public:
  Message() = default;
  explicit Message(MsgHeader header) : header_(header) {}

  // Null when the message has no header yet (Encode gives it the default one).
  MsgHeader* GetHeader() { return header_ ? &*header_ : nullptr; }
  const MsgHeader* GetHeader() const { return header_ ? &*header_ : nullptr; }
  void SetHeader(const MsgHeader& h) { header_ = h; }
  std::uint16_t GetMessageID() const { return header_ ? header_->MessageID : 0; }
  void SetMessageID(std::uint16_t id);
  // Clears MsgHeaderFlagFilled, so that the body is packed again when sent again.
  void UnFilled();

  const MsgBaseRoute* GetRoute() const { return route_ ? &*route_ : nullptr; }
  void SetRoute(std::optional<MsgBaseRoute> r) { route_ = r; }

  // Null for an empty body.
  const Bytes* GetBody() const { return body_.empty() ? nullptr : &body_; }
  Bytes& Body() { return body_; }
  void SetBody(Bytes body) { body_ = std::move(body); }

 private:
  std::optional<MsgHeader> header_;
  std::optional<MsgBaseRoute> route_;
  Bytes body_;
};

// Len 8, the first id given (0 without one), Mask 0, Flag MsgHeaderFlagCompress, Offset 8.
MsgHeader NewDefaultMsgHeader(std::initializer_list<std::uint16_t> ids = {});
// A message with the default header, no route and an empty body.
Message NewMessage(std::initializer_list<std::uint16_t> ids = {});

// Byte substitution: each is a permutation of 0..255, and UnpackMixTable[PackMixTable[x]] is the
// complement of x.
extern const std::array<std::uint8_t, 256> PackMixTable;
extern const std::array<std::uint8_t, 256> UnpackMixTable;

}  // namespace mox
