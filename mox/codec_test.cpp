#include "mox/codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "mox/zlib.hpp"

namespace mox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Bytes Pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  }
  return b;
}

struct Frame {
  MsgHeader h;
  std::optional<MsgBaseRoute> route;
  Bytes body;
  std::optional<MsgSubpackHeader> sp;
};

// Splits encoded bytes into the frames they hold, read with the layouts byte by byte.
std::vector<Frame> Frames(const Bytes& buf) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (at < buf.size()) {
    Frame f;
    f.h = ParseHeader(&buf[at]);
    std::size_t body = at + 8;
    if (f.h.Offset == 32) {
      f.route = ParseRoute(&buf[at + 8]);
      body += 24;
    }
    std::size_t end = at + f.h.Len;
    if (f.h.Flag & MsgHeaderFlagPacket) {
      f.sp = ParseSubpack(&buf[end - 28]);
      end -= 28;
    }
    f.body.assign(buf.begin() + static_cast<std::ptrdiff_t>(body),
                  buf.begin() + static_cast<std::ptrdiff_t>(end));
    at += f.h.Len;
    out.push_back(std::move(f));
  }
  EXPECT_EQ(at, buf.size());
  return out;
}

// Every message the decoder yields from `in`, fed `chunk` bytes at a time; the error that
// stopped it, if any.
struct Decoded {
  std::vector<Message> msgs;
  base::Error err;
  std::size_t skipped = 0;
};
Decoded DecodeStream(Decoder& d, const Bytes& in, std::size_t chunk = 0) {
  Decoded out;
  Bytes pending;
  std::size_t fed = 0;
  if (chunk == 0) {
    chunk = in.size();
  }
  while (fed < in.size() || !pending.empty()) {
    if (fed < in.size()) {
      const std::size_t n = std::min(chunk, in.size() - fed);
      pending.insert(pending.end(), in.begin() + static_cast<std::ptrdiff_t>(fed),
                     in.begin() + static_cast<std::ptrdiff_t>(fed + n));
      fed += n;
    }
    for (;;) {
      auto step = d.Decode(pending);
      if (!step) {
        out.err = step.error();
        return out;
      }
      if (step->consumed == 0) {
        break;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(step->consumed));
      if (step->msg) {
        out.msgs.push_back(std::move(*step->msg));
      } else {
        ++out.skipped;
      }
    }
    if (fed == in.size()) {
      EXPECT_TRUE(pending.empty()) << pending.size() << " bytes left";
      break;
    }
  }
  return out;
}

// The frames Encode writes for messages built the ordinary way (default header, compression
// asked for and abandoned), and that decoding gives each body back.
TEST(EncodeTest, FrameLayouts) {
  struct Case {
    const char* what;
    std::size_t body;
    bool route;
    std::vector<std::uint16_t> lens;
    std::uint8_t flag;
    std::uint8_t offset;
  };
  const std::vector<Case> cases = {
      {"empty body", 0, false, {8}, 0x48, 8},
      {"keep-alive body", 8, false, {16}, 0x40, 8},
      {"100 bytes", 100, false, {108}, 0x40, 8},
      {"100 bytes routed", 100, true, {132}, 0x50, 32},
      {"registration body", 155, false, {163}, 0x40, 8},
      {"8184 bytes, the largest single frame", 8184, false, {8192}, 0x40, 8},
      {"8185 bytes split", 8185, false, {6036, 2221}, 0x41, 8},
      {"13000 bytes split", 13000, false, {6036, 6036, 1036}, 0x41, 8},
      {"13000 bytes routed", 13000, true, {6060, 6060, 1060}, 0x51, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message m = NewMessage({0x7000});
    const Bytes body = Pattern(c.body);
    m.SetBody(body);
    MsgBaseRoute r;
    r.GUID[0] = 9;
    r.FromServer = 1;
    r.ToServer = 2;
    if (c.route) {
      m.SetRoute(r);
    }
    Bytes buf;
    Encode(m, buf);
    auto frames = Frames(buf);
    ASSERT_EQ(frames.size(), c.lens.size());
    std::set<std::string> guids;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      EXPECT_EQ(f.h.Len, c.lens[i]);
      EXPECT_EQ(f.h.MessageID, 0x7000);
      EXPECT_EQ(f.h.Flag, c.flag);
      EXPECT_EQ(f.h.Offset, c.offset);
      EXPECT_EQ(f.h.Mask, 0);
      EXPECT_EQ(f.h.RouteCount, 0);
      EXPECT_EQ(f.route.has_value(), c.route);
      if (f.sp) {
        EXPECT_EQ(f.sp->Index, i);
        EXPECT_EQ(f.sp->MessageSize, c.body + c.offset);
        EXPECT_EQ(f.sp->RealSize, c.body + c.offset);
        guids.insert(GUIDText(f.sp->GUID));
      }
    }
    EXPECT_LE(guids.size(), 1u);
    Decoder d;
    auto got = DecodeStream(d, buf);
    ASSERT_FALSE(got.err) << got.err.Text();
    ASSERT_EQ(got.msgs.size(), 1u);
    Message& back = got.msgs[0];
    EXPECT_EQ(back.GetMessageID(), 0x7000);
    EXPECT_EQ(back.Body(), body);
    EXPECT_EQ(back.GetRoute() != nullptr, c.route);
    if (c.route) {
      EXPECT_EQ(*back.GetRoute(), r);
    }
  }
}

// The tables are permutations, and unpacking a packed byte gives its complement.
TEST(PackTest, MixTables) {
  std::set<int> p(PackMixTable.begin(), PackMixTable.end());
  std::set<int> u(UnpackMixTable.begin(), UnpackMixTable.end());
  EXPECT_EQ(p.size(), 256u);
  EXPECT_EQ(u.size(), 256u);
  for (int x = 0; x < 256; ++x) {
    EXPECT_EQ(UnpackMixTable[PackMixTable[static_cast<std::size_t>(x)]],
              static_cast<std::uint8_t>(~x));
  }
}

// Whether packing under `flags` changes `plain` whatever mask is drawn: the mask each byte
// would need to come out as it went in is not the same for all of them. (A one-byte body under
// a drawn mask of 0, for one, goes out as it was.)
bool ChangedUnderEveryMask(std::uint8_t flags, const Bytes& plain) {
  std::set<int> keeps;     // per byte, the drawn mask that would leave it as it was
  std::uint8_t since = 0;  // what the mask has been XORed with before this byte
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const std::uint8_t mixed = (flags & MsgHeaderFlagEncode) ? PackMixTable[plain[i]] : plain[i];
    if ((flags & MsgHeaderFlagMask) == 0) {
      if (mixed != plain[i]) {
        return true;
      }
      continue;
    }
    keeps.insert(mixed ^ plain[i] ^ since);
    since ^= static_cast<std::uint8_t>(i % 256);
  }
  return keeps.size() > 1;
}

// Every combination of masking and substitution round-trips, by itself and through a frame; a
// masked header carries the mask's final state, not the drawn byte; and the packed bytes differ
// from the plain ones wherever no mask could leave them alike. The masks come from a generator
// seeded here, so every run packs the same bytes.
TEST(PackTest, MaskAndMixRoundTrip) {
  std::mt19937 gen(14);
  const auto draw = [&] { return static_cast<std::uint8_t>(gen()); };
  for (std::uint8_t flags : {MsgHeaderFlagMask, MsgHeaderFlagEncode,
                             static_cast<std::uint8_t>(MsgHeaderFlagMask | MsgHeaderFlagEncode)}) {
    for (std::size_t n : {1u, 2u, 3u, 255u, 256u, 257u, 13000u}) {
      for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(::testing::Message()
                     << "flags " << int(flags) << " n " << n << " round " << round);
        MsgHeader h = NewDefaultMsgHeader({1});
        h.Flag = flags;
        const Bytes plain = Pattern(n, static_cast<std::uint8_t>(3 + round));
        std::optional<std::uint8_t> drawn;
        Bytes packed = PackBody(plain, &h, [&] { return *(drawn = draw()); });
        EXPECT_EQ(drawn.has_value(), (flags & MsgHeaderFlagMask) != 0);
        if (ChangedUnderEveryMask(flags, plain)) {
          EXPECT_NE(packed, plain);
        }
        const std::uint8_t sent = h.Mask;
        MsgHeader rh = h;
        auto back = unpackByHeader(rh, packed);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, plain);
        if (drawn) {
          EXPECT_EQ(rh.Mask, *drawn);  // unmasking walks back to the drawn value
          std::uint8_t walk = *drawn;
          for (std::size_t i = 0; i < n; ++i) {
            walk ^= static_cast<std::uint8_t>(i % 256);
          }
          EXPECT_EQ(sent, walk);
        }
        Message m = NewMessage({5});
        m.GetHeader()->Flag |= flags;
        m.SetBody(plain);
        Bytes buf;
        Encode(m, buf);
        Decoder d;
        auto got = DecodeStream(d, buf);
        ASSERT_FALSE(got.err) << got.err.Text();
        ASSERT_EQ(got.msgs.size(), 1u);
        EXPECT_EQ(got.msgs[0].Body(), plain);
      }
    }
  }
  // A drawn mask of 0 leaves a one-byte body as it was, and it still comes back.
  {
    MsgHeader h = NewDefaultMsgHeader({1});
    h.Flag = MsgHeaderFlagMask;
    const Bytes packed = PackBody(Bytes{0x5a}, &h, [] { return std::uint8_t{0}; });
    EXPECT_EQ(packed, (Bytes{0x5a}));
    EXPECT_FALSE(ChangedUnderEveryMask(MsgHeaderFlagMask, Bytes{0x5a}));
    EXPECT_EQ(unpackByHeader(h, packed).value_or(Bytes{}), (Bytes{0x5a}));
  }
  // An already packed body is left alone, and no header means a scratch one.
  MsgHeader h = NewDefaultMsgHeader();
  h.Flag = MsgHeaderFlagFilled | MsgHeaderFlagEncode;
  EXPECT_EQ(PackBody(Bytes{1, 2}, &h), (Bytes{1, 2}));
  EXPECT_EQ(h.Len, 8);
  EXPECT_EQ(PackBody(Bytes{1, 2}, nullptr), (Bytes{1, 2}));
}

Bytes FrameBytes(MsgHeader h, const Bytes& body, std::optional<MsgBaseRoute> route = {},
                 std::optional<MsgSubpackHeader> sp = {}) {
  Bytes b;
  PutHeader(b, h);
  if (route) {
    PutRoute(b, *route);
  }
  b.insert(b.end(), body.begin(), body.end());
  if (sp) {
    PutSubpack(b, *sp);
  }
  return b;
}

MsgHeader Plain(std::uint16_t id, std::size_t len, std::uint8_t flag = 0, std::uint8_t offset = 8) {
  return MsgHeader{static_cast<std::uint16_t>(len), id, 0, flag, 0, offset};
}

// A piece of a message `guid` with `size` packed body bytes in all.
Bytes Piece(std::uint8_t guid, std::uint32_t index, const Bytes& bytes, std::uint32_t size) {
  MsgSubpackHeader sp;
  sp.GUID.fill(guid);
  sp.MessageSize = size + 8;
  sp.RealSize = size + 8;
  sp.Index = index;
  return FrameBytes(Plain(7, 8 + bytes.size() + 28, MsgHeaderFlagPacket), bytes, {}, sp);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Frames as a peer may send them: what the decoder yields for each.
TEST(DecodeTest, ReceivedFrames) {
  // Offset 20 without flag 0x80 still announces a route block; the body starts at 32.
  {
    MsgBaseRoute r;
    r.FromServer = 4;
    Decoder d;
    auto got = DecodeStream(d, FrameBytes(Plain(3, 32 + 5, 0, 20), Bytes{1, 2, 3, 4, 5}, r));
    ASSERT_FALSE(got.err);
    ASSERT_EQ(got.msgs.size(), 1u);
    EXPECT_EQ(got.msgs[0].GetHeader()->Offset, 32);
    EXPECT_THAT(got.msgs[0].Body(), ElementsAre(1, 2, 3, 4, 5));
    EXPECT_EQ(got.msgs[0].GetRoute()->FromServer, 4);
  }
  // Flags 0x40 and 0x08: inflated; 0x08 alone: delivered as received.
  {
    const Bytes z = zlibP().Compress(Bytes{9, 8, 7});
    Decoder d;
    auto got = DecodeStream(
        d, Cat({FrameBytes(Plain(3, 8 + z.size(), MsgHeaderFlagFilled | MsgHeaderFlagCompress), z),
                FrameBytes(Plain(3, 8 + z.size(), MsgHeaderFlagCompress), z)}));
    ASSERT_FALSE(got.err);
    ASSERT_EQ(got.msgs.size(), 2u);
    EXPECT_THAT(got.msgs[0].Body(), ElementsAre(9, 8, 7));
    EXPECT_EQ(got.msgs[1].Body(), z);
  }
  // A whole frame between two pieces is its own message; the gathering goes on after it.
  {
    Decoder d;
    auto got = DecodeStream(d, Cat({Piece(1, 0, Bytes{1, 2}, 4), FrameBytes(Plain(9, 9), Bytes{42}),
                                    Piece(1, 1, Bytes{3, 4}, 4)}));
    ASSERT_FALSE(got.err);
    ASSERT_EQ(got.msgs.size(), 2u);
    EXPECT_EQ(got.msgs[0].GetMessageID(), 9);
    EXPECT_THAT(got.msgs[1].Body(), ElementsAre(1, 2, 3, 4));
    EXPECT_EQ(got.msgs[1].GetHeader()->Len, 12);
  }
  // A piece whose MessageSize is 0 yields nothing, and the next frame is read normally.
  {
    Bytes zero = Piece(1, 0, Bytes{1, 2}, 4);
    std::fill(zero.end() - 12, zero.end() - 8, 0);  // MessageSize
    Decoder d;
    auto got = DecodeStream(d, Cat({zero, FrameBytes(Plain(9, 9), Bytes{42})}));
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.skipped, 1u);
    ASSERT_EQ(got.msgs.size(), 1u);
    EXPECT_EQ(got.msgs[0].GetMessageID(), 9);
  }
}

// `plain` deflated at level 9.
Bytes Deflate9(const Bytes& plain) {
  uLongf len = compressBound(static_cast<uLong>(plain.size()));
  Bytes z(len);
  EXPECT_EQ(compress2(z.data(), &len, plain.data(), static_cast<uLong>(plain.size()), 9), Z_OK);
  z.resize(len);
  return z;
}

// A body that inflates to exactly the largest message is delivered; one byte more is refused.
TEST(DecodeTest, InflateLimit) {
  struct Case {
    std::size_t inflated;
    const char* error;
  };
  for (const Case& c : {Case{MaxMessageSize - 1, ""}, Case{MaxMessageSize, ""},
                        Case{MaxMessageSize + 1,
                             "failed to unpack body: zlib: inflated body passes 1048576 bytes"}}) {
    SCOPED_TRACE(c.inflated);
    const Bytes plain(c.inflated, 7);
    const Bytes z = Deflate9(plain);
    ASSERT_LT(z.size() + 8, 65535u);
    Decoder d;
    auto got = DecodeStream(
        d, FrameBytes(Plain(3, 8 + z.size(), MsgHeaderFlagFilled | MsgHeaderFlagCompress), z));
    EXPECT_EQ(got.err.Text(), c.error);
    if (*c.error == '\0') {
      ASSERT_EQ(got.msgs.size(), 1u);
      EXPECT_EQ(got.msgs[0].Body(), plain);
    }
  }
}

// A continuation of another message fails with both GUIDs and the frame's length, and leaves
// the gathered bytes in place: the right continuation still completes the message.
TEST(DecodeTest, GuidMismatchKeepsGathering) {
  Decoder d;
  ASSERT_FALSE(DecodeStream(d, Piece(1, 0, Bytes{1, 2}, 4)).err);
  auto bad = DecodeStream(d, Piece(2, 1, Bytes{3, 4}, 4));
  EXPECT_EQ(bad.err.Text(),
            "subpack guid error [1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1] != "
            "[2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2], total length: 38");
  auto good = DecodeStream(d, Piece(1, 1, Bytes{3, 4}, 4));
  ASSERT_FALSE(good.err);
  ASSERT_EQ(good.msgs.size(), 1u);
  EXPECT_THAT(good.msgs[0].Body(), ElementsAre(1, 2, 3, 4));
}

// Frames that contradict their own sizes end in an error and never read or write outside a
// buffer; a declared size above MaxMessageSize is refused before anything is allocated.
TEST(DecodeTest, HostileFrames) {
  struct Case {
    const char* what;
    Bytes stream;
    const char* error;
  };
  MsgHeader routed = Plain(1, 20, MsgHeaderFlagOffset);
  Bytes huge = Piece(1, 0, Bytes{1}, 0);
  const std::uint32_t big = MaxMessageSize + 1 + 8;
  std::memcpy(huge.data() + huge.size() - 12, &big, 4);
  std::memcpy(huge.data() + huge.size() - 8, &big, 4);
  Bytes small = Piece(1, 0, Bytes{1}, 0);
  const std::uint32_t four = 4;
  std::memcpy(small.data() + small.size() - 12, &four, 4);
  // A continuation piece as the center sends it, byte by byte.
  const Bytes stray = Cat({
      {37, 0, 7, 0, 0, 0x01, 0, 8},  // Len, MessageID, Mask, Flag, RouteCount, Offset
      {2},                           // one body byte
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},  // GUID
      {10, 0, 0, 0},                                            // MessageSize
      {10, 0, 0, 0},                                            // RealSize
      {1, 0, 0, 0},                                             // Index
  });
  const std::vector<Case> cases = {
      {"Len 0", FrameBytes(Plain(1, 0), {}), "message length error"},
      {"Offset below 8", FrameBytes(Plain(1, 8, 0, 7), {}), "message offset error: 7"},
      {"Len below the route block", FrameBytes(routed, Bytes(12)),
       "message length error: 20 is shorter than its 32 header bytes"},
      {"piece Len below its trailer", FrameBytes(Plain(1, 30, MsgHeaderFlagPacket), Bytes(22)),
       "message length error: 30 is shorter than its 36 header bytes"},
      {"MessageSize below Offset", small, "subpack message size 4 below its offset 8"},
      {"declared size too large", huge, "subpack message of 1048577 bytes is larger than 1048576"},
      // Nothing gathered yet: the GUID being gathered is all zeros.
      {"continuation first", stray,
       "subpack guid error [0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0] != "
       "[1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16], total length: 37"},
      // After a message completed, its GUID is the one a continuation is compared with.
      {"continuation of another message after completion",
       Cat({Piece(1, 0, Bytes{1}, 2), Piece(1, 1, Bytes{2}, 2), Piece(2, 1, Bytes{3}, 2)}),
       "subpack guid error [1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1] != "
       "[2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2], total length: 37"},
      // A continuation of the message just completed, or one whose GUID is all zeros before
      // any message began, would be gathered past its message.
      {"continuation after completion",
       Cat({Piece(1, 0, Bytes{1}, 2), Piece(1, 1, Bytes{2}, 2), Piece(1, 2, Bytes{3}, 2)}),
       "subpack 2 of a message that is not being gathered"},
      {"all-zero continuation first", Piece(0, 1, Bytes{2}, 2),
       "subpack 1 of a message that is not being gathered"},
      {"piece bytes past the message", Cat({Piece(1, 0, Bytes{1}, 2), Piece(1, 1, Bytes{2, 3}, 2)}),
       "subpack of 2 bytes runs past its message of 2 bytes at 1"},
      {"zlib bomb", {}, "failed to unpack body: zlib: inflated body passes 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes stream = c.stream;
    if (stream.empty()) {
      const Bytes z = Deflate9(Bytes(8 << 20));
      ASSERT_LT(z.size() + 8, 65535u);
      stream = FrameBytes(Plain(1, 8 + z.size(), MsgHeaderFlagFilled | MsgHeaderFlagCompress), z);
    }
    Decoder d;
    auto got = DecodeStream(d, stream);
    EXPECT_EQ(got.err.Text(), c.error);
    EXPECT_LE(d.Held(), 8u);
  }
}

// A stream of pieces that never completes holds no more than its one message, and its storage
// grows with the bytes that arrived, not with the size announced.
TEST(DecodeTest, MemoryFollowsArrivedBytes) {
  Decoder d;
  const Bytes chunk = Pattern(6000);
  ASSERT_FALSE(DecodeStream(d, Piece(1, 0, chunk, MaxMessageSize)).err);
  EXPECT_LE(d.Held(), 2 * 6000u);
  for (std::uint32_t i = 1; i < 174; ++i) {
    auto got = DecodeStream(d, Piece(1, i, chunk, MaxMessageSize));
    ASSERT_FALSE(got.err) << i;
    ASSERT_TRUE(got.msgs.empty());
  }
  EXPECT_LE(d.Held(), MaxMessageSize);
  EXPECT_TRUE(d.Gathering());
  auto over = DecodeStream(d, Piece(1, 174, chunk, MaxMessageSize));
  EXPECT_THAT(over.err.Text(), HasSubstr("runs past its message"));
  EXPECT_LE(d.Held(), MaxMessageSize);
}

// Split at every byte, a stream of pieces and whole frames decodes to the same messages.
TEST(DecodeTest, EveryChunkSize) {
  Bytes stream;
  Message a = NewMessage({1});
  a.SetBody(Pattern(50));
  EncodePieces(a, stream, 16);
  Message b = NewMessage({2});
  b.GetHeader()->Flag |= MsgHeaderFlagMask;
  b.SetBody(Pattern(20));
  Encode(b, stream);
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    Decoder d;
    auto got = DecodeStream(d, stream, chunk);
    ASSERT_FALSE(got.err) << chunk;
    ASSERT_EQ(got.msgs.size(), 2u) << chunk;
    EXPECT_EQ(got.msgs[0].Body(), Pattern(50));
    EXPECT_EQ(got.msgs[1].Body(), Pattern(20));
  }
}

// The end of a stream names the part of the frame it cut, as a whole read of that part would.
TEST(DecodeTest, EndOfStreamNamesThePart) {
  const Bytes piece = Piece(1, 0, Bytes{1, 2, 3}, 9);
  const Bytes whole = FrameBytes(Plain(1, 12), Bytes{1, 2, 3, 4});
  struct Case {
    Bytes pending;
    const char* text;
    bool eof;
  };
  const std::vector<Case> cases = {
      {{}, "failed to reading message header: EOF", true},
      {Bytes(whole.begin(), whole.begin() + 3), "failed to reading message header: unexpected EOF",
       false},
      {Bytes(whole.begin(), whole.begin() + 8), "failed to reading body: EOF", true},
      {Bytes(whole.begin(), whole.begin() + 10), "failed to reading body: unexpected EOF", false},
      {Bytes(piece.begin(), piece.begin() + 10),
       "failed to reading subpack message: unexpected EOF", false},
      {Bytes(piece.begin(), piece.begin() + 20),
       "failed to reading message subpack: unexpected EOF", false},
  };
  Decoder d;
  for (const Case& c : cases) {
    const base::Error e = d.EndError(c.pending, base::ErrEOF);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.Cause().Is(base::ErrEOF), c.eof) << c.text;
  }
  const base::Error reset("read tcp: connection reset by peer");
  EXPECT_TRUE(d.EndError({}, reset).Cause().Is(reset));
}

}  // namespace
}  // namespace mox
