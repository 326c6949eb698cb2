// Our Data encoder and decoder agree with the Protocol Buffers runtime (a dynamic message over
// the registered descriptor) on random messages, in both directions, unknown fields included;
// and on mangled bytes, whatever the runtime accepts we accept with the same meaning.

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "namepb/moxname.hpp"

namespace namepb {
namespace {

namespace pb = google::protobuf;

constexpr int kRounds = 2000;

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

  // Valid UTF-8 (the runtime checks it for proto3 strings) with the characters the text form
  // escapes, empty now and then, and lengths across the varint widths.
  std::string text() {
    static const char* const kPieces[] = {"a",    "Z",    "0",  " ",    "_", "\xC3\xA9",
                                          "\"",   "\\",   "\n", "\t",   "'", "\xE4\xB8\xAD",
                                          "\x7F", "\x01", "g_", "\x00", "%", "\xF0\x9F\x98\x80"};
    std::string s;
    const auto n = below(3) == 0 ? 0 : below(16);
    for (std::uint64_t i = 0; i < n; ++i) {
      const char* piece = kPieces[below(std::size(kPieces))];
      s.append(piece, *piece == '\0' ? 1 : std::char_traits<char>::length(piece));
    }
    if (chance(3)) {
      s.assign(100 + below(20000), 'x');
    }
    return s;
  }

 private:
  std::mt19937_64 g_;
};

// Random unknown fields (numbers 3 and up) of every wire type, groups nested.
void addUnknown(Random& r, pb::UnknownFieldSet& set, int depth = 0) {
  const int field = static_cast<int>(3 + r.below(r.chance(20) ? (1 << 29) - 4 : 40));
  switch (r.below(depth < 2 ? 5 : 4)) {
    case 0:
      set.AddVarint(field, r.number());
      break;
    case 1:
      set.AddFixed64(field, r.number());
      break;
    case 2:
      set.AddFixed32(field, static_cast<std::uint32_t>(r.number()));
      break;
    case 3: {
      std::string payload(r.below(40), '\0');
      for (char& c : payload) {
        c = static_cast<char>(r.below(256));
      }
      set.AddLengthDelimited(field, payload);
      break;
    }
    default: {
      pb::UnknownFieldSet* group = set.AddGroup(field);
      const auto n = r.below(3);
      for (std::uint64_t i = 0; i < n; ++i) {
        addUnknown(r, *group, depth + 1);
      }
      break;
    }
  }
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string Serialized(const pb::UnknownFieldSet& set) {
  std::string s;
  set.SerializeToString(&s);
  return s;
}

// Whether any key in `wire` (nested ones included) is 2^32 or more. The runtime reads keys as
// 32-bit numbers and drops the rest; our decoder reads 64 bits and takes the field number from
// them, so such inputs are read differently on purpose.
bool HasWideKey(const std::string& wire) {
  const Bytes b = ToBytes(wire);
  std::size_t pos = 0;
  const auto varint = [&](std::uint64_t& v) {
    v = 0;
    for (unsigned shift = 0; shift < 64 && pos < b.size(); shift += 7) {
      const std::uint8_t c = b[pos++];
      v |= static_cast<std::uint64_t>(c & 0x7F) << shift;
      if (c < 0x80) {
        return true;
      }
    }
    return false;
  };
  while (pos < b.size()) {
    std::uint64_t key = 0;
    std::uint64_t v = 0;
    if (!varint(key)) {
      return false;
    }
    if (key >> 32 != 0) {
      return true;
    }
    switch (key & 7) {
      case 0:
        if (!varint(v)) {
          return false;
        }
        break;
      case 1:
        pos += 8;
        break;
      case 2:
        if (!varint(v) || v > b.size()) {
          return false;
        }
        pos += static_cast<std::size_t>(v);
        break;
      case 5:
        pos += 4;
        break;
      default:  // groups: their fields follow as a flat sequence
        break;
    }
  }
  return false;
}

class DataPropertyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Register());
    d_ = DataDescriptor();
    ASSERT_NE(d_, nullptr);
    app_ = d_->FindFieldByName("App");
    name_ = d_->FindFieldByName("Name");
    ASSERT_NE(app_, nullptr);
    ASSERT_NE(name_, nullptr);
  }

  std::unique_ptr<pb::Message> NewDynamic() {
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(d_)->New());
  }

  // A random runtime message: fields set or not, unknown fields or not.
  std::unique_ptr<pb::Message> RandomDynamic(Random& r) {
    auto m = NewDynamic();
    const pb::Reflection* refl = m->GetReflection();
    refl->SetString(m.get(), app_, r.text());
    refl->SetString(m.get(), name_, r.text());
    const auto n = r.chance(50) ? 0 : r.below(6);
    for (std::uint64_t i = 0; i < n; ++i) {
      addUnknown(r, *refl->MutableUnknownFields(m.get()));
    }
    return m;
  }

  void ExpectSame(const Data& d, const pb::Message& m, const std::string& what) {
    const pb::Reflection* refl = m.GetReflection();
    EXPECT_EQ(d.App, refl->GetString(m, app_)) << what;
    EXPECT_EQ(d.Name, refl->GetString(m, name_)) << what;
    EXPECT_EQ(ToString(Bytes(d.Unrecognized().begin(), d.Unrecognized().end())),
              Serialized(refl->GetUnknownFields(m)))
        << what;
  }

  pb::DynamicMessageFactory factory_;
  const pb::Descriptor* d_ = nullptr;
  const pb::FieldDescriptor* app_ = nullptr;
  const pb::FieldDescriptor* name_ = nullptr;
};

// Runtime to us: the runtime's encoding of a random message decodes to the same fields and
// unknown bytes, and our encoding of it is the runtime's byte for byte.
TEST_F(DataPropertyTest, DecodesTheRuntimesEncoding) {
  Random r(1);
  for (int i = 0; i < kRounds; ++i) {
    auto m = RandomDynamic(r);
    const std::string wire = m->SerializeAsString();
    Data d;
    ASSERT_FALSE(d.Unmarshal(ToBytes(wire))) << i;
    ExpectSame(d, *m, "round " + std::to_string(i));
    EXPECT_EQ(ToString(*d.Marshal()), wire) << i;
    EXPECT_EQ(d.Size(), m->ByteSizeLong()) << i;
  }
}

// Us to the runtime: our encoding of a random message (unknown bytes got from the runtime's
// own) parses there to the same fields and re-encodes to the same bytes.
TEST_F(DataPropertyTest, RuntimeDecodesOurEncoding) {
  Random r(2);
  for (int i = 0; i < kRounds; ++i) {
    pb::UnknownFieldSet unknown;
    const auto n = r.chance(50) ? 0 : r.below(6);
    for (std::uint64_t k = 0; k < n; ++k) {
      addUnknown(r, unknown);
    }
    Data d;
    ASSERT_FALSE(d.Unmarshal(ToBytes(Serialized(unknown))));
    d.App = r.text();
    d.Name = r.text();
    const Bytes ours = *d.Marshal();
    auto m = NewDynamic();
    ASSERT_TRUE(m->ParseFromString(ToString(ours))) << i;
    ExpectSame(d, *m, "round " + std::to_string(i));
    EXPECT_EQ(m->SerializeAsString(), ToString(ours)) << i;

    // The generic operations work on it: the runtime's text form of the converted message
    // (unknown fields left out, which the text form cannot read back) reads back to the same
    // fields, and so does our own text form.
    Data known = d;
    known.XXX_DiscardUnknown();
    auto converted = ToProto(known);
    ASSERT_TRUE(converted.has_value()) << converted.error().Text();
    std::string text;
    ASSERT_TRUE(pb::TextFormat::PrintToString(**converted, &text));
    auto parsed = NewDynamic();
    ASSERT_TRUE(pb::TextFormat::ParseFromString(text, parsed.get())) << i;
    Data back;
    ASSERT_FALSE(FromProto(*parsed, back));
    EXPECT_EQ(back, known) << i;

    auto fromOurs = NewDynamic();
    ASSERT_TRUE(pb::TextFormat::ParseFromString(d.String(), fromOurs.get())) << i;
    EXPECT_EQ(fromOurs->GetReflection()->GetString(*fromOurs, app_), d.App) << i;
    EXPECT_EQ(fromOurs->GetReflection()->GetString(*fromOurs, name_), d.Name) << i;
  }
}

// Fields in any order and repeated, unknown fields between them: the last occurrence of a field
// wins in both, and both keep the unknown fields in the order they came.
TEST_F(DataPropertyTest, AgreesOnShuffledStreams) {
  Random r(3);
  for (int i = 0; i < kRounds; ++i) {
    std::string wire;
    const auto n = r.below(10);
    for (std::uint64_t k = 0; k < n; ++k) {
      if (r.chance(50)) {
        auto m = NewDynamic();
        m->GetReflection()->SetString(m.get(), r.chance(50) ? app_ : name_,
                                      r.chance(10) ? std::string() : r.text());
        // The runtime omits an empty proto3 field; write it by hand now and then.
        wire += m->SerializeAsString();
        if (r.chance(10)) {
          wire += r.chance(50) ? std::string("\x0A\x00", 2) : std::string("\x12\x00", 2);
        }
      } else {
        pb::UnknownFieldSet unknown;
        addUnknown(r, unknown);
        wire += Serialized(unknown);
      }
    }
    auto m = NewDynamic();
    ASSERT_TRUE(m->ParseFromString(wire)) << i;
    Data d;
    ASSERT_FALSE(d.Unmarshal(ToBytes(wire))) << i;
    ExpectSame(d, *m, "round " + std::to_string(i));
    EXPECT_EQ(ToString(*d.Marshal()), m->SerializeAsString()) << i;
  }
}

// Mangled encodings (bytes flipped, cut, inserted): whenever the runtime accepts the input, our
// decoder accepts it too with the same fields and the same unknown fields (compared through
// the runtime, which re-encodes them canonically). The runtime refuses more than we do (strings
// that are not UTF-8, end groups that name another field), so only this direction holds, with
// two differences by design: keys past 32 bits are read differently (left out), and a known
// field of another wire type is an unknown field there and an error here.
TEST_F(DataPropertyTest, AcceptsWhatTheRuntimeAccepts) {
  pb::LogSilencer quiet;  // the runtime logs every string that is not UTF-8
  Random r(4);
  int accepted = 0;
  for (int i = 0; i < kRounds * 5; ++i) {
    std::string wire = RandomDynamic(r)->SerializeAsString();
    const auto edits = 1 + r.below(3);
    for (std::uint64_t k = 0; k < edits && !wire.empty(); ++k) {
      const auto at = r.below(wire.size());
      switch (r.below(3)) {
        case 0:
          wire[at] = static_cast<char>(r.below(256));
          break;
        case 1:
          wire.resize(at);
          break;
        default:
          wire.insert(wire.begin() + static_cast<std::ptrdiff_t>(at),
                      static_cast<char>(r.below(256)));
          break;
      }
    }
    Data d;
    const base::Error err = d.Unmarshal(ToBytes(wire));
    auto m = NewDynamic();
    if (!m->ParseFromString(wire) || HasWideKey(wire)) {
      continue;
    }
    const pb::Reflection* refl = m->GetReflection();
    if (err && err.Text().starts_with("proto: wrong wireType = ")) {
      // The runtime keeps a known field of another wire type as an unknown field; our decoder
      // refuses it.
      const pb::UnknownFieldSet& unknown = refl->GetUnknownFields(*m);
      bool knownNumber = false;
      for (int k = 0; k < unknown.field_count(); ++k) {
        knownNumber =
            knownNumber || unknown.field(k).number() == 1 || unknown.field(k).number() == 2;
      }
      EXPECT_TRUE(knownNumber) << i << ": " << err.Text();
      continue;
    }
    ++accepted;
    ASSERT_FALSE(err) << i << ": " << err.Text();
    EXPECT_EQ(d.App, refl->GetString(*m, app_)) << i;
    EXPECT_EQ(d.Name, refl->GetString(*m, name_)) << i;
    auto again = NewDynamic();
    ASSERT_TRUE(again->ParseFromString(ToString(*d.Marshal()))) << i;
    EXPECT_EQ(again->SerializeAsString(), m->SerializeAsString()) << i;
  }
  // Enough inputs survive the mangling for the comparison to mean something.
  EXPECT_GT(accepted, kRounds / 2);
}

}  // namespace
}  // namespace namepb
