/*
 * Turns messages into little-endian wire frames and received bytes back into messages. Encoding
 * packs the body first, then writes it as one frame or cuts the packed bytes into pieces, each
 * with its own header and a trailing subpack record. Decoding checks a frame's sizes before
 * touching its body, joins pieces in the decoder's buffer and unpacks only once the body is whole.
 * The packing steps and the Put and Parse pairs mirror each other, so a change to one side needs
 * the same change on the other.
 */
#include "mox/codec.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <random>

#include "mox/uuid.hpp"
#include "mox/zlib.hpp"

namespace mox {

namespace {

void Put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}
std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened before its shift, because a promoted int shifted left by 24 could reach the
// sign bit.
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint8_t DrawMask() {
  // Seeded from the clock at each draw; the mask only has to vary, not to be secret.
  thread_local std::minstd_rand gen;
  gen.seed(static_cast<std::minstd_rand::result_type>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  // The distribution is over int because the standard does not allow 8-bit types there.
  return static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(gen));
}

// A route block has a fixed size whatever Offset says: Offset 20 still means 24 route bytes and a
// body at 32. Frames encoded here are recognised by their Offset of 32, since encoding sets
// MsgHeaderFlagRoute and not the flag tested here.
std::size_t RouteLength(const MsgHeader& h) {
  return (h.Flag & MsgHeaderFlagOffset) != 0 || h.Offset > MsgHeaderLength ? MsgRouteHeaderLength
                                                                           : 0;
}

void EncodeImpl(Message& msg, Bytes& buf, bool split, std::size_t pieceSize) {
  if (msg.GetHeader() == nullptr) {
    msg.SetHeader(NewDefaultMsgHeader());
  }
  MsgHeader& h = *msg.GetHeader();
  const MsgBaseRoute* route = msg.GetRoute();
  // PackBody adds the packed size to Len, so Len must restart at the header bytes alone: 8, or 32
  // with a route, which makes 132 for a routed body of 100 bytes.
  h.Len = MsgHeaderLength;
  if (route != nullptr) {
    h.Offset = MsgHeaderLength + MsgRouteHeaderLength;
    h.Flag |= MsgHeaderFlagRoute;
    h.Len = static_cast<std::uint16_t>(h.Len + MsgRouteHeaderLength);
  }
  // Taken before packing, so the unpacked size decides between one frame and pieces. A body of
  // 8184 bytes gives 8192 and still fits one frame, while 8185 is split.
  const std::size_t realSize = msg.Body().size() + h.Offset;
  msg.SetBody(PackBody(std::move(msg.Body()), &h));
  const Bytes& body = msg.Body();
  if (!split && realSize <= MaxPacketSize) {
    PutHeader(buf, h);
    if (route != nullptr) {
      PutRoute(buf, *route);
    }
    buf.insert(buf.end(), body.begin(), body.end());
    return;
  }
  MsgSubpackHeader sp;
  sp.GUID = GenerateUUID().first.b;
  // MessageSize counts the packed body and RealSize the unpacked one, both including Offset. The
  // decoder subtracts the header bytes from MessageSize to learn how much to gather.
  sp.MessageSize = static_cast<std::uint32_t>(h.Offset + body.size());
  sp.RealSize = static_cast<std::uint32_t>(realSize);
  h.Flag |= MsgHeaderFlagPacket;
  std::size_t remaining = body.size();
  while (remaining > 0) {
    const std::size_t send = std::min(remaining, pieceSize);
    // Replaces the Len that PackBody left. With pieces of 6000, a body of 8185 bytes gives 8 +
    // 6000 + 28 = 6036 and then 8 + 2185 + 28 = 2221. The sum has to fit 16 bits, which bounds the
    // usable piece size.
    h.Len = static_cast<std::uint16_t>(h.Offset + send + MsgSubpackLength);
    PutHeader(buf, h);
    if (route != nullptr) {
      PutRoute(buf, *route);
    }
    const auto from = body.begin() + static_cast<std::ptrdiff_t>(sp.Index * pieceSize);
    buf.insert(buf.end(), from, from + static_cast<std::ptrdiff_t>(send));
    PutSubpack(buf, sp);
    if (remaining == send) {
      break;
    }
    ++sp.Index;
    remaining -= send;
  }
}

}  // namespace

void PutHeader(Bytes& buf, const MsgHeader& h) {
  Put16(buf, h.Len);
  Put16(buf, h.MessageID);
  buf.push_back(h.Mask);
  buf.push_back(h.Flag);
  buf.push_back(h.RouteCount);
  buf.push_back(h.Offset);
}

void PutRoute(Bytes& buf, const MsgBaseRoute& r) {
  buf.insert(buf.end(), r.GUID.begin(), r.GUID.end());
  Put16(buf, r.FromServer);
  Put16(buf, r.ToServer);
  Put16(buf, r.ServerType);
  Put16(buf, r.Reserved);
}

// The 28-byte record follows the piece's body, so a reader finds it by counting back from the
// frame's end.
void PutSubpack(Bytes& buf, const MsgSubpackHeader& s) {
  buf.insert(buf.end(), s.GUID.begin(), s.GUID.end());
  Put32(buf, s.MessageSize);
  Put32(buf, s.RealSize);
  Put32(buf, s.Index);
}

// The caller guarantees 8 readable bytes; the initialisers follow the wire order that PutHeader
// writes.
MsgHeader ParseHeader(const std::uint8_t* p) {
  return MsgHeader{Get16(p), Get16(p + 2), p[4], p[5], p[6], p[7]};
}

MsgBaseRoute ParseRoute(const std::uint8_t* p) {
  MsgBaseRoute r;
  std::memcpy(r.GUID.data(), p, 16);
  r.FromServer = Get16(p + 16);
  r.ToServer = Get16(p + 18);
  r.ServerType = Get16(p + 20);
  r.Reserved = Get16(p + 22);
  return r;
}

MsgSubpackHeader ParseSubpack(const std::uint8_t* p) {
  MsgSubpackHeader s;
  std::memcpy(s.GUID.data(), p, 16);
  s.MessageSize = Get32(p + 16);
  s.RealSize = Get32(p + 20);
  s.Index = Get32(p + 24);
  return s;
}

void Encode(Message& msg, Bytes& buf) { EncodeImpl(msg, buf, false, SubPacketSize); }

void EncodePieces(Message& msg, Bytes& buf, std::size_t pieceSize) {
  // A piece size of 0 would send nothing per round and the loop would never end, so it is raised
  // to 1.
  EncodeImpl(msg, buf, true, std::max<std::size_t>(pieceSize, 1));
}

Bytes PackBody(Bytes body, MsgHeader* header) {
  return PackBody(std::move(body), header, DrawMask);
}

Bytes PackBody(Bytes body, MsgHeader* header, const std::function<std::uint8_t()>& drawMask) {
  MsgHeader scratch = NewDefaultMsgHeader();
  MsgHeader& h = header != nullptr ? *header : scratch;
  if (h.Len == 0) {
    h.Len = MsgHeaderLength;
  }
  if (h.Offset == 0) {
    h.Offset = MsgHeaderLength;
  }
  if (h.Flag & MsgHeaderFlagFilled) {
    return body;
  }
  // Set even for an empty body, which then keeps its other flags and an unchanged Len.
  h.Flag |= MsgHeaderFlagFilled;
  if (body.empty()) {
    return body;
  }
  if (h.Flag & MsgHeaderFlagCompress) {
    Bytes c = zlibP().Compress(body);
    if (!c.empty() && c.size() < body.size()) {
      body = std::move(c);
    } else {
      // The plain body is kept when compression does not shorten it, and the flag must go with it
      // or the receiver would try to inflate plain bytes.
      h.Flag = static_cast<std::uint8_t>(h.Flag & ~MsgHeaderFlagCompress);
    }
  }
  if (h.Flag & MsgHeaderFlagEncode) {
    for (auto& b : body) {
      b = PackMixTable[b];
    }
  }
  if (h.Flag & MsgHeaderFlagMask) {
    // The mask changes after each byte, and the header carries its final state, not the drawn
    // value. Drawing 0x10 for three bytes masks them with 0x10, 0x10 and 0x11 and sends 0x13.
    h.Mask = drawMask();
    for (std::size_t i = 0; i < body.size(); ++i) {
      body[i] ^= h.Mask;
      h.Mask ^= static_cast<std::uint8_t>(i % 256);
    }
  }
  h.Len = static_cast<std::uint16_t>(h.Len + body.size());
  return body;
}

// Undoes the steps in the reverse of PackBody's order: mask, substitution, compression. Only
// inflating can fail.
std::expected<Bytes, base::Error> unpackByHeader(MsgHeader& header, Bytes body) {
  if ((header.Flag & MsgHeaderFlagFilled) == 0) {
    return body;
  }
  if (header.Flag & MsgHeaderFlagMask) {
    // Runs from the last byte to the first because the header holds the mask's end state. From
    // 0x13 over three bytes, it steps back to 0x11, 0x10 and 0x10, leaving the drawn value in the
    // header.
    for (std::size_t i = body.size(); i-- > 0;) {
      header.Mask ^= static_cast<std::uint8_t>(i % 256);
      body[i] ^= header.Mask;
    }
  }
  if (header.Flag & MsgHeaderFlagEncode) {
    for (auto& b : body) {
      // Looking up a packed byte in UnpackMixTable yields the complement of the original, hence
      // the inversion.
      b = static_cast<std::uint8_t>(~UnpackMixTable[b]);
    }
  }
  // An empty body keeps the compression flag when packed (nothing was tried), so there is
  // nothing to inflate.
  if ((header.Flag & MsgHeaderFlagCompress) && !body.empty()) {
    // A small body can inflate to a huge one, so the output is capped at the largest message.
    return zlibUnCompress(body, MaxMessageSize);
  }
  return body;
}

// The caller drops the consumed bytes and calls again until consumed is 0. Between calls, only the
// state of a split message is kept.
std::expected<Decoder::Step, base::Error> Decoder::Decode(std::span<const std::uint8_t> in) {
  if (in.size() < MsgHeaderLength) {
    return Step{};
  }
  MsgHeader h = ParseHeader(in.data());
  if (h.Len == 0) {
    return std::unexpected(base::Error("message length error"));
  }
  if (h.Offset < MsgHeaderLength) {
    return std::unexpected(base::Error(fmt::format("message offset error: {}", h.Offset)));
  }
  const std::size_t routeLen = RouteLength(h);
  const std::size_t bodyAt = MsgHeaderLength + routeLen;
  const bool piece = (h.Flag & MsgHeaderFlagPacket) != 0;
  const std::size_t least = bodyAt + (piece ? MsgSubpackLength : 0);
  // Checked before waiting for the rest of the frame, so a contradictory Len fails at once. It
  // also keeps the subtractions from Len below from wrapping: a routed piece needs at least 8 + 24
  // + 28 = 60.
  if (h.Len < least) {
    return std::unexpected(base::Error(
        fmt::format("message length error: {} is shorter than its {} header bytes", h.Len, least)));
  }
  if (in.size() < h.Len) {
    return Step{};
  }
  std::optional<MsgBaseRoute> route;
  if (routeLen > 0) {
    route = ParseRoute(in.data() + MsgHeaderLength);
  }
  Message msg;
  if (!piece) {
    if (route) {
      // Normalises an Offset such as 20 to where the body really began, 32.
      h.Offset = static_cast<std::uint8_t>(bodyAt);
    }
    Bytes body(in.begin() + static_cast<std::ptrdiff_t>(bodyAt), in.begin() + h.Len);
    auto plain = unpackByHeader(h, std::move(body));
    if (!plain) {
      return std::unexpected(base::Error::Wrap("failed to unpack body", plain.error()));
    }
    msg.SetHeader(h);
    msg.SetRoute(route);
    msg.SetBody(std::move(*plain));
    return Step{h.Len, std::move(msg)};
  }

  const std::size_t n = h.Len - bodyAt - MsgSubpackLength;
  const MsgSubpackHeader sp = ParseSubpack(in.data() + bodyAt + n);
  const Step skipped{h.Len, std::nullopt};
  // Such a piece is consumed without disturbing a message being gathered.
  if (sp.MessageSize == 0 || sp.RealSize == 0) {
    return skipped;
  }
  if (sp.Index != 0) {
    // The GUID of the last message begun stays after it completed (all zeros before the first):
    // a continuation of any other message is told by both GUIDs.
    if (sp.GUID != guid_) {
      return std::unexpected(
          base::Error(fmt::format("subpack guid error {} != {}, total length: {}", GUIDText(guid_),
                                  GUIDText(sp.GUID), h.Len)));
    }
    // The same GUID with nothing being gathered: a piece after its message completed (or an
    // all-zero GUID before any), which would write past what was gathered.
    if (!gathering_) {
      return std::unexpected(
          base::Error(fmt::format("subpack {} of a message that is not being gathered", sp.Index)));
    }
  } else {
    if (sp.MessageSize < bodyAt) {
      return std::unexpected(base::Error(
          fmt::format("subpack message size {} below its offset {}", sp.MessageSize, bodyAt)));
    }
    // The packed body's length; the check above keeps this from wrapping. Index 0 drops any
    // unfinished message, and clearing the buffer keeps its storage for reuse.
    const std::uint32_t l = sp.MessageSize - static_cast<std::uint32_t>(bodyAt);
    if (l > MaxMessageSize) {
      return std::unexpected(base::Error(
          fmt::format("subpack message of {} bytes is larger than {}", l, MaxMessageSize)));
    }
    buffer_.clear();
    length_ = l;
    offset_ = 0;
    guid_ = sp.GUID;
    gathering_ = true;
  }
  // offset_ never exceeds length_, so the subtraction cannot wrap. An overrun ends the gathering,
  // and later continuations are refused until a new Index 0.
  if (n > length_ - offset_) {
    gathering_ = false;
    return std::unexpected(base::Error(fmt::format(
        "subpack of {} bytes runs past its message of {} bytes at {}", n, length_, offset_)));
  }
  const std::size_t need = offset_ + n;
  if (need > buffer_.capacity()) {
    // Storage doubles but never beyond the announced length, so a large announcement alone
    // reserves little. In a new decoder, 13000 bytes in pieces of 6000 reserve 6000, 12000 and
    // then 13000.
    buffer_.reserve(std::min<std::size_t>(length_, std::max(need, 2 * buffer_.capacity())));
  }
  const auto from = in.begin() + static_cast<std::ptrdiff_t>(bodyAt);
  // Pieces are joined in order of arrival; Index does not place them, so the sender must write
  // them in sequence.
  buffer_.insert(buffer_.end(), from, from + static_cast<std::ptrdiff_t>(n));
  offset_ += static_cast<std::uint32_t>(n);
  if (offset_ < length_) {
    return skipped;
  }
  // Cleared before unpacking, so a body that fails to unpack also ends the gathering.
  gathering_ = false;
  // The last piece's header, with its flags and mask, stands for the whole message. Len keeps only
  // the low 16 bits: 70000 gathered bytes give 4472, so the body's own size is the one to use.
  h.Len = static_cast<std::uint16_t>(offset_ + MsgHeaderLength);
  auto plain = unpackByHeader(h, Bytes(buffer_.begin(), buffer_.begin() + offset_));
  if (!plain) {
    return std::unexpected(base::Error::Wrap("failed to unpack body", plain.error()));
  }
  msg.SetHeader(h);
  msg.SetRoute(route);
  msg.SetBody(std::move(*plain));
  return Step{skipped.consumed, std::move(msg)};
}

base::Error Decoder::EndError(std::span<const std::uint8_t> pending,
                              const base::Error& cause) const {
  // As a whole read of each part: nothing of the part read is the end of the stream itself,
  // part of it an unexpected end.
  auto part = [&](const char* what, std::size_t into) {
    const base::Error& c = cause.Is(base::ErrEOF) && into > 0 ? base::ErrUnexpectedEOF : cause;
    return base::Error::Wrap(what, c);
  };
  if (pending.size() < MsgHeaderLength) {
    return part("failed to reading message header", pending.size());
  }
  const MsgHeader h = ParseHeader(pending.data());
  const std::size_t routeLen = RouteLength(h);
  const std::size_t bodyAt = MsgHeaderLength + routeLen;
  if (pending.size() < bodyAt) {
    return part("failed to reading message route header", pending.size() - MsgHeaderLength);
  }
  if ((h.Flag & MsgHeaderFlagPacket) == 0) {
    return part("failed to reading body", pending.size() - bodyAt);
  }
  // Without the guard, a Len shorter than its headers would wrap. For a piece with 3 body bytes,
  // Len is 39 and n is 3, so 20 pending bytes end 9 bytes into the subpack record.
  const std::size_t n = h.Len >= bodyAt + MsgSubpackLength ? h.Len - bodyAt - MsgSubpackLength : 0;
  if (pending.size() < bodyAt + n) {
    return part("failed to reading subpack message", pending.size() - bodyAt);
  }
  return part("failed to reading message subpack", pending.size() - bodyAt - n);
}

}  // namespace mox
