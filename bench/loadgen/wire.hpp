#pragma once

// Our RPC frames written and read byte by byte from their layout, with no part of the
// framework's own codec: a 12-byte fixed part (magic AC DF, protocol type 0, a reserved byte,
// the big-endian total length and header length), the header message, then the body.
//
// Header fields used here: 1 Service, 2 Method, 3 Error (strings), 4 MetaData entries, 5 Seq,
// 6 Type, 7 Status (varints). A reply carries Type 12.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench::wire {

inline constexpr std::size_t kFixed = 12;
inline constexpr std::uint8_t kMagic0 = 0xAC;
inline constexpr std::uint8_t kMagic1 = 0xDF;
inline constexpr std::uint32_t kTypeReply = 12;

inline constexpr int kFieldService = 1;
inline constexpr int kFieldMethod = 2;
inline constexpr int kFieldError = 3;
inline constexpr int kFieldMetaData = 4;
inline constexpr int kFieldSeq = 5;
inline constexpr int kFieldType = 6;
inline constexpr int kFieldStatus = 7;

inline void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline void PutBytesField(std::string& out, int field, std::string_view bytes) {
  PutVarint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

inline void PutVarintField(std::string& out, int field, std::uint64_t v) {
  PutVarint(out, static_cast<std::uint64_t>(field) << 3);
  PutVarint(out, v);
}

inline void PutBE32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

inline std::uint32_t GetBE32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Appends the fixed part for a header of `header_len` bytes and a body of `body_len` bytes.
inline void PutFixed(std::string& out, std::size_t header_len, std::size_t body_len) {
  out.push_back(static_cast<char>(kMagic0));
  out.push_back(static_cast<char>(kMagic1));
  out.push_back(0);  // protocol type: RPC message
  out.push_back(0);  // reserved
  PutBE32(out, static_cast<std::uint32_t>(kFixed + header_len + body_len));
  PutBE32(out, static_cast<std::uint32_t>(header_len));
}

// The header of a call: Service, Method, an optional meta-data pair, Seq (fields in ascending
// order, defaults omitted).
inline std::string CallHeader(std::string_view service, std::string_view method, std::uint64_t seq,
                              std::string_view meta_key = {}, std::string_view meta_value = {}) {
  std::string h;
  if (!service.empty()) {
    PutBytesField(h, kFieldService, service);
  }
  if (!method.empty()) {
    PutBytesField(h, kFieldMethod, method);
  }
  if (!meta_key.empty()) {
    std::string entry;
    PutBytesField(entry, 1, meta_key);
    PutBytesField(entry, 2, meta_value);
    PutBytesField(h, kFieldMetaData, entry);
  }
  if (seq != 0) {
    PutVarintField(h, kFieldSeq, seq);
  }
  return h;
}

// Appends one whole frame.
inline void PutFrame(std::string& out, std::string_view header, std::string_view body) {
  PutFixed(out, header.size(), body.size());
  out.append(header);
  out.append(body);
}

// Reads a varint at p (< end); nullopt when it runs past end or past 10 bytes.
inline std::optional<std::uint64_t> GetVarint(const unsigned char*& p, const unsigned char* end) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10 && p < end; ++i) {
    const unsigned char b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      return v;
    }
  }
  return std::nullopt;
}

// One field of a header as it lies in the bytes.
struct Field {
  int number = 0;
  int wire_type = 0;
  std::uint64_t varint = 0;  // wire type 0
  std::string_view bytes;    // wire type 2: the payload
  std::string_view raw;      // the whole field, key included
};

// Walks the fields of a message; `Next` yields false at the end and sets `bad` on bytes that
// are not a well-formed message (only wire types 0, 1, 2 and 5 are accepted).
class FieldReader {
 public:
  explicit FieldReader(std::string_view msg)
      : p_(reinterpret_cast<const unsigned char*>(msg.data())), end_(p_ + msg.size()) {}

  bool Next(Field& f) {
    if (p_ == end_ || bad_) {
      return false;
    }
    const unsigned char* start = p_;
    auto key = GetVarint(p_, end_);
    if (!key || (*key >> 3) == 0 || (*key >> 3) > 0x1FFFFFFF) {
      return Fail();
    }
    f.number = static_cast<int>(*key >> 3);
    f.wire_type = static_cast<int>(*key & 7);
    f.bytes = {};
    f.varint = 0;
    switch (f.wire_type) {
      case 0: {
        auto v = GetVarint(p_, end_);
        if (!v) {
          return Fail();
        }
        f.varint = *v;
        break;
      }
      case 1:
      case 5: {
        const std::size_t n = f.wire_type == 1 ? 8 : 4;
        if (static_cast<std::size_t>(end_ - p_) < n) {
          return Fail();
        }
        p_ += n;
        break;
      }
      case 2: {
        auto n = GetVarint(p_, end_);
        if (!n || *n > static_cast<std::uint64_t>(end_ - p_)) {
          return Fail();
        }
        f.bytes = {reinterpret_cast<const char*>(p_), static_cast<std::size_t>(*n)};
        p_ += *n;
        break;
      }
      default:
        return Fail();
    }
    f.raw = {reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start)};
    return true;
  }

  bool Bad() const { return bad_; }

 private:
  bool Fail() {
    bad_ = true;
    return false;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  bool bad_ = false;
};

// What a client needs from a reply header.
struct ReplyHeader {
  std::uint64_t seq = 0;
  std::uint32_t type = 0;
  std::uint32_t status = 0;
  std::string_view error;
};

inline std::optional<ReplyHeader> ParseReplyHeader(std::string_view header) {
  ReplyHeader r;
  FieldReader fr(header);
  Field f;
  while (fr.Next(f)) {
    if (f.number == kFieldSeq && f.wire_type == 0) {
      r.seq = f.varint;
    } else if (f.number == kFieldType && f.wire_type == 0) {
      r.type = static_cast<std::uint32_t>(f.varint);
    } else if (f.number == kFieldStatus && f.wire_type == 0) {
      r.status = static_cast<std::uint32_t>(f.varint);
    } else if (f.number == kFieldError && f.wire_type == 2) {
      r.error = f.bytes;
    }
  }
  if (fr.Bad()) {
    return std::nullopt;
  }
  return r;
}

// The header of the reply to `call`: every field kept in its place, Type set to 12 (written
// after the fields numbered below it, as an encoder in field order does). nullopt when the
// call's header is not a well-formed message.
inline std::optional<std::string> ReplyHeaderFor(std::string_view call) {
  std::string out;
  out.reserve(call.size() + 2);
  bool typed = false;
  FieldReader fr(call);
  Field f;
  while (fr.Next(f)) {
    if (f.number == kFieldType) {
      continue;
    }
    if (f.number > kFieldType && !typed) {
      PutVarintField(out, kFieldType, kTypeReply);
      typed = true;
    }
    out.append(f.raw);
  }
  if (fr.Bad()) {
    return std::nullopt;
  }
  if (!typed) {
    PutVarintField(out, kFieldType, kTypeReply);
  }
  return out;
}

// The next whole frame at the front of `in`.
struct FrameView {
  std::string_view header;
  std::string_view body;
  std::size_t size = 0;  // bytes the frame takes in `in`
};

enum class FrameStatus { kFrame, kNeedMore, kBad };

// A frame longer than `max_total` is bad: a reader buffers whole frames.
inline FrameStatus NextFrame(std::string_view in, std::size_t max_total, FrameView& fv) {
  if (in.size() < kFixed) {
    return FrameStatus::kNeedMore;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  if (p[0] != kMagic0 || p[1] != kMagic1 || p[2] != 0) {
    return FrameStatus::kBad;
  }
  const std::uint32_t total = GetBE32(p + 4);
  const std::uint32_t hlen = GetBE32(p + 8);
  if (total < kFixed || hlen > total - kFixed || total > max_total) {
    return FrameStatus::kBad;
  }
  if (in.size() < total) {
    return FrameStatus::kNeedMore;
  }
  fv.header = in.substr(kFixed, hlen);
  fv.body = in.substr(kFixed + hlen, total - kFixed - hlen);
  fv.size = total;
  return FrameStatus::kFrame;
}

}  // namespace bench::wire
