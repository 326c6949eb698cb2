// Our header encoder and decoder agree with the Protocol Buffers runtime (a dynamic message over
// the registered descriptor) on random headers, in both directions, unknown fields included.

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "tessel/codec/proto/descriptor.hpp"
#include "tessel/codec/proto/header.hpp"

namespace tessel::proto {
namespace {

namespace pb = google::protobuf;

constexpr int kRounds = 400;

class Random {
 public:
  explicit Random(std::uint64_t seed) : g_(seed) {}

  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(g_);
  }
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }

  // Numbers of every varint width, zero included.
  std::uint64_t number() {
    const auto bits = below(65);
    if (bits == 0) {
      return 0;
    }
    const std::uint64_t top = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
    return std::uniform_int_distribution<std::uint64_t>(0, top)(g_);
  }

  // Valid UTF-8 (the runtime checks it for proto3 strings), empty now and then.
  std::string text() {
    static const char* const kPieces[] = {
        "a",      "Z",    "0",   " ", "-", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
        "tessel", "\x7F", "\x01"};
    std::string s;
    const auto n = below(3) == 0 ? 0 : below(12);
    for (std::uint64_t i = 0; i < n; ++i) {
      s += kPieces[below(std::size(kPieces))];
    }
    if (chance(3)) {
      s.assign(200 + below(200), 'x');  // a length of two varint bytes
    }
    return s;
  }

 private:
  std::mt19937_64 g_;
};

void putVarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void putKey(Bytes& out, std::uint32_t field, int wireType) {
  putVarint(out, (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wireType));
}

void putBytes(Bytes& out, std::uint32_t field, const std::string& s) {
  putKey(out, field, 2);
  putVarint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// One unknown field (number 8 and up, groups closed by their own number), canonical form.
void putUnknown(Random& r, Bytes& out, int depth = 0) {
  const auto field = static_cast<std::uint32_t>(8 + r.below(r.chance(20) ? 100000 : 40));
  switch (r.below(depth < 2 ? 5 : 4)) {
    case 0:
      putKey(out, field, 0);
      putVarint(out, r.number());
      break;
    case 1:
      putKey(out, field, 1);
      for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::uint8_t>(r.below(256)));
      }
      break;
    case 2: {
      putKey(out, field, 2);
      Bytes payload(r.below(20));
      for (auto& b : payload) {
        b = static_cast<std::uint8_t>(r.below(256));
      }
      putVarint(out, payload.size());
      out.insert(out.end(), payload.begin(), payload.end());
      break;
    }
    case 3:
      putKey(out, field, 5);
      for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(r.below(256)));
      }
      break;
    default: {
      putKey(out, field, 3);
      const auto n = r.below(3);
      for (std::uint64_t i = 0; i < n; ++i) {
        putUnknown(r, out, depth + 1);
      }
      putKey(out, field, 4);
      break;
    }
  }
}

// A random stream of header fields: known ones (repeated now and then, zero values included),
// meta-data entries (missing parts, repeated keys) and unknown fields, in any order.
Bytes randomStream(Random& r) {
  Bytes out;
  const auto n = r.below(14);
  std::string lastKey = "k";
  for (std::uint64_t i = 0; i < n; ++i) {
    switch (r.below(6)) {
      case 0:
        putBytes(out, static_cast<std::uint32_t>(1 + r.below(3)), r.text());
        break;
      case 1:
      case 2: {
        Bytes entry;
        const std::string key = r.chance(10) ? lastKey : r.text();
        lastKey = key;
        if (!r.chance(10)) {
          putBytes(entry, 1, key);
        }
        if (!r.chance(10)) {
          putBytes(entry, 2, r.text());
        }
        putKey(out, 4, 2);
        putVarint(out, entry.size());
        out.insert(out.end(), entry.begin(), entry.end());
        break;
      }
      case 3: {
        putKey(out, static_cast<std::uint32_t>(5 + r.below(3)), 0);
        putVarint(out, r.number());
        break;
      }
      default:
        putUnknown(r, out);
        break;
    }
  }
  return out;
}

class HeaderPropertyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(RegisterHeaderDescriptor());
    d_ = HeaderDescriptor();
    ASSERT_NE(d_, nullptr);
  }

  std::unique_ptr<pb::Message> newDynamic() {
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(d_)->New());
  }

  // The runtime's encoding with map entries in key order, which is also ours.
  static Bytes deterministic(const pb::Message& m) {
    std::string s;
    {
      pb::io::StringOutputStream stream(&s);
      pb::io::CodedOutputStream out(&stream);
      out.SetSerializationDeterministic(true);
      m.SerializeToCodedStream(&out);
    }
    return Bytes(s.begin(), s.end());
  }

  const pb::FieldDescriptor* field(const char* name) const { return d_->FindFieldByName(name); }

  // Every field of `h` equals the dynamic message's.
  void expectSameFields(const Header& h, const pb::Message& m) const {
    const pb::Reflection* r = m.GetReflection();
    EXPECT_EQ(h.GetService(), r->GetString(m, field("Service")));
    EXPECT_EQ(h.GetMethod(), r->GetString(m, field("Method")));
    EXPECT_EQ(h.GetError(), r->GetString(m, field("Error")));
    EXPECT_EQ(h.GetSeq(), r->GetUInt64(m, field("Seq")));
    EXPECT_EQ(h.GetType(), r->GetUInt32(m, field("Type")));
    EXPECT_EQ(h.GetStatus(), r->GetUInt32(m, field("Status")));
    MetaMap theirs;
    const pb::FieldDescriptor* meta = field("MetaData");
    for (int i = 0; i < r->FieldSize(m, meta); ++i) {
      const pb::Message& entry = r->GetRepeatedMessage(m, meta, i);
      const pb::Reflection* er = entry.GetReflection();
      theirs[er->GetString(entry, entry.GetDescriptor()->FindFieldByNumber(1))] =
          er->GetString(entry, entry.GetDescriptor()->FindFieldByNumber(2));
    }
    EXPECT_EQ(h.GetMetaData() ? *h.GetMetaData() : MetaMap(), theirs);
  }

  pb::DynamicMessageFactory factory_;
  const pb::Descriptor* d_ = nullptr;
};

// Any stream of fields decodes to the same values with both, and re-encodes to the same bytes
// (known fields in order, then the unknown ones as they came); a Clone re-encodes them too.
TEST_F(HeaderPropertyTest, DecodeAgreesOnRandomStreams) {
  Random r(1);
  int compared = 0;
  for (int round = 0; round < kRounds; ++round) {
    const Bytes input = randomStream(r);
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << " input " << ::testing::PrintToString(input));
    Header ours;
    ASSERT_FALSE(ours.Unmarshal(input));
    auto theirs = newDynamic();
    ASSERT_TRUE(theirs->ParseFromArray(input.data(), static_cast<int>(input.size())));
    expectSameFields(ours, *theirs);

    std::string unknown;
    theirs->GetReflection()->GetUnknownFields(*theirs).SerializeToString(&unknown);
    EXPECT_EQ(Bytes(ours.Unrecognized().begin(), ours.Unrecognized().end()),
              Bytes(unknown.begin(), unknown.end()));

    const Bytes encoded = *ours.Marshal();
    EXPECT_EQ(*dynamic_cast<Header&>(*ours.Clone()).Marshal(), encoded);
    // With a repeated key the dynamic message keeps every entry when it encodes (the values
    // above agree: the later pair wins in both), so only unique keys compare as bytes.
    const int entries = theirs->GetReflection()->FieldSize(*theirs, field("MetaData"));
    if (static_cast<std::size_t>(entries) ==
        (ours.GetMetaData() ? ours.GetMetaData()->size() : 0)) {
      EXPECT_EQ(encoded, deterministic(*theirs));
      ++compared;
    }
  }
  // Most rounds have unique keys, so the byte comparison ran on most of them.
  EXPECT_GT(compared, kRounds / 2);
}

// A random header that we encode is read by the runtime with the same values, and the
// runtime's encoding of it decodes back to our header.
TEST_F(HeaderPropertyTest, EncodeAgreesOnRandomHeaders) {
  Random r(2);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    Header h;
    h.SetService(r.text());
    h.SetMethod(r.text());
    h.SetError(r.text());
    h.SetSeq(r.number());
    h.SetType(static_cast<std::uint32_t>(r.number()));
    h.SetStatus(static_cast<std::uint32_t>(r.number()));
    const auto pairs = r.below(5);
    for (std::uint64_t i = 0; i < pairs; ++i) {
      h.SetMeta(r.text(), r.text());
    }
    const Bytes encoded = *h.Marshal();
    EXPECT_EQ(encoded.size(), h.Size());
    auto theirs = newDynamic();
    ASSERT_TRUE(theirs->ParseFromArray(encoded.data(), static_cast<int>(encoded.size())));
    expectSameFields(h, *theirs);
    EXPECT_TRUE(theirs->GetReflection()->GetUnknownFields(*theirs).empty());

    // The runtime's own, non-deterministic, map order.
    std::string wire;
    ASSERT_TRUE(theirs->SerializeToString(&wire));
    Header back;
    ASSERT_FALSE(back.Unmarshal(Bytes(wire.begin(), wire.end())));
    expectSameFields(back, *theirs);
    EXPECT_EQ(*back.Marshal(), encoded);
  }
}

// Unknown fields that the runtime adds come through our decoder unchanged.
TEST_F(HeaderPropertyTest, RuntimeUnknownFieldsSurvive) {
  Random r(3);
  for (int round = 0; round < kRounds / 4; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    auto theirs = newDynamic();
    const pb::Reflection* refl = theirs->GetReflection();
    refl->SetString(theirs.get(), field("Service"), r.text());
    refl->SetUInt64(theirs.get(), field("Seq"), r.number());
    pb::UnknownFieldSet* unknown = refl->MutableUnknownFields(theirs.get());
    unknown->AddVarint(static_cast<int>(8 + r.below(50)), r.number());
    unknown->AddFixed32(static_cast<int>(8 + r.below(50)), static_cast<std::uint32_t>(r.number()));
    unknown->AddLengthDelimited(static_cast<int>(8 + r.below(50)), r.text());
    pb::UnknownFieldSet* group = unknown->AddGroup(static_cast<int>(8 + r.below(50)));
    group->AddFixed64(1, r.number());

    std::string wire;
    ASSERT_TRUE(theirs->SerializeToString(&wire));
    Header ours;
    ASSERT_FALSE(ours.Unmarshal(Bytes(wire.begin(), wire.end())));
    expectSameFields(ours, *theirs);
    std::string unknownWire;
    unknown->SerializeToString(&unknownWire);
    EXPECT_EQ(Bytes(ours.Unrecognized().begin(), ours.Unrecognized().end()),
              Bytes(unknownWire.begin(), unknownWire.end()));
    EXPECT_EQ(*ours.Marshal(), Bytes(wire.begin(), wire.end()));
  }
}

// Damaged streams (flipped bits, cuts, random bytes) either fail or decode to a header whose
// encoding decodes to the same encoding again; nothing reads outside the input (ASan builds).
TEST_F(HeaderPropertyTest, DamagedStreamsAreSafe) {
  Random r(4);
  int accepted = 0;
  for (int round = 0; round < 20 * kRounds; ++round) {
    Bytes input = randomStream(r);
    switch (r.below(3)) {
      case 0:
        if (!input.empty()) {
          input[r.below(input.size())] ^= static_cast<std::uint8_t>(1u << r.below(8));
        }
        break;
      case 1:
        input.resize(r.below(input.size() + 1));
        break;
      default:
        for (auto& b : input) {
          b = static_cast<std::uint8_t>(r.below(256));
        }
        break;
    }
    // Exactly the input's bytes, so that a read past the end is caught.
    auto exact = std::make_unique<std::uint8_t[]>(input.size());
    std::copy(input.begin(), input.end(), exact.get());
    Header h;
    if (h.Unmarshal(std::span<const std::uint8_t>(exact.get(), input.size()))) {
      continue;
    }
    ++accepted;
    const Bytes once = *h.Marshal();
    Header again;
    ASSERT_FALSE(again.Unmarshal(once)) << ::testing::PrintToString(input);
    ASSERT_EQ(*again.Marshal(), once) << ::testing::PrintToString(input);
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace tessel::proto
