/*
 * Encodes and decodes a message of two strings, App as field 1 and Name as field 2, in the
 * protobuf wire format. Encoding measures with Size, then fills the buffer from its end towards
 * its front, so each length is written after the bytes it counts. Decoding walks forward, and
 * fields it does not know are measured by skipMoxname and kept as raw bytes, which encoding puts
 * after the known fields. String gives a readable form of the two strings.
 */
#include "namepb/moxname.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace namepb {

const base::Error ErrInvalidLengthMoxname("proto: negative length found during unmarshaling");
const base::Error ErrIntOverflowMoxname("proto: integer overflow");
const base::Error ErrUnexpectedEndOfGroupMoxname("proto: unexpected end of group");

namespace {

// Positions and lengths follow the wire's signed 64-bit arithmetic: a length that reads as
// negative, or a position that would pass the largest signed value, is an invalid length.
constexpr std::uint64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// Each varint byte carries 7 bits, so 127 takes 1 byte, 128 takes 2 and the largest value 10.
std::size_t sovMoxname(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes `v` so that it ends just before `offset`; the offset of its first byte.
std::size_t encodeVarintMoxname(std::uint8_t* buf, std::size_t offset, std::uint64_t v) {
  // The size is needed first because a varint's low bits come first. For 300 and offset 10 it
  // starts at 8, writes 0xAC and 0x02, and returns 8.
  offset -= sovMoxname(v);
  std::size_t base = offset;
  while (v >= 0x80) {
    buf[offset++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  buf[offset] = static_cast<std::uint8_t>(v);
  return base;
}

// Writes key, length and bytes of a string field so that they end just before `i`.
std::size_t putStringBackwards(std::uint8_t* buf, std::size_t i, std::uint8_t key,
                               const std::string& s) {
  // Nothing here checks for room: the caller must have compared the buffer with Size. "ab" with
  // `i` = 10 puts the text at 8, its length at 7 and the key at 6, and returns 6.
  i -= s.size();
  std::memcpy(buf + i, s.data(), s.size());
  i = encodeVarintMoxname(buf, i, s.size());
  buf[--i] = key;
  return i;
}

// A varint of at most 10 bytes; bits past the 64th are dropped.
std::expected<std::uint64_t, base::Error> readVarint(std::span<const std::uint8_t> data,
                                                     std::size_t& pos) {
  std::uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Ten bytes use shifts 0 to 63. The test comes before the end-of-data test, so ten
    // continuation bytes give the overflow error even when the input stops there.
    if (shift >= 64) {
      return std::unexpected(ErrIntOverflowMoxname);
    }
    if (pos >= data.size()) {
      return std::unexpected(base::ErrUnexpectedEOF);
    }
    const std::uint8_t b = data[pos++];
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) {
      return v;
    }
  }
}

base::Error shortBuffer(std::size_t need, std::size_t have) {
  return base::Error(
      fmt::format("proto: buffer of {} bytes is too short for namepb.Data of {}", have, need));
}

}  // namespace

// Must agree byte for byte with MarshalToSizedBuffer. An empty string is left out entirely; "ab"
// counts 1 key byte, 1 length byte and 2 of text, so 4.
std::size_t Data::Size() const {
  std::size_t n = 0;
  if (!App.empty()) {
    n += 1 + sovMoxname(App.size()) + App.size();
  }
  if (!Name.empty()) {
    n += 1 + sovMoxname(Name.size()) + Name.size();
  }
  return n + unrecognized_.size();
}

// The marshal methods call Size afresh and do not read this cached value.
std::size_t Data::XXX_Size() const {
  sizeCache_ = Size();
  return sizeCache_;
}

// The message ends at the end of `buf`; in a larger buffer the bytes in front of it are left
// untouched. The result is the number of bytes written.
std::expected<std::size_t, base::Error> Data::MarshalToSizedBuffer(
    std::span<std::uint8_t> buf) const {
  const std::size_t size = Size();
  if (buf.size() < size) {
    return std::unexpected(shortBuffer(size, buf.size()));
  }
  std::size_t i = buf.size();
  // Written first so that it comes out last: the finished order is App, Name, unknown fields.
  if (!unrecognized_.empty()) {
    i -= unrecognized_.size();
    std::memcpy(buf.data() + i, unrecognized_.data(), unrecognized_.size());
  }
  if (!Name.empty()) {
    // A key is the field number shifted left by 3 plus the wire type: 2 * 8 + 2 = 0x12 here, and 1
    // * 8 + 2 = 0x0A for App.
    i = putStringBackwards(buf.data(), i, 0x12, Name);
  }
  if (!App.empty()) {
    i = putStringBackwards(buf.data(), i, 0x0A, App);
  }
  return buf.size() - i;
}

std::expected<std::size_t, base::Error> Data::MarshalTo(std::span<std::uint8_t> buf) const {
  const std::size_t size = Size();
  if (buf.size() < size) {
    return std::unexpected(shortBuffer(size, buf.size()));
  }
  // Cutting the buffer to the exact size makes the message start at its front. Without it, 4 bytes
  // in a buffer of 10 would land at offsets 6 to 9.
  return MarshalToSizedBuffer(buf.first(size));
}

std::expected<Bytes, base::Error> Data::Marshal() const {
  Bytes out(Size());
  auto n = MarshalToSizedBuffer(out);
  if (!n) {
    return std::unexpected(n.error());
  }
  return out;
}

base::Error Data::MarshalAppend(Bytes& out) const {
  const std::size_t start = out.size();
  out.resize(start + Size());
  // The span is taken after the resize, which may move the storage. On failure the old length is
  // restored, so earlier content survives.
  auto n = MarshalToSizedBuffer(std::span<std::uint8_t>(out).subspan(start));
  if (!n) {
    out.resize(start);
    return n.error();
  }
  return {};
}

void Data::Reset() {
  App.clear();
  Name.clear();
  unrecognized_.clear();
  sizeCache_ = 0;
}

// Merges into the present content, so call Reset first for a fresh message. A repeated string
// field keeps its last value, while unknown fields accumulate. After an error, the fields decoded
// before it stay set.
base::Error Data::Unmarshal(std::span<const std::uint8_t> data) {
  const std::size_t l = data.size();
  std::size_t iNdEx = 0;
  while (iNdEx < l) {
    const std::size_t preIndex = iNdEx;
    auto wire = readVarint(data, iNdEx);
    if (!wire) {
      return wire.error();
    }
    const auto fieldNum = static_cast<std::int32_t>(static_cast<std::uint32_t>(*wire >> 3));
    const int wireType = static_cast<int>(*wire & 0x7);
    if (wireType == 4) {
      return base::Error("proto: Data: wiretype end group for non-group");
    }
    if (fieldNum <= 0) {
      return base::Error(
          fmt::format("proto: Data: illegal tag {} (wire type {})", fieldNum, *wire));
    }
    switch (fieldNum) {
      case 1:
      case 2: {
        if (wireType != 2) {
          return base::Error(fmt::format("proto: wrong wireType = {} for field {}", wireType,
                                         fieldNum == 1 ? "App" : "Name"));
        }
        auto stringLen = readVarint(data, iNdEx);
        if (!stringLen) {
          return stringLen.error();
        }
        // The limit is compared by subtraction because adding a huge length to the position could
        // wrap around and pass the check below.
        if (*stringLen > kMaxInt64 || *stringLen > kMaxInt64 - iNdEx) {
          return ErrInvalidLengthMoxname;
        }
        const std::uint64_t postIndex = iNdEx + *stringLen;
        if (postIndex > l) {
          return base::ErrUnexpectedEOF;
        }
        (fieldNum == 1 ? App : Name)
            .assign(reinterpret_cast<const char*>(data.data()) + iNdEx,
                    static_cast<std::size_t>(*stringLen));
        iNdEx = static_cast<std::size_t>(postIndex);
        break;
      }
      default: {
        // Goes back to the key, so that the kept bytes hold the whole field and can be written out
        // again unchanged.
        iNdEx = preIndex;
        auto skippy = skipMoxname(data.subspan(iNdEx));
        if (!skippy) {
          return skippy.error();
        }
        if (*skippy > kMaxInt64 - iNdEx) {
          return ErrInvalidLengthMoxname;
        }
        // The skipped length may exceed the input: a one-byte key of a fixed 8-byte field gives 9
        // even if only 3 bytes follow.
        if (iNdEx + *skippy > l) {
          return base::ErrUnexpectedEOF;
        }
        unrecognized_.insert(unrecognized_.end(), data.begin() + static_cast<std::ptrdiff_t>(iNdEx),
                             data.begin() + static_cast<std::ptrdiff_t>(iNdEx + *skippy));
        iNdEx += *skippy;
        break;
      }
    }
  }
  return {};
}

// Returns the length of the first field in `data`, key included, taking a group with everything
// nested in it as one field. The bytes 1B 08 01 1C open a group, hold one varint field and close
// it, giving 4.
std::expected<std::size_t, base::Error> skipMoxname(std::span<const std::uint8_t> data) {
  const std::size_t l = data.size();
  // May run past `l` (a fixed-size or length-delimited field that the input cuts short); it
  // never passes the largest signed 64-bit value.
  std::uint64_t iNdEx = 0;
  int depth = 0;
  while (iNdEx < l) {
    std::size_t pos = static_cast<std::size_t>(iNdEx);
    auto wire = readVarint(data, pos);
    if (!wire) {
      return std::unexpected(wire.error());
    }
    iNdEx = pos;
    const int wireType = static_cast<int>(*wire & 0x7);
    switch (wireType) {
      case 0: {
        auto v = readVarint(data, pos);
        if (!v) {
          return std::unexpected(v.error());
        }
        iNdEx = pos;
        break;
      }
      case 1:
        // Not checked against `l`: outside a group the caller compares the result, and inside one
        // the loop ends and reports unexpected end of data.
        iNdEx += 8;
        break;
      case 2: {
        auto length = readVarint(data, pos);
        if (!length) {
          return std::unexpected(length.error());
        }
        if (*length > kMaxInt64 || *length > kMaxInt64 - pos) {
          return std::unexpected(ErrInvalidLengthMoxname);
        }
        iNdEx = pos + *length;
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) {
          return std::unexpected(ErrUnexpectedEndOfGroupMoxname);
        }
        --depth;
        break;
      case 5:
        iNdEx += 4;
        break;
      default:
        return std::unexpected(base::Error(fmt::format("proto: illegal wireType {}", wireType)));
    }
    // A plain field returns after one pass; within a group the loop goes on until the outermost
    // end marker.
    if (depth == 0) {
      return static_cast<std::size_t>(iNdEx);
    }
  }
  return std::unexpected(base::ErrUnexpectedEOF);
}

namespace {

// One byte sequence of valid UTF-8 at the front of `s` (its length), or 0.
std::size_t utf8Rune(std::string_view s) {
  // `s` must not be empty. Lead bytes C0 and C1 could only begin overlong forms, and those above
  // F4 only values past 0x10FFFF, so both are refused.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  std::uint32_t min = 0;
  std::uint32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) {
    return 0;
  }
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses what the lead byte alone cannot: overlong forms such as E0 80 80, and surrogates such
  // as ED A0 80, which decodes to 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// The text form's quoted string: C escapes for quotes, backslashes and control bytes, octal for
// bytes that are not valid UTF-8; valid UTF-8 stays as it is.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x80) {
          if (const std::size_t n = utf8Rune(s.substr(i)); n > 0) {
            out.append(s.substr(i, n));
            // The whole sequence is consumed here, so `continue` must bypass the single step at
            // the loop's end. An invalid sequence instead escapes one byte and tries again at the
            // next.
            i += n;
            continue;
          }
        }
        if (c < 0x20 || c >= 0x7F) {
          // Always three digits, so a digit that follows in the text is not read as part of the
          // escape: byte 1 then '2' gives \0012.
          out += fmt::format("\\{:03o}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace

// Unknown fields are not shown. App "a" and Name "b" give App:"a" Name:"b", and a message with
// both empty gives an empty string.
std::string Data::String() const {
  std::string out;
  if (!App.empty()) {
    out += "App:";
    appendQuoted(out, App);
  }
  if (!Name.empty()) {
    if (!out.empty()) {
      out += ' ';
    }
    out += "Name:";
    appendQuoted(out, Name);
  }
  return out;
}

}  // namespace namepb
