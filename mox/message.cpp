/*
 * Builds the two byte substitution tables at compile time and implements the out-of-line parts of
 * the message type and its log text. The unpack table is derived from the pack table, so a change
 * to the shuffle changes both. Messages made here start from one default header, which
 * SetMessageID also falls back on when the message has none.
 */
#include "mox/message.hpp"

#include <fmt/format.h>

namespace mox {

namespace {

// A fixed shuffle of 0..255 (Fisher-Yates driven by a 32-bit linear congruential generator).
constexpr std::array<std::uint8_t, 256> MakePack() {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  }
  std::uint32_t x = 0x6d6f7821u;
  for (int i = 255; i > 0; --i) {
    // The product wraps modulo 2^32, and the shuffle depends on that. Another seed, constant or
    // shift gives other tables, and a peer still using the old ones could not undo the
    // substitution.
    x = x * 1664525u + 1013904223u;
    const auto j = static_cast<std::size_t>((x >> 8) % static_cast<std::uint32_t>(i + 1));
    const std::uint8_t v = t[static_cast<std::size_t>(i)];
    t[static_cast<std::size_t>(i)] = t[j];
    t[j] = v;
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> MakeUnpack(const std::array<std::uint8_t, 256>& pack) {
  std::array<std::uint8_t, 256> t{};
  for (int x = 0; x < 256; ++x) {
    // If pack[5] is p, slot p gets ~5, which is 250 as a byte. As pack is a permutation, each slot
    // is written exactly once.
    t[pack[static_cast<std::size_t>(x)]] = static_cast<std::uint8_t>(~x);
  }
  return t;
}

constexpr auto kPack = MakePack();
constexpr auto kUnpack = MakeUnpack(kPack);

}  // namespace

const std::array<std::uint8_t, 256> PackMixTable = kPack;
const std::array<std::uint8_t, 256> UnpackMixTable = kUnpack;

std::string HeaderText(const MsgHeader& h) {
  return fmt::format("&{{{} {} {} {} {} {}}}", h.Len, h.MessageID, h.Mask, h.Flag, h.RouteCount,
                     h.Offset);
}

std::string GUIDText(const std::array<std::uint8_t, 16>& g) {
  return fmt::format("[{}]", fmt::join(g, " "));
}

void Message::SetMessageID(std::uint16_t id) {
  if (!header_) {
    header_ = NewDefaultMsgHeader();
  }
  header_->MessageID = id;
}

void Message::UnFilled() {
  if (header_) {
    header_->Flag = static_cast<std::uint8_t>(header_->Flag & ~MsgHeaderFlagFilled);
  }
}

MsgHeader NewDefaultMsgHeader(std::initializer_list<std::uint16_t> ids) {
  MsgHeader h;
  h.Len = MsgHeaderLength;
  h.MessageID = ids.size() > 0 ? *ids.begin() : 0;
  h.Flag = MsgHeaderFlagCompress;
  h.Offset = MsgHeaderLength;
  return h;
}

Message NewMessage(std::initializer_list<std::uint16_t> ids) {
  return Message(NewDefaultMsgHeader(ids));
}

}  // namespace mox
