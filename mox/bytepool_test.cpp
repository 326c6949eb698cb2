#include "mox/bytepool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <set>

#include "mox/uuid.hpp"
#include "mox/zlib.hpp"

namespace mox {
namespace {

// pow2roundup and the de Bruijn log2 agree with the plain definitions.
TEST(BytePoolTest, PowersOfTwo) {
  EXPECT_EQ(pow2roundup(0), 0u);
  EXPECT_EQ(pow2roundup(1), 1u);
  EXPECT_EQ(pow2roundup(3), 4u);
  EXPECT_EQ(pow2roundup(64), 64u);
  EXPECT_EQ(pow2roundup(65), 128u);
  EXPECT_EQ(pow2roundup(1048577), 2097152u);
  for (int k = 0; k < 32; ++k) {
    EXPECT_EQ(mox::log2(1u << k), k);
  }
}

// A fixed-width pool drops buffers too small for it and, when full, the extra one; a kept buffer
// comes back cut to the width.
TEST(BytePoolTest, RatedPool) {
  RatedBytePool p(2, 8);
  Bytes small;
  small.reserve(4);
  p.Put(std::move(small));
  EXPECT_EQ(p.Spares(), 0u);
  Bytes big(16, 7);
  p.Put(std::move(big));
  ASSERT_EQ(p.Spares(), 1u);
  Bytes got = p.Get();
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0], 7);  // a reused buffer keeps its old bytes
  EXPECT_EQ(p.Get(), Bytes(8, 0));

  RatedBytePool full(10240, 8);
  for (int i = 0; i < 10241; ++i) {
    full.Put(Bytes(8));
  }
  EXPECT_EQ(full.Spares(), 10240u);
}

// The module's write pool: size classes from 64 bytes to 1 MiB, larger requests unpooled.
TEST(BytePoolTest, MultiRatedPool) {
  struct Case {
    std::size_t ask, size, capacity;
  };
  for (const Case& c : std::initializer_list<Case>{{100, 128, 128},
                                                   {1, 64, 64},
                                                   {64, 64, 64},
                                                   {1048576, 1048576, 1048576},
                                                   {1048577, 1048577, 2097152}}) {
    Bytes b = bpWrite().Get(c.ask);
    EXPECT_EQ(b.size(), c.size) << c.ask;
    EXPECT_EQ(b.capacity(), c.capacity) << c.ask;
    EXPECT_EQ(bpWrite().Put(std::move(b)), c.capacity <= 1048576) << c.ask;
  }
  Bytes odd;
  odd.reserve(96);
  EXPECT_FALSE(bpWrite().Put(std::move(odd)));

  auto tooMany = NewMutliRatedBytePool(64, 26, 1);
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().Text(), "when minSize is 64, count cannot be greater than 25");
  EXPECT_TRUE(NewMutliRatedBytePool(64, 25, 1).has_value());
  auto rounded = NewMutliRatedBytePool(100, 3, 1);
  ASSERT_TRUE(rounded.has_value());
  EXPECT_EQ((*rounded)->Min(), 128);
  EXPECT_EQ((*rounded)->Offset(), 7);
  EXPECT_EQ((*rounded)->Max(), 512);
}

// Identifiers carry version 4 and the 01 variant pattern, print in the two forms, and differ.
TEST(UUIDTest, BitsAndText) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto [u, err] = GenerateUUID();
    ASSERT_FALSE(err);
    EXPECT_EQ(u.b[6] >> 4, 4);
    EXPECT_EQ(u.b[8] >> 6, 1);
    EXPECT_EQ(u.Version(), 4);
    EXPECT_EQ(u.Variant(), ReservedRFC4122);
    seen.insert(u.Str());
  }
  EXPECT_EQ(seen.size(), 200u);
  UUID u;
  for (std::size_t i = 0; i < 16; ++i) {
    u.b[i] = static_cast<std::uint8_t>(i * 17);
  }
  EXPECT_EQ(u.String(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(u.Str(), "00112233445566778899aabbccddeeff");
  for (auto [byte, want] : std::initializer_list<std::pair<std::uint8_t, std::uint8_t>>{
           {0x80, ReservedNCS}, {0x40, ReservedRFC4122}, {0x20, ReservedMicrosoft}, {0x1F, 0}}) {
    u.b[8] = byte;
    EXPECT_EQ(u.Variant(), want);
  }
}

// Level 0 writes stored blocks: a complete stream (also for no input), always longer than its
// input, that inflates back to it.
TEST(ZlibTest, StoredBlocksRoundTrip) {
  for (std::size_t n : {0u, 1u, 100u, 70000u}) {
    Bytes in(n);
    for (std::size_t i = 0; i < n; ++i) {
      in[i] = static_cast<std::uint8_t>(i * 7);
    }
    Bytes z = zlibP().Compress(in);
    ASSERT_GE(z.size(), n + 11) << n;
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[1], 0x01);
    auto back = zlibUnCompress(z, 1 << 20);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, in);
  }
}

// A stream that inflates past the limit, a truncated one and garbage are refused.
TEST(ZlibTest, InflateRefusesBombsAndBrokenStreams) {
  // 4 MiB of zeros deflated at level 9 is a few KiB.
  Bytes zeros(4 << 20);
  uLongf len = compressBound(static_cast<uLong>(zeros.size()));
  Bytes bomb(len);
  ASSERT_EQ(compress2(bomb.data(), &len, zeros.data(), static_cast<uLong>(zeros.size()), 9), Z_OK);
  bomb.resize(len);
  ASSERT_LT(bomb.size(), 10000u);
  auto r = zlibUnCompress(bomb, 1 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("passes 1048576 bytes"));

  Bytes z = zlibP().Compress(Bytes(100, 1));
  EXPECT_FALSE(zlibUnCompress(std::span(z).first(z.size() - 3), 1 << 20).has_value());
  EXPECT_FALSE(zlibUnCompress(Bytes{1, 2, 3, 4}, 1 << 20).has_value());
  EXPECT_FALSE(zlibUnCompress(Bytes{}, 1 << 20).has_value());
}

}  // namespace
}  // namespace mox
