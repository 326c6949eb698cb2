#include "namepb/moxname.hpp"

#include <zlib.h>

#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "tessel/codec/proto/codec.hpp"

namespace namepb {
namespace {

namespace pb = google::protobuf;

Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) {
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A Data with kept unknown bytes, as only the decoder can make one.
Data WithUnknown(std::string app, std::string name, const Bytes& unknown) {
  Data d;
  EXPECT_FALSE(d.Unmarshal(unknown));
  d.App = std::move(app);
  d.Name = std::move(name);
  return d;
}

Bytes Unknown(const Data& d) { return Bytes(d.Unrecognized().begin(), d.Unrecognized().end()); }

// The encoder writes App, Name, then the kept unknown bytes, omitting empty fields, with
// varint lengths; Size is always the encoding's length.
TEST(DataTest, Encode) {
  struct Case {
    std::string name;
    Data data;
    Bytes want;
  };
  const std::string long_app(128, 'x');  // a length of two varint bytes
  const std::vector<Case> cases = {
      {"empty", Data(), {}},
      {"both", Data("a", "b"), B({0x0A, 0x01, 0x61, 0x12, 0x01, 0x62})},
      {"app_only", Data("ab", ""), B({0x0A, 0x02, 0x61, 0x62})},
      {"name_only", Data("", "b"), B({0x12, 0x01, 0x62})},
      {"long_app", Data(long_app, ""),
       Cat(B({0x0A, 0x80, 0x01}), Bytes(long_app.begin(), long_app.end()))},
      {"unknown_last", WithUnknown("a", "b", B({0x1A, 0x00, 0x18, 0x05})),
       B({0x0A, 0x01, 0x61, 0x12, 0x01, 0x62, 0x1A, 0x00, 0x18, 0x05})},
  };
  for (const Case& c : cases) {
    auto got = c.data.Marshal();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(c.data.Size(), c.want.size()) << c.name;
    Bytes appended = B({0xEE});
    EXPECT_FALSE(c.data.MarshalAppend(appended)) << c.name;
    EXPECT_EQ(appended, Cat(B({0xEE}), c.want)) << c.name;
  }
}

// MarshalToSizedBuffer ends the encoding at the end of the buffer and MarshalTo starts it at the
// front; neither touches the rest, and a buffer too short is refused without a write.
TEST(DataTest, MarshalIntoBuffers) {
  const Data d("a", "b");
  const Bytes want = B({0x0A, 0x01, 0x61, 0x12, 0x01, 0x62});

  Bytes buf(9, 0xEE);
  auto n = d.MarshalToSizedBuffer(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(buf, Cat(B({0xEE, 0xEE, 0xEE}), want));

  buf.assign(9, 0xEE);
  n = d.MarshalTo(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(buf, Cat(want, B({0xEE, 0xEE, 0xEE})));

  for (std::size_t size : {0, 1, 5}) {
    buf.assign(size, 0xEE);
    EXPECT_FALSE(d.MarshalToSizedBuffer(buf).has_value()) << size;
    EXPECT_FALSE(d.MarshalTo(buf).has_value()) << size;
    EXPECT_EQ(buf, Bytes(size, 0xEE)) << size;
  }
  // The empty message fits the empty buffer.
  EXPECT_EQ(Data().MarshalTo({}).value_or(99), 0u);
}

struct DecodeCase {
  std::string name;
  Bytes in;
  std::string err;  // empty: success
  std::string app;
  std::string name_field;
  Bytes unknown;
};

// What the decoder accepts, what it keeps, and every error text, with the fields decoded before
// an error left in place.
TEST(DataTest, Decode) {
  const Bytes ff9 = B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  const std::vector<DecodeCase> cases = {
      {"empty", {}, "", "", "", {}},
      {"both", B({0x0A, 0x01, 0x61, 0x12, 0x01, 0x62}), "", "a", "b", {}},
      {"unknown_kept", B({0x0A, 0x01, 0x61, 0x1A, 0x00}), "", "a", "", B({0x1A, 0x00})},
      {"last_wins", B({0x0A, 0x01, 0x61, 0x0A, 0x01, 0x62}), "", "b", "", {}},
      {"empty_field", B({0x0A, 0x00, 0x12, 0x00}), "", "", "", {}},
      {"unknown_kinds_in_order",
       B({0x18, 0x96, 0x01, 0x0A, 0x01, 0x61, 0x21, 1,    2,    3,    4,    5,    6,
          7,    8,    0x2D, 1,    2,    3,    4,    0x33, 0x08, 0x01, 0x3B, 0x3C, 0x34}),
       "", "a", "", B({0x18, 0x96, 0x01, 0x21, 1, 2,    3,    4,    5,    6,    7,   8,
                       0x2D, 1,    2,    3,    4, 0x33, 0x08, 0x01, 0x3B, 0x3C, 0x34})},
      // The field number is the key shifted right by 3 taken as a signed 32-bit number, so
      // 2^32 + 1 is field 1.
      {"field_number_wraps", B({0x8A, 0x80, 0x80, 0x80, 0x80, 0x01, 0x01, 0x61}), "", "a", "", {}},
      {"wrong_wire_app", B({0x08}), "proto: wrong wireType = 0 for field App", "", "", {}},
      {"wrong_wire_app_fixed",
       B({0x0D, 1, 2, 3, 4}),
       "proto: wrong wireType = 5 for field App",
       "",
       "",
       {}},
      {"wrong_wire_name",
       B({0x0A, 0x01, 0x61, 0x11}),
       "proto: wrong wireType = 1 for field Name",
       "a",
       "",
       {}},
      {"tag_zero", B({0x00}), "proto: Data: illegal tag 0 (wire type 0)", "", "", {}},
      {"tag_zero_wire_one", B({0x01}), "proto: Data: illegal tag 0 (wire type 1)", "", "", {}},
      {"tag_negative",
       B({0x80, 0x80, 0x80, 0x80, 0x40}),
       "proto: Data: illegal tag -2147483648 (wire type 17179869184)",
       "",
       "",
       {}},
      {"end_group", B({0x0C}), "proto: Data: wiretype end group for non-group", "", "", {}},
      {"end_group_field_zero",
       B({0x04}),
       "proto: Data: wiretype end group for non-group",
       "",
       "",
       {}},
      {"length_beyond_input", B({0x0A, 0x05, 0x61}), "unexpected EOF", "", "", {}},
      {"no_length", B({0x0A}), "unexpected EOF", "", "", {}},
      {"key_cut", B({0x8A}), "unexpected EOF", "", "", {}},
      {"length_cut", B({0x0A, 0x81}), "unexpected EOF", "", "", {}},
      {"after_field", B({0x0A, 0x01, 0x61, 0x12}), "unexpected EOF", "a", "", {}},
      {"key_overflow", Cat(ff9, B({0xFF, 0x01})), "proto: integer overflow", "", "", {}},
      {"length_overflow",
       Cat(B({0x0A}), Cat(ff9, B({0xFF, 0x01}))),
       "proto: integer overflow",
       "",
       "",
       {}},
      // 10 bytes are allowed: the top bit makes the length negative.
      {"length_negative",
       Cat(B({0x0A}), Cat(ff9, B({0x01}))),
       "proto: negative length found during unmarshaling",
       "",
       "",
       {}},
      // 2^63 - 1 passes the largest position.
      {"position_overflows",
       B({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
       "proto: negative length found during unmarshaling",
       "",
       "",
       {}},
      {"length_huge",
       B({0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}),
       "unexpected EOF",
       "",
       "",
       {}},
      {"unknown_varint_cut", B({0x18, 0x96}), "unexpected EOF", "", "", {}},
      {"unknown_fixed64_cut", B({0x19, 1, 2, 3}), "unexpected EOF", "", "", {}},
      {"unknown_fixed32_cut", B({0x1D, 1, 2, 3}), "unexpected EOF", "", "", {}},
      {"unknown_bytes_cut", B({0x1A, 0x05, 0x00}), "unexpected EOF", "", "", {}},
      {"unknown_bytes_negative",
       Cat(B({0x1A}), Cat(ff9, B({0x01}))),
       "proto: negative length found during unmarshaling",
       "",
       "",
       {}},
      {"unknown_bytes_overflow",
       Cat(B({0x1A}), Cat(ff9, B({0xFF, 0x01}))),
       "proto: integer overflow",
       "",
       "",
       {}},
      {"unknown_group_open", B({0x1B, 0x08, 0x01}), "unexpected EOF", "", "", {}},
      {"unknown_group_field_cut", B({0x1B, 0x19, 1, 2}), "unexpected EOF", "", "", {}},
      {"wire_type_6", B({0x0A, 0x01, 0x61, 0x1E}), "proto: illegal wireType 6", "a", "", {}},
      {"wire_type_7", B({0x1F}), "proto: illegal wireType 7", "", "", {}},
      {"wire_type_7_in_group", B({0x1B, 0x0F, 0x1C}), "proto: illegal wireType 7", "", "", {}},
  };
  for (const DecodeCase& c : cases) {
    Data d;
    base::Error err = d.Unmarshal(c.in);
    EXPECT_EQ(err.Text(), c.err) << c.name;
    EXPECT_EQ(d.App, c.app) << c.name;
    EXPECT_EQ(d.Name, c.name_field) << c.name;
    EXPECT_EQ(Unknown(d), c.unknown) << c.name;
    if (c.err == "unexpected EOF") {
      EXPECT_TRUE(err.Is(base::ErrUnexpectedEOF)) << c.name;
    }
  }
}

// The named error values are the ones returned, so callers can tell them apart by identity.
TEST(DataTest, NamedErrors) {
  Data d;
  EXPECT_TRUE(d.Unmarshal(B({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}))
                  .Is(ErrInvalidLengthMoxname));
  EXPECT_TRUE(d.Unmarshal(B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}))
                  .Is(ErrIntOverflowMoxname));
  // An end group with no group open only reaches the skipper directly: the decoder refuses a
  // top-level end group first.
  auto skipped = skipMoxname(B({0x1C}));
  ASSERT_FALSE(skipped.has_value());
  EXPECT_TRUE(skipped.error().Is(ErrUnexpectedEndOfGroupMoxname));
  EXPECT_EQ(skipped.error().Text(), "proto: unexpected end of group");
}

// skipMoxname measures one field, groups by depth (their numbers are not matched), and may
// report a length past the input, which its caller refuses.
TEST(DataTest, Skip) {
  struct Case {
    Bytes in;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {B({0x18, 0x96, 0x01, 0x00}), 3},
      {B({0x19, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 9},
      {B({0x1D, 1, 2, 3, 4}), 5},
      {B({0x1A, 0x02, 0x61, 0x62, 0x63}), 4},
      {B({0x1B, 0x23, 0x08, 0x01, 0x24, 0x1C, 0x00}), 6},
      {B({0x1B, 0x0C}), 2},
      {B({0x1A, 0x05}), 7},
      {B({0x19}), 9},
  };
  for (const Case& c : cases) {
    auto n = skipMoxname(c.in);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, c.want);
  }
  EXPECT_EQ(skipMoxname({}).error().Text(), "unexpected EOF");
}

// Decoding goes over what the message holds: fields that come replace, the others stay, and
// unknown bytes are appended; Reset clears everything, the cached size included.
TEST(DataTest, DecodeOverAndReset) {
  Data d = WithUnknown("x", "y", B({0x18, 0x01}));
  ASSERT_FALSE(d.Unmarshal(B({0x12, 0x01, 0x62, 0x20, 0x02})));
  EXPECT_EQ(d.App, "x");
  EXPECT_EQ(d.Name, "b");
  EXPECT_EQ(Unknown(d), B({0x18, 0x01, 0x20, 0x02}));
  EXPECT_EQ(d.XXX_Size(), 3u + 3u + 4u);
  EXPECT_EQ(d.CachedSize(), 10u);

  d.XXX_DiscardUnknown();
  EXPECT_EQ(*d.Marshal(), B({0x0A, 0x01, 0x78, 0x12, 0x01, 0x62}));

  d.Reset();
  EXPECT_EQ(d, Data());
  EXPECT_EQ(d.CachedSize(), 0u);
  EXPECT_EQ(d.Size(), 0u);
}

// The compact text form: non-empty fields as name:"value" separated by a blank, with escapes
// for quotes, backslashes, control bytes and bytes that are not UTF-8.
TEST(DataTest, String) {
  struct Case {
    Data data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Data(), ""},
      {Data("a", "b"), R"(App:"a" Name:"b")"},
      {Data("", "b"), R"(Name:"b")"},
      {Data("game", ""), R"(App:"game")"},
      {Data("q\"\\\n\r\t\x01\x7F", ""), R"(App:"q\"\\\n\r\t\001\177")"},
      {Data("\xC3\xA9\xE4\xB8\xAD", "\xFF\xC3"),
       "App:\"\xC3\xA9\xE4\xB8\xAD\" Name:\"\\377\\303\""},
      {WithUnknown("a", "", B({0x18, 0x01})), R"(App:"a")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.data.String(), c.want);
  }
}

std::string Gunzip(std::span<const std::uint8_t> in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(64 * 1024, '\0');
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Descriptor() is the gzip-compressed "moxname.proto" with Data at index 0, the same file that
// Register puts into the runtime's process-wide pool under "namepb.Data".
TEST(DataTest, DescriptorAndRegistration) {
  ASSERT_FALSE(Register());
  EXPECT_FALSE(Register());  // later calls return the first result

  auto [compressed, index] = Data::Descriptor();
  EXPECT_EQ(index, std::vector<int>{0});
  pb::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(Gunzip(compressed)));
  EXPECT_EQ(file.name(), "moxname.proto");
  EXPECT_EQ(file.package(), "namepb");
  EXPECT_EQ(file.syntax(), "proto3");
  ASSERT_EQ(file.message_type_size(), 1);
  const pb::DescriptorProto& data = file.message_type(0);
  EXPECT_EQ(data.name(), "Data");
  ASSERT_EQ(data.field_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const pb::FieldDescriptorProto& f = data.field(i);
    EXPECT_EQ(f.name(), i == 0 ? "App" : "Name");
    EXPECT_EQ(f.json_name(), f.name());
    EXPECT_EQ(f.number(), i + 1);
    EXPECT_EQ(f.type(), pb::FieldDescriptorProto::TYPE_STRING);
    EXPECT_EQ(f.label(), pb::FieldDescriptorProto::LABEL_OPTIONAL);
  }

  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  const pb::Descriptor* byName = pool->FindMessageTypeByName("namepb.Data");
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(byName, DataDescriptor());
  ASSERT_NE(pool->FindFileByName("moxname.proto"), nullptr);
  EXPECT_EQ(byName->file(), pool->FindFileByName("moxname.proto"));
  pb::FileDescriptorProto registered;
  byName->file()->CopyTo(&registered);
  // CopyTo leaves json_name out unless asked.
  byName->file()->CopyJsonNameTo(&registered);
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(registered, file));
}

// The legacy operations: XXX_Marshal appends, through the runtime when deterministic, with the
// same bytes; XXX_Merge is the runtime's merge.
TEST(DataTest, LegacyOperations) {
  ASSERT_FALSE(Register());
  const Data d = WithUnknown("a", "b", B({0x18, 0x07}));
  for (bool deterministic : {false, true}) {
    auto out = d.XXX_Marshal(B({0xEE}), deterministic);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(*out, Cat(B({0xEE}), *d.Marshal())) << deterministic;
  }

  Data m("a", "");
  ASSERT_FALSE(m.XXX_Merge(Data("", "b")));
  EXPECT_EQ(m, Data("a", "b"));
  ASSERT_FALSE(m.XXX_Merge(WithUnknown("c", "", B({0x18, 0x07}))));
  EXPECT_EQ(m, WithUnknown("c", "b", B({0x18, 0x07})));

  Data u;
  ASSERT_FALSE(u.XXX_Unmarshal(B({0x0A, 0x01, 0x61})));
  EXPECT_EQ(u, Data("a", ""));
}

// The codec "proto" uses the message's own encoder and decoder: its bytes, its error texts, and
// a decode that starts from a reset message.
TEST(DataTest, ThroughTheCodec) {
  const tessel::proto::codec codec;
  Data d = WithUnknown("old", "old", B({0x18, 0x01}));
  ASSERT_FALSE(codec.Decode(B({0x12, 0x01, 0x62}), &d));
  EXPECT_EQ(d, Data("", "b"));
  EXPECT_EQ(codec.Decode(B({0x08}), &d).Text(), "proto: wrong wireType = 0 for field App");

  const Data both("a", "b");
  auto bytes = codec.Encode(&both);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, B({0x0A, 0x01, 0x61, 0x12, 0x01, 0x62}));
  Bytes frame = B({0xEE});
  EXPECT_FALSE(codec.EncodeAppend(&both, frame));
  EXPECT_EQ(frame, Cat(B({0xEE}), *bytes));
}

}  // namespace
}  // namespace namepb
