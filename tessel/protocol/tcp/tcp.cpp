/*
 * Turns messages into length-prefixed frames and back. Reading has two paths with the same checks
 * in the same order: DecodeMessage pulls a frame from a reader, while DecodeFrame looks at bytes
 * already buffered and says how many are still missing. When a stream stops before DecodeFrame has
 * a whole frame, DecodeEnd picks the error DecodeMessage would have given. Writing goes through
 * EncodeMessageWith, which EncodeMessage calls with the message's own body. The codec is loaded on
 * each call, so it must be set before the first frame.
 */
#include "tessel/protocol/tcp/tcp.hpp"

#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "tessel/plugins.hpp"
#include "tessel/util/bytepool.hpp"

namespace tessel::tcp {

const base::Error ErrProtocolTypeInvalid("protocol type invalid");
const base::Error ErrMessageLengthInvalid("message length invalid");

namespace {

// Never destroyed: connection threads may still decode while the process exits.
util::RatedBytePool& size4bp() {
  static auto* pool = new util::RatedBytePool(10240, 4);
  return *pool;
}

// A 4-byte buffer of size4bp, handed back on every path.
class Size4 {
 public:
  Size4() : b_(size4bp().Get()) {}
  ~Size4() { size4bp().Put(std::move(b_)); }
  Size4(const Size4&) = delete;
  Size4& operator=(const Size4&) = delete;
  Bytes& get() { return b_; }

 private:
  Bytes b_;
};

// Each byte is widened before its shift, so a high byte is not shifted into the sign bit of an
// int. Bytes 00 00 00 31 give 49.
std::uint32_t LoadBE32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

const base::Error ErrNoCodec("codec undefined");

}  // namespace

bool checkMagic(std::span<const std::uint8_t> prefix) {
  return prefix.size() >= 2 && prefix[0] == magic[0] && prefix[1] == magic[1];
}

base::Error TcpProtocol::DecodeMessage(Reader& reader, Message& message) {
  Size4 prefix;
  if (auto err = ReadFull(reader, prefix.get()); err) {
    // End of stream before the first byte stays unwrapped, so a caller can tell a stream closed
    // between frames from one cut inside the prefix.
    if (err.IsKind(base::ErrorKind::kEof)) {
      return err;
    }
    return base::Error::Wrap("failed to read tcp message prefix", err);
  }
  const Bytes& p = prefix.get();
  if (!checkMagic(p)) {
    return base::Error(fmt::format("protocol invalid, {}, {}, {}", p.size(), p[0], p[1]));
  }
  if (p[2] != 0) {
    return ErrProtocolTypeInvalid;
  }
  return decodeRPCMessage(reader, message);
}

base::Error TcpProtocol::decodeRPCMessage(Reader& reader, Message& message) {
  std::uint32_t total = 0;
  {
    // The inner scope hands the pooled buffer back before the rest of the frame is read.
    Size4 length;
    if (auto err = ReadFull(reader, length.get()); err) {
      return err;
    }
    total = LoadBE32(length.get().data());
  }
  // The lower bound keeps the unsigned subtractions below from wrapping and leaves at least the 4
  // header length bytes in the rest.
  if (total < kFixedSize || total > MaxMessageLength()) {
    return ErrMessageLengthInvalid;
  }
  // The total counts the 8 bytes already read. A total of 49 leaves 41: 4 for the header length,
  // then for example 31 of header and 6 of body.
  auto rest = std::make_shared<Bytes>(total - 8);
  if (auto err = ReadFull(reader, *rest); err) {
    return err;
  }
  const std::uint32_t header_len = LoadBE32(rest->data());
  // Equality is allowed and means an empty body: with a total of 20, a header length of 8 passes
  // and 9 fails.
  if (header_len > total - kFixedSize) {
    return ErrMessageLengthInvalid;
  }
  // Acquire pairs with the release store in SetCodec, so a codec set up before it was bound is
  // seen complete here.
  const Codec* codec = codec_.load(std::memory_order_acquire);
  if (codec == nullptr) {
    return ErrNoCodec;
  }
  const std::span<const std::uint8_t> header(rest->data() + 4, header_len);
  if (auto err = codec->DecodeHeader(header, message.GetHeader()); err) {
    return err;
  }
  const std::size_t body_len = total - kFixedSize - header_len;
  if (body_len == 0) {
    message.Data().Clear();
  } else {
    message.Data() = Payload(std::move(rest), 4 + header_len, body_len);
  }
  return {};
}

// Results are bytes consumed, bytes needed and error. Nothing is consumed until the frame is
// whole, so the caller calls again from the same start with more bytes. For a 49-byte frame, 2
// bytes ask for 2 more, 6 ask for 2 and 20 ask for 29.
Decoded TcpProtocol::DecodeFrame(std::span<const std::uint8_t> in, Message& message,
                                 std::size_t max_length) {
  if (in.size() < 4) {
    return {0, 4 - in.size(), {}};
  }
  if (!checkMagic(in)) {
    return {0, 0, base::Error(fmt::format("protocol invalid, {}, {}, {}", 4, in[0], in[1]))};
  }
  if (in[2] != 0) {
    return {0, 0, ErrProtocolTypeInvalid};
  }
  if (in.size() < 8) {
    return {0, 8 - in.size(), {}};
  }
  const std::uint32_t total = LoadBE32(in.data() + 4);
  if (total < kFixedSize || total > MaxMessageLength() || total > max_length) {
    return {0, 0, ErrMessageLengthInvalid};
  }
  if (in.size() < total) {
    return {0, total - in.size(), {}};
  }
  const std::uint32_t header_len = LoadBE32(in.data() + 8);
  if (header_len > total - kFixedSize) {
    return {0, 0, ErrMessageLengthInvalid};
  }
  const Codec* codec = codec_.load(std::memory_order_acquire);
  if (codec == nullptr) {
    return {0, 0, ErrNoCodec};
  }
  if (auto err = codec->DecodeHeader(in.subspan(kFixedSize, header_len), message.GetHeader());
      err) {
    return {0, 0, err};
  }
  const std::size_t body_len = total - kFixedSize - header_len;
  if (body_len == 0) {
    message.Data().Clear();
  } else {
    // Offsets here count from the start of the frame, not from byte 8 as in decodeRPCMessage: a
    // 31-byte header puts the body at 43 here and at 35 there.
    message.Data().Assign(in.subspan(kFixedSize + header_len, body_len));
  }
  return {total, 0, {}};
}

// The cuts at 4 and 8 bytes match the separate reads of DecodeMessage. With end of stream, 4 bytes
// give the end itself and 6 give "unexpected EOF".
base::Error TcpProtocol::DecodeEnd(std::span<const std::uint8_t> rest, const base::Error& end) {
  const bool eof = end.IsKind(base::ErrorKind::kEof);
  // Each field is read whole: the stream's end before a field's first byte is the end itself,
  // inside it "unexpected EOF"; any other failure stays as it is.
  auto field = [&](std::size_t from) -> base::Error {
    if (!eof) {
      return end;
    }
    return rest.size() == from ? end : base::ErrUnexpectedEOF;
  };
  if (rest.empty()) {
    return end;
  }
  if (rest.size() < 4) {
    return base::Error::Wrap("failed to read tcp message prefix",
                             eof ? base::ErrUnexpectedEOF : end);
  }
  if (rest.size() < 8) {
    return field(4);
  }
  return field(8);
}

namespace {

void StoreBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The body of a message as it is.
class DataBody : public BodyWriter {
 public:
  explicit DataBody(const Message& message) : message_(message) {}
  base::Error AppendBody(Bytes& out) const override {
    const auto body = message_.Data().View();
    out.insert(out.end(), body.begin(), body.end());
    return {};
  }

 private:
  // Held by reference, so the message must outlive this writer.
  const Message& message_;
};

}  // namespace

base::Error TcpProtocol::EncodeMessage(const Message& message, Bytes& buffer) {
  // DataBody returns no error, so this stays empty and need not be checked.
  base::Error body_err;
  return EncodeMessageWith(message, DataBody(message), buffer, body_err);
}

// The fixed part goes first with its lengths left open, then the header and the body are
// appended in place, then the lengths are filled in: the frame is built where it is sent from.
base::Error TcpProtocol::EncodeMessageWith(const Message& message, const BodyWriter& body,
                                           Bytes& buffer, base::Error& body_err) {
  const Codec* codec = codec_.load(std::memory_order_acquire);
  if (codec == nullptr) {
    return base::Error::Wrap("failed to encode message", ErrNoCodec);
  }
  // The buffer may already hold data. Each later failure cuts it back to this offset, leaving the
  // earlier bytes as they were.
  const std::size_t start = buffer.size();
  buffer.resize(start + kFixedSize);
  if (auto err = codec->EncodeHeaderAppend(message.GetHeader(), buffer); err) {
    buffer.resize(start);
    return base::Error::Wrap("failed to encode message", err);
  }
  const std::size_t header_len = buffer.size() - start - kFixedSize;
  // A body failure is reported only through body_err while the return value is success, so callers
  // must check both.
  if (body_err = body.AppendBody(buffer); body_err) {
    buffer.resize(start);
    return {};
  }
  const std::size_t total = buffer.size() - start;
  // Only the range of the length field limits a frame here; MaxMessageLength is applied when
  // decoding.
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    buffer.resize(start);
    return base::Error::Wrap(
        "failed to encode message",
        base::Error(fmt::format("frame of {} bytes exceeds the 4-byte length field", total)));
  }
  // Taken only after the last append, since growing the buffer may move its bytes.
  std::uint8_t* p = buffer.data() + start;
  p[0] = magic[0];
  p[1] = magic[1];
  p[2] = 0;
  p[3] = 0;
  StoreBE32(p + 4, static_cast<std::uint32_t>(total));
  StoreBE32(p + 8, static_cast<std::uint32_t>(header_len));
  return {};
}

base::Error Register() {
  // A local static is initialised once even under concurrent calls, so a failed registration is
  // not tried again.
  static const base::Error result = RegisterProtocol("tcp", std::make_unique<TcpProtocol>());
  return result;
}

}  // namespace tessel::tcp
