#include "moxsdk/protocol/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace moxsdk::protocol {
namespace {

using ::testing::ElementsAre;

struct Sample {
  std::array<std::uint8_t, 3> id{};
  std::uint8_t flag = 0;
  std::uint16_t port = 0;
  std::uint32_t ip = 0;
  std::array<std::uint16_t, 2> units{};
  MOXSDK_RECORD_FIELDS(id, flag, port, ip, units)
};

// Fields go out packed, in order, little-endian, and come back the same.
TEST(RecordTest, PackedLittleEndianRoundTrip) {
  Sample s{{1, 2, 3}, 4, 0x0605, 0x0a090807, {0x0c0b, 0x0e0d}};
  static_assert(SizeStruct<Sample>() == 14);
  const auto bytes = ToBytes(s);
  EXPECT_THAT(bytes, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14));
  Sample back;
  ASSERT_FALSE(ToInstance(bytes, back));
  EXPECT_EQ(ToBytes(back), bytes);
  EXPECT_THAT(ToBytes(nullptr), ElementsAre(0));
}

// A short input fails with end-of-data (nothing) or unexpected end (some) and changes nothing;
// extra bytes are ignored.
TEST(RecordTest, ShortInput) {
  Sample s;
  s.flag = 9;
  std::vector<std::uint8_t> bytes(13, 1);
  EXPECT_TRUE(ToInstance({}, s).Is(base::ErrEOF));
  EXPECT_TRUE(ToInstance(bytes, s).Is(base::ErrUnexpectedEOF));
  EXPECT_EQ(s.flag, 9);
  bytes.resize(20, 1);
  EXPECT_FALSE(ToInstance(bytes, s));
  EXPECT_EQ(s.flag, 1);
}

// The reader returns 0 without advancing past the end, and a string ends at a 0 unit or at the
// end of the data.
TEST(ReaderTest, ValuesAndStrings) {
  const std::vector<std::uint8_t> b = {'a', 0, 'b', 0, 0, 0, 1, 0, 0, 0, 7};
  Reader r = NewReader(b);
  EXPECT_THAT(r.ReadUint16Slice(), ElementsAre('a', 'b'));
  EXPECT_EQ(r.ReadUint32(), 1u);
  EXPECT_FALSE(r.LastErr);
  EXPECT_EQ(r.ReadUint16(), 0u);
  EXPECT_TRUE(r.LastErr.Is(base::ErrEOF));
  EXPECT_EQ(r.offset, 10u);
  EXPECT_EQ(r.ReadUint32(), 0u);
  EXPECT_EQ(r.offset, 10u);

  const std::vector<std::uint8_t> odd = {'x', 0, 'y'};
  Reader s = NewReader(odd);
  EXPECT_THAT(s.ReadUint16Slice(), ElementsAre('x'));
  EXPECT_THAT(s.ReadUint16Slice(), ElementsAre());
}

}  // namespace
}  // namespace moxsdk::protocol
