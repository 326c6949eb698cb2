#include "tessel/codec/proto/header.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessel::proto {
namespace {

Bytes encode(const Header& h) { return *h.Marshal(); }

std::string errorText(const Bytes& input) {
  Header h;
  return h.Unmarshal(input).Text();
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

Bytes varint(std::uint64_t v) {
  Bytes out;
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The call of the frame example: service names, method GetName, app = demo, seq 7.
Header exampleCall() {
  Header h;
  h.SetService("names");
  h.SetMethod("GetName");
  h.SetMeta("app", "demo");
  h.SetSeq(7);
  return h;
}

const Bytes kExampleCall = {0x0A, 0x05, 'n',  'a', 'm', 'e',  's',  0x12, 0x07, 'G', 'e',
                            't',  'N',  'a',  'm', 'e', 0x22, 0x0B, 0x0A, 0x03, 'a', 'p',
                            'p',  0x12, 0x04, 'd', 'e', 'm',  'o',  0x28, 0x07};

// A header with every field at its default encodes to nothing, and nothing decodes to one.
TEST(HeaderTest, DefaultHeaderIsZeroBytes) {
  EXPECT_TRUE(encode(Header()).empty());
  Header h;
  ASSERT_FALSE(h.Unmarshal({}));
  EXPECT_EQ(h.GetService(), "");
  EXPECT_EQ(h.GetSeq(), 0u);
  EXPECT_EQ(h.GetMetaData(), nullptr);
  EXPECT_TRUE(h.Unrecognized().empty());
}

// The example call encodes to its 31 bytes; a reply type appends 30 0C after the sequence.
TEST(HeaderTest, EncodesTheExampleCallAndReply) {
  Header call = exampleCall();
  EXPECT_EQ(encode(call), kExampleCall);
  EXPECT_EQ(call.Size(), 31u);

  call.SetType(12);
  Bytes reply = kExampleCall;
  reply.push_back(0x30);
  reply.push_back(0x0C);
  EXPECT_EQ(encode(call), reply);

  Header decoded;
  ASSERT_FALSE(decoded.Unmarshal(reply));
  EXPECT_EQ(decoded.GetService(), "names");
  EXPECT_EQ(decoded.GetMethod(), "GetName");
  EXPECT_EQ(decoded.GetMeta("app"), "demo");
  EXPECT_EQ(decoded.GetSeq(), 7u);
  EXPECT_EQ(decoded.GetType(), 12u);
}

// Every field is written in ascending number, status and error included.
TEST(HeaderTest, EncodesEveryFieldInOrder) {
  Header h;
  h.SetStatus(2);
  h.SetError("bad");
  h.SetType(12);
  h.SetSeq(300);
  h.SetService("s");
  const Bytes want = {0x0A, 0x01, 's',  0x1A, 0x03, 'b',  'a', 'd',
                      0x28, 0xAC, 0x02, 0x30, 0x0C, 0x38, 0x02};
  EXPECT_EQ(encode(h), want);
}

// A pair with an empty value is written with an empty field 2 and read back as present.
TEST(HeaderTest, EmptyMetaValueIsWrittenAndPresent) {
  Header h;
  h.SetMeta("app", "");
  const Bytes want = {0x22, 0x07, 0x0A, 0x03, 'a', 'p', 'p', 0x12, 0x00};
  EXPECT_EQ(encode(h), want);

  Header decoded;
  ASSERT_FALSE(decoded.Unmarshal(want));
  EXPECT_TRUE(decoded.MetaIsExist("app"));
  EXPECT_EQ(decoded.GetMeta("app"), "");
  EXPECT_FALSE(decoded.MetaIsExist("other"));
}

// Entries with a missing key or value, or extra fields, read as empty parts; later pairs win.
TEST(HeaderTest, MetaEntriesTolerateMissingPartsAndRepeats) {
  const Bytes input = {
      0x22, 0x03, 0x12, 0x01, 'v',                   // value only: key ""
      0x22, 0x05, 0x0A, 0x01, 'k', 0x18, 0x05,       // key k, field 3 skipped
      0x22, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, 'w',  // k = w replaces k = ""
      0x22, 0x06, 0x08, 0x01, 'x', 0x10, 0x01, 'y',  // wire types ignored: x = y
  };
  Header h;
  ASSERT_FALSE(h.Unmarshal(input));
  ASSERT_NE(h.GetMetaData(), nullptr);
  EXPECT_EQ(*h.GetMetaData(), (MetaMap{{"", "v"}, {"k", "w"}, {"x", "y"}}));
  EXPECT_TRUE(h.Unrecognized().empty());
}

// A repeated string or number keeps the last value; Type and Status keep the low 32 bits.
TEST(HeaderTest, RepeatedFieldsKeepLastAndNumbersAreCut) {
  const Bytes input = cat({{0x0A, 0x01, 'a', 0x0A, 0x01, 'b'},
                           {0x28, 0x01, 0x28, 0x09},
                           {0x30},
                           varint(0x100000005ULL),
                           {0x38},
                           varint(0xFFFFFFFF00000002ULL)});
  Header h;
  ASSERT_FALSE(h.Unmarshal(input));
  EXPECT_EQ(h.GetService(), "b");
  EXPECT_EQ(h.GetSeq(), 9u);
  EXPECT_EQ(h.GetType(), 5u);
  EXPECT_EQ(h.GetStatus(), 2u);
}

// A ten-byte varint is the largest accepted and carries every bit of Seq.
TEST(HeaderTest, TenByteVarintIsAccepted) {
  Header h;
  ASSERT_FALSE(h.Unmarshal(cat({{0x28}, varint(std::numeric_limits<std::uint64_t>::max())})));
  EXPECT_EQ(h.GetSeq(), std::numeric_limits<std::uint64_t>::max());
}

// Unknown field 8 of each skippable wire type decodes, is written back after Status, and a
// Clone writes it too.
TEST(HeaderTest, UnknownFieldsSurviveEncodeAndClone) {
  const std::vector<Bytes> unknown = {
      {0x40, 0x96, 0x01},                    // wire type 0
      {0x41, 1, 2, 3, 4, 5, 6, 7, 8},        // wire type 1
      {0x42, 0x03, 'a', 'b', 'c'},           // wire type 2
      {0x45, 1, 2, 3, 4},                    // wire type 5
      {0x43, 0x08, 0x01, 0x4B, 0x4C, 0x44},  // group with a nested group
  };
  for (const Bytes& field : unknown) {
    SCOPED_TRACE(::testing::PrintToString(field));
    const Bytes input = cat({field, {0x38, 0x01, 0x0A, 0x01, 's'}});
    Header h;
    ASSERT_FALSE(h.Unmarshal(input));
    EXPECT_EQ(h.GetService(), "s");
    EXPECT_EQ(Bytes(h.Unrecognized().begin(), h.Unrecognized().end()), field);
    const Bytes want = cat({{0x0A, 0x01, 's', 0x38, 0x01}, field});
    EXPECT_EQ(encode(h), want);
    auto clone = h.Clone();
    EXPECT_EQ(*dynamic_cast<Header&>(*clone).Marshal(), want);
  }
}

// Unknown fields are kept in arrival order, also when known fields come between them.
TEST(HeaderTest, UnknownFieldsKeepArrivalOrder) {
  const Bytes input = {0x50, 0x01, 0x0A, 0x01, 's', 0x40, 0x02, 0xF8, 0x3E, 0x03};
  Header h;
  ASSERT_FALSE(h.Unmarshal(input));
  const Bytes want = {0x0A, 0x01, 's', 0x50, 0x01, 0x40, 0x02, 0xF8, 0x3E, 0x03};
  EXPECT_EQ(encode(h), want);
}

struct BadInput {
  const char* name;
  Bytes input;
  std::string text;
};

class HeaderDecodeErrorTest : public ::testing::TestWithParam<BadInput> {};

// Each malformed input fails with the decoder's own text.
TEST_P(HeaderDecodeErrorTest, FailsWithText) {
  EXPECT_EQ(errorText(GetParam().input), GetParam().text);
}

const Bytes kTenContinuation(10, 0xFF);

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderDecodeErrorTest,
    ::testing::Values(
        BadInput{"service_as_varint", {0x08, 0x01}, "proto: wrong wireType = 0 for field Service"},
        BadInput{"method_as_fixed64", {0x11}, "proto: wrong wireType = 1 for field Method"},
        BadInput{"error_as_varint", {0x18, 0x00}, "proto: wrong wireType = 0 for field Error"},
        BadInput{"metadata_as_fixed32", {0x25}, "proto: wrong wireType = 5 for field MetaData"},
        BadInput{"seq_as_bytes", {0x2A, 0x00}, "proto: wrong wireType = 2 for field Seq"},
        BadInput{"type_as_group", {0x33}, "proto: wrong wireType = 3 for field Type"},
        BadInput{"status_as_bytes", {0x3A}, "proto: wrong wireType = 2 for field Status"},
        BadInput{"end_group", {0x04}, "proto: Header: wiretype end group for non-group"},
        BadInput{"end_group_field_8", {0x44}, "proto: Header: wiretype end group for non-group"},
        BadInput{"tag_zero", {0x00}, "proto: Header: illegal tag 0 (wire type 0)"},
        BadInput{"tag_zero_wire_7", {0x07}, "proto: Header: illegal tag 0 (wire type 7)"},
        BadInput{"tag_negative", varint(0x400000000ULL),
                 "proto: Header: illegal tag -2147483648 (wire type 17179869184)"},
        BadInput{"truncated_key", {0x80}, "unexpected EOF"},
        BadInput{"seq_without_value", {0x28}, "unexpected EOF"},
        BadInput{"truncated_seq", {0x28, 0x80}, "unexpected EOF"},
        BadInput{"eleven_byte_varint", cat({{0x28}, kTenContinuation, {0x01}}),
                 "proto: integer overflow"},
        BadInput{"eleven_byte_key", cat({kTenContinuation, {0x01}}), "proto: integer overflow"},
        BadInput{"string_past_end", {0x0A, 0x05, 'a'}, "unexpected EOF"},
        BadInput{"string_without_length", {0x12}, "unexpected EOF"},
        BadInput{"negative_length", cat({{0x0A}, varint(1ULL << 63)}),
                 "proto: negative length found during unmarshaling"},
        BadInput{"position_overflow", cat({{0x0A}, varint((1ULL << 63) - 1)}),
                 "proto: negative length found during unmarshaling"},
        BadInput{"overlong_length", {0x1A, 0xFF, 0xFF, 0x03, 'x'}, "unexpected EOF"},
        BadInput{"entry_past_end", {0x22, 0x05, 0x0A, 0x03, 'a'}, "unexpected EOF"},
        BadInput{"entry_key_past_entry",
                 {0x22, 0x02, 0x0A, 0x05, 'a', 'b', 'c', 'd', 'e'},
                 "unexpected EOF"},
        BadInput{"entry_end_group", {0x22, 0x01, 0x1C}, "proto: unexpected end of group"},
        BadInput{"entry_negative_length", cat({{0x22, 0x0B, 0x0A}, varint(1ULL << 63)}),
                 "proto: negative length found during unmarshaling"},
        BadInput{"unknown_varint_eof", {0x40}, "unexpected EOF"},
        BadInput{"unknown_fixed64_short", {0x41, 1, 2, 3}, "unexpected EOF"},
        BadInput{"unknown_fixed32_short", {0x45, 1}, "unexpected EOF"},
        BadInput{"unknown_bytes_short", {0x42, 0x04, 'a'}, "unexpected EOF"},
        BadInput{"unknown_bytes_negative", cat({{0x42}, varint(1ULL << 63)}),
                 "proto: negative length found during unmarshaling"},
        BadInput{"unknown_group_open", {0x43, 0x40, 0x01}, "unexpected EOF"},
        BadInput{"unknown_group_short_field", {0x43, 0x41, 1}, "unexpected EOF"},
        BadInput{"unknown_wire_6", {0x46}, "proto: illegal wireType 6"},
        BadInput{"unknown_wire_7", {0x47}, "proto: illegal wireType 7"},
        BadInput{"group_wire_7_inside", {0x43, 0x4F}, "proto: illegal wireType 7"},
        BadInput{"unknown_varint_overflow", cat({{0x40}, kTenContinuation, {0x01}}),
                 "proto: integer overflow"}),
    [](const ::testing::TestParamInfo<BadInput>& p) { return std::string(p.param.name); });

// Without a map the meta getters give empty and false; SetMeta creates the map.
TEST(HeaderTest, MetaWithoutMap) {
  Header h;
  EXPECT_EQ(h.GetMeta("k"), "");
  EXPECT_FALSE(h.MetaIsExist("k"));
  h.SetMeta("k", "v");
  ASSERT_NE(h.GetMetaData(), nullptr);
  EXPECT_EQ(h.GetMeta("k"), "v");
  h.SetMeta("k", "w");
  EXPECT_EQ(h.GetMetaData()->size(), 1u);
  EXPECT_EQ(h.GetMeta("k"), "w");
}

// A clone shares the meta-data map with its source but not the other fields.
TEST(HeaderTest, CloneSharesMetaOnly) {
  Header source = exampleCall();
  auto clone = source.Clone();
  clone->SetMeta("added", "1");
  EXPECT_EQ(source.GetMeta("added"), "1");
  clone->SetService("other");
  clone->SetSeq(8);
  EXPECT_EQ(source.GetService(), "names");
  EXPECT_EQ(source.GetSeq(), 7u);

  // A header without a map: the clone's SetMeta makes a map of its own.
  Header bare;
  auto bareClone = bare.Clone();
  bareClone->SetMeta("k", "v");
  EXPECT_FALSE(bare.MetaIsExist("k"));
}

// CopyFrom into a header that held a call before gives what Clone gives: every field of the
// source and nothing of what the header held, the source's map shared and its kept bytes
// written back; a source without a map or kept bytes leaves the header without them.
TEST(HeaderTest, CopyFromReplacesEverythingAndSharesTheMap) {
  Header full;
  ASSERT_FALSE(full.Unmarshal(cat({kExampleCall, {0x1A, 0x01, 'e', 0x38, 0x02, 0x40, 0x01}})));
  Header bare;
  bare.SetService("s");
  bare.SetSeq(9);

  Header h;
  h.CopyFrom(full);
  EXPECT_EQ(encode(h), encode(full));
  EXPECT_EQ(h.GetMetaData(), full.GetMetaData());
  h.SetMeta("added", "1");
  EXPECT_EQ(full.GetMeta("added"), "1");
  h.SetService("other");
  EXPECT_EQ(full.GetService(), "names");

  h.CopyFrom(bare);
  EXPECT_EQ(encode(h), encode(bare));
  EXPECT_EQ(h.GetMetaData(), nullptr);
  EXPECT_TRUE(h.Unrecognized().empty());
  EXPECT_EQ(h.GetError(), "");
  EXPECT_EQ(h.GetStatus(), 0u);
}

// Reset drops every field, the map reference and the kept bytes; the old map is untouched.
TEST(HeaderTest, ResetDropsEverything) {
  Header h;
  ASSERT_FALSE(h.Unmarshal(cat({kExampleCall, {0x40, 0x01}})));
  MetaPtr meta = h.GetMetaData();
  h.Reset();
  EXPECT_TRUE(encode(h).empty());
  EXPECT_EQ(h.GetMetaData(), nullptr);
  EXPECT_EQ(meta->at("app"), "demo");
}

// skipHeader gives the length of one field, key included, and matches groups by depth.
TEST(HeaderTest, SkipHeaderLengths) {
  struct Case {
    Bytes input;
    std::size_t want;
  };
  const Case cases[] = {
      {{0x40, 0x96, 0x01, 0xFF}, 3},
      {{0x41, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 9},
      {{0x42, 0x02, 'a', 'b', 'c'}, 4},
      {{0x45, 1, 2, 3, 4}, 5},
      {{0x43, 0x4B, 0x4C, 0x44, 0x40}, 4},
      {{0x43, 0x0C}, 2},  // any end group closes the open group
  };
  for (const Case& c : cases) {
    auto n = skipHeader(c.input);
    ASSERT_TRUE(n.has_value()) << ::testing::PrintToString(c.input) << n.error().Text();
    EXPECT_EQ(*n, c.want) << ::testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace tessel::proto
