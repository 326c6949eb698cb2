/*
 * Encodes and decodes the RPC header message in Protocol Buffers wire format by hand, without the
 * protobuf runtime. Decoding walks the input with a bounds-checked cursor, dispatches on the field
 * number, and hands fields it does not know to skipHeader, whose length tells how many raw bytes
 * to keep. Encoding first computes the exact size and then writes through a raw pointer, so the
 * size pass and the write pass must agree on which fields appear. Copies share the meta-data map
 * and the kept unknown bytes through shared pointers, while the strings and numbers are separate.
 */
#include "tessel/codec/proto/header.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <typeinfo>

#include <fmt/format.h>

namespace tessel::proto {

const base::Error ErrIntOverflowHeader("proto: integer overflow");
const base::Error ErrInvalidLengthHeader("proto: negative length found during unmarshaling");
const base::Error ErrUnexpectedEndOfGroupHeader("proto: unexpected end of group");

namespace {

constexpr std::uint64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// Each byte carries seven bits, so 127 takes one byte and 300 takes two. Zero still takes one
// byte.
std::size_t varintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The leading 1 is the key, which fits one byte for field numbers up to 15.
std::size_t stringFieldSize(std::string_view s) { return 1 + varintSize(s.size()) + s.size(); }

// Both parts count even when empty, as MarshalAppend writes both: "app" with an empty value gives
// 5 + 2 = 7.
std::size_t entrySize(const std::string& key, const std::string& value) {
  return stringFieldSize(key) + stringFieldSize(value);
}

// A cursor over the input: every read checks the bounds and gives the decoder's error texts.
class Cursor {
 public:
  Cursor(std::span<const std::uint8_t> data, std::size_t pos = 0) : data_(data), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  // Does no check of its own; callers pass positions already known to lie within the input.
  void seek(std::size_t pos) { pos_ = pos; }

  // A varint of at most 10 bytes that must end before `end`.
  std::expected<std::uint64_t, base::Error> varint(std::size_t end) {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      // Shifts 0 to 63 allow ten bytes. This test comes before the end check, so ten continuation
      // bytes at the very end of the input report overflow, not EOF. Of the tenth byte only the
      // lowest bit fits; the others are shifted out.
      if (shift >= 64) {
        return std::unexpected(ErrIntOverflowHeader);
      }
      if (pos_ >= end) {
        return std::unexpected(base::ErrUnexpectedEOF);
      }
      const std::uint8_t b = data_[pos_++];
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) {
        return v;
      }
    }
  }

  // A length-prefixed byte string that must end by `end`.
  std::expected<std::string_view, base::Error> bytes(std::size_t end) {
    auto len = varint(end);
    if (!len) {
      return std::unexpected(len.error());
    }
    // The length and the position after it are signed 64-bit numbers on the wire's terms.
    if (*len > kMaxInt64 || *len > kMaxInt64 - pos_) {
      return std::unexpected(ErrInvalidLengthHeader);
    }
    if (pos_ + *len > end) {
      return std::unexpected(base::ErrUnexpectedEOF);
    }
    // The view points into the input, so callers copy it before the input goes away.
    std::string_view s(reinterpret_cast<const char*>(data_.data()) + pos_,
                       static_cast<std::size_t>(*len));
    pos_ += static_cast<std::size_t>(*len);
    return s;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_;
};

}  // namespace

// Outside a group the first field ends the loop; a start group keeps it running until depth is
// back at zero. For 43 4B 4C 44 the depth goes 1, 2, 1, 0 and the result is 4. End groups are
// matched by depth alone, not by field number. The result can exceed data.size() for a fixed-width
// or length-prefixed field, so callers must compare it before using it.
std::expected<std::size_t, base::Error> skipHeader(std::span<const std::uint8_t> data) {
  const std::size_t l = data.size();
  Cursor c(data);
  int depth = 0;
  while (c.pos() < l) {
    auto wire = c.varint(l);
    if (!wire) {
      return std::unexpected(wire.error());
    }
    const int wireType = static_cast<int>(*wire & 0x7);
    std::uint64_t next = c.pos();  // may run past the end: the caller checks
    switch (wireType) {
      case 0: {
        auto v = c.varint(l);
        if (!v) {
          return std::unexpected(v.error());
        }
        next = c.pos();
        break;
      }
      case 1:
        next += 8;
        break;
      case 2: {
        auto len = c.varint(l);
        if (!len) {
          return std::unexpected(len.error());
        }
        if (*len > kMaxInt64 || *len > kMaxInt64 - c.pos()) {
          return std::unexpected(ErrInvalidLengthHeader);
        }
        next = c.pos() + *len;
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) {
          return std::unexpected(ErrUnexpectedEndOfGroupHeader);
        }
        --depth;
        break;
      case 5:
        next += 4;
        break;
      default:
        return std::unexpected(base::Error(fmt::format("proto: illegal wireType {}", wireType)));
    }
    if (depth == 0) {
      return static_cast<std::size_t>(next);
    }
    if (next > l) {
      // Inside a group: a field that runs past the end cannot be followed by its end group.
      return std::unexpected(base::ErrUnexpectedEOF);
    }
    c.seek(static_cast<std::size_t>(next));
  }
  // Reached on empty input or when the input ends with a group still open.
  return std::unexpected(base::ErrUnexpectedEOF);
}

// The copy refers to the same meta-data map, so a later SetMeta on either header shows in both. If
// the source has no map yet, each header creates its own.
std::unique_ptr<tessel::Header> Header::Clone() const { return std::make_unique<Header>(*this); }

void Header::CopyFrom(const tessel::Header& source) {
  // An exact type match, so an object of a class derived from this one takes the general path
  // below.
  if (typeid(source) == typeid(Header)) {
    // The strings keep their storage: a header reused call after call allocates nothing.
    *this = static_cast<const Header&>(source);
    return;
  }
  tessel::Header::CopyFrom(source);
  // The kept bytes belong to the previous contents and would otherwise be encoded after the copied
  // fields.
  unrecognized_.reset();
}

// Returns an empty string both for a missing key and for an empty value; MetaIsExist tells the two
// apart.
std::string Header::GetMeta(std::string_view key) const {
  if (!metaData_) {
    return {};
  }
  auto it = metaData_->find(key);
  return it == metaData_->end() ? std::string() : it->second;
}

bool Header::MetaIsExist(std::string_view key) const {
  return metaData_ && metaData_->contains(key);
}

void Header::Reset() {
  service_.clear();
  method_.clear();
  error_.clear();
  // Drops the reference instead of clearing the map, because clones or callers may still hold it.
  metaData_.reset();
  seq_ = 0;
  type_ = 0;
  status_ = 0;
  unrecognized_.reset();
}

void Header::SetMeta(std::string key, std::string value) {
  if (!metaData_) {
    metaData_ = std::make_shared<MetaMap>();
  }
  (*metaData_)[std::move(key)] = std::move(value);
}

// The span refers to shared storage and stays valid only while this header or a copy still holds
// that storage.
std::span<const std::uint8_t> Header::Unrecognized() const {
  return unrecognized_ ? std::span<const std::uint8_t>(*unrecognized_)
                       : std::span<const std::uint8_t>();
}

// Must mirror MarshalAppend condition for condition: the output is resized to this number and then
// written without bounds checks, so a field counted differently would overrun the buffer or leave
// stray bytes.
std::size_t Header::Size() const {
  std::size_t n = 0;
  for (const std::string* s : {&service_, &method_, &error_}) {
    if (!s->empty()) {
      n += stringFieldSize(*s);
    }
  }
  if (metaData_) {
    for (const auto& [key, value] : *metaData_) {
      // For app = demo the entry is 5 + 6 = 11 bytes, and with its key and length byte it adds 13.
      const std::size_t entry = entrySize(key, value);
      n += 1 + varintSize(entry) + entry;
    }
  }
  if (seq_ != 0) {
    n += 1 + varintSize(seq_);
  }
  if (type_ != 0) {
    n += 1 + varintSize(type_);
  }
  if (status_ != 0) {
    n += 1 + varintSize(status_);
  }
  return n + Unrecognized().size();
}

namespace {

// Writers at a position of storage already sized for them.
std::uint8_t* writeVarint(std::uint8_t* p, std::uint64_t v) {
  // Low seven bits go first, with the top bit set while more follow: 300 becomes AC 02.
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

// The key byte is the field number shifted left by three, plus the wire type: field 1 with wire
// type 2 is 0x0A.
std::uint8_t* writeString(std::uint8_t* p, std::uint8_t key, std::string_view s) {
  *p++ = key;
  p = writeVarint(p, s.size());
  // memcpy must not get a null pointer even for zero bytes, and an empty view may hold one.
  if (!s.empty()) {
    std::memcpy(p, s.data(), s.size());
  }
  return p + s.size();
}

}  // namespace

base::Error Header::MarshalAppend(Bytes& out) const {
  const std::size_t size = Size();
  const std::size_t start = out.size();
  // Reserving just the needed size would reallocate on nearly every append. With 60 of 64 bytes
  // used and 31 more needed, this reserves max(91, 128) = 128.
  if (out.capacity() - start < size) {
    // Geometric growth: a caller appends many frames to one buffer.
    out.reserve(std::max(start + size, 2 * out.capacity()));
  }
  out.resize(start + size);
  // Taken after the resize, which may move the storage.
  std::uint8_t* p = out.data() + start;
  if (!service_.empty()) {
    p = writeString(p, 0x0A, service_);
  }
  if (!method_.empty()) {
    p = writeString(p, 0x12, method_);
  }
  if (!error_.empty()) {
    p = writeString(p, 0x1A, error_);
  }
  if (metaData_) {
    for (const auto& [key, value] : *metaData_) {
      *p++ = 0x22;
      p = writeVarint(p, entrySize(key, value));
      p = writeString(p, 0x0A, key);
      p = writeString(p, 0x12, value);
    }
  }
  if (seq_ != 0) {
    *p++ = 0x28;
    p = writeVarint(p, seq_);
  }
  if (type_ != 0) {
    *p++ = 0x30;
    p = writeVarint(p, type_);
  }
  if (status_ != 0) {
    *p++ = 0x38;
    p = writeVarint(p, status_);
  }
  const auto unknown = Unrecognized();
  if (!unknown.empty()) {
    std::memcpy(p, unknown.data(), unknown.size());
  }
  return {};
}

std::expected<Bytes, base::Error> Header::Marshal() const {
  Bytes out;
  MarshalAppend(out);
  return out;
}

// Merges into what the header holds: absent fields keep their old values, and entries go into the
// existing map, which a clone may share. That is why the caller resets first.
base::Error Header::Unmarshal(std::span<const std::uint8_t> data) {
  const std::size_t l = data.size();
  Cursor c(data);
  Bytes unknown;
  // Works on a copy, since the stored bytes are const and may be shared with clones.
  if (unrecognized_) {
    unknown = *unrecognized_;
  }
  // Runs once on each way out, errors included, because it moves the collected bytes away.
  const auto keepUnknown = [&] {
    if (!unknown.empty()) {
      unrecognized_ = std::make_shared<const Bytes>(std::move(unknown));
    }
  };
  while (c.pos() < l) {
    // Marks the start of the key, so that an unknown field can be skipped and kept with its key.
    const std::size_t preIndex = c.pos();
    auto wire = c.varint(l);
    if (!wire) {
      keepUnknown();
      return wire.error();
    }
    // The number is cut to 32 bits and read as signed, so key 0x400000000 gives -2147483648 and is
    // rejected as an illegal tag.
    const auto fieldNum = static_cast<std::int32_t>(static_cast<std::uint32_t>(*wire >> 3));
    const int wireType = static_cast<int>(*wire & 0x7);
    // Tested before the field number, so the byte 04 reports a stray end group and not illegal tag
    // 0.
    if (wireType == 4) {
      keepUnknown();
      return base::Error("proto: Header: wiretype end group for non-group");
    }
    if (fieldNum <= 0) {
      keepUnknown();
      return base::Error(
          fmt::format("proto: Header: illegal tag {} (wire type {})", fieldNum, *wire));
    }
    static constexpr const char* kNames[] = {"",         "Service", "Method", "Error",
                                             "MetaData", "Seq",     "Type",   "Status"};
    // Fields 1 to 4 are length-delimited and 5 to 7 are varints. The range check above also keeps
    // the kNames index valid.
    if (fieldNum <= 7) {
      const int want = fieldNum <= 4 ? 2 : 0;
      if (wireType != want) {
        keepUnknown();
        return base::Error(
            fmt::format("proto: wrong wireType = {} for field {}", wireType, kNames[fieldNum]));
      }
    }
    base::Error err;
    switch (fieldNum) {
      case 1:
      case 2:
      case 3: {
        auto s = c.bytes(l);
        if (!s) {
          err = s.error();
          break;
        }
        std::string& field = fieldNum == 1 ? service_ : fieldNum == 2 ? method_ : error_;
        field.assign(*s);
        break;
      }
      case 4: {
        auto entry = c.bytes(l);
        if (!entry) {
          err = entry.error();
          break;
        }
        const std::size_t end = c.pos();
        // bytes() has checked the length and moved past the entry; this steps back to parse it in
        // place. An 11-byte entry ending at 29 is parsed from 18.
        c.seek(end - entry->size());
        if (!metaData_) {
          metaData_ = std::make_shared<MetaMap>();
        }
        std::string key;
        std::string value;
        // An entry is parsed inside its own length.
        while (!err && c.pos() < end) {
          const std::size_t entryPreIndex = c.pos();
          auto entryWire = c.varint(end);
          if (!entryWire) {
            err = entryWire.error();
            break;
          }
          // The wire type is ignored for fields 1 and 2: 08 01 'x' inside an entry reads as key x.
          const auto entryField = static_cast<std::int32_t>(*entryWire >> 3);
          if (entryField == 1 || entryField == 2) {
            auto s = c.bytes(end);
            if (!s) {
              err = s.error();
              break;
            }
            (entryField == 1 ? key : value).assign(*s);
          } else {
            // The span stops at the entry's end, so a skipped field cannot borrow bytes from the
            // fields after the entry.
            auto skippy = skipHeader(data.subspan(entryPreIndex, end - entryPreIndex));
            if (!skippy) {
              err = skippy.error();
              break;
            }
            if (*skippy > end - entryPreIndex) {
              err = base::ErrUnexpectedEOF;
              break;
            }
            c.seek(entryPreIndex + *skippy);
          }
        }
        // Stored only once the whole entry has parsed. A missing key or value stays empty, and a
        // repeated key takes the later value.
        if (!err) {
          (*metaData_)[std::move(key)] = std::move(value);
        }
        c.seek(end);
        break;
      }
      case 5:
      case 6:
      case 7: {
        auto v = c.varint(l);
        if (!v) {
          err = v.error();
          break;
        }
        // Seq keeps all 64 bits, while the other two keep the low 32: 0x100000005 becomes 5.
        if (fieldNum == 5) {
          seq_ = *v;
        } else {
          (fieldNum == 6 ? type_ : status_) = static_cast<std::uint32_t>(*v);
        }
        break;
      }
      default: {
        auto skippy = skipHeader(data.subspan(preIndex));
        if (!skippy) {
          err = skippy.error();
          break;
        }
        // skipHeader does not check this itself: for 41 01 02 03 it returns 9 although only 4
        // bytes remain.
        if (*skippy > l - preIndex) {
          err = base::ErrUnexpectedEOF;
          break;
        }
        unknown.insert(unknown.end(), data.begin() + static_cast<std::ptrdiff_t>(preIndex),
                       data.begin() + static_cast<std::ptrdiff_t>(preIndex + *skippy));
        c.seek(preIndex + *skippy);
        break;
      }
    }
    // A break in the cases above leaves only the switch or the entry loop, so their errors are all
    // returned from here.
    if (err) {
      keepUnknown();
      return err;
    }
  }
  keepUnknown();
  return {};
}

}  // namespace tessel::proto
