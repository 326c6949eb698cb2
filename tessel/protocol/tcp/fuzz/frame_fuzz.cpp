// libFuzzer harness: bytes as a peer sends them on the RPC port, arriving in pieces, split into
// frames the way a server connection does (its read buffer, `DecodeFrame` on what has arrived,
// `DecodeEnd` when the stream ends) with each header decoded by the codec "proto". It never
// crashes or reads outside a buffer; the read buffer grows with the bytes that arrived, never
// with a length a peer announces; every frame and every error is the one reading the same
// stream with `DecodeMessage` gives; and each decoded message frames again to itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tessel/codec/proto/codec.hpp"
#include "tessel/codec/proto/header.hpp"
#include "tessel/frame_buffer.hpp"
#include "tessel/protocol/tcp/tcp.hpp"

namespace {

using tessel::Bytes;

// What one frame of the stream gave: its header's encoding and its body, or the error that
// ended the stream.
struct Outcome {
  Bytes header;
  Bytes body;
  std::string error;
  bool ended = false;
};

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

Bytes HeaderBytes(const tessel::Message& m) {
  auto bytes = static_cast<const tessel::proto::Header&>(m.GetHeader()).Marshal();
  Check(bytes.has_value());
  return *bytes;
}

Outcome FrameOf(const tessel::Message& m) {
  const auto body = m.Data().View();
  return {HeaderBytes(m), Bytes(body.begin(), body.end()), {}, false};
}

Outcome EndOf(const base::Error& err) { return {{}, {}, err.Text(), true}; }

// The stream in pieces of at most `chunk` bytes, then its end.
class ChunkReader : public tessel::Reader {
 public:
  ChunkReader(std::span<const std::uint8_t> data, std::size_t chunk) : data_(data), chunk_(chunk) {}

  std::expected<std::size_t, base::Error> Read(std::span<std::uint8_t> buffer) override {
    if (pos_ == data_.size()) {
      return std::unexpected(base::ErrEOF);
    }
    const std::size_t n = std::min({buffer.size(), chunk_, data_.size() - pos_});
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  std::size_t Pos() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Whether the frame at the front of `rest` announces more bytes than the stream still has:
// reading it from the stream would allocate what was announced only to find the end, so the
// comparison stops there.
bool AnnouncesMoreThanLeft(std::span<const std::uint8_t> rest, std::uint32_t max) {
  if (rest.size() < 8 || !tessel::tcp::checkMagic(rest) || rest[2] != 0) {
    return false;
  }
  const std::uint32_t total = (std::uint32_t{rest[4]} << 24) | (std::uint32_t{rest[5]} << 16) |
                              (std::uint32_t{rest[6]} << 8) | std::uint32_t{rest[7]};
  return total >= tessel::tcp::kFixedSize && total <= max && total > rest.size();
}

const tessel::proto::codec& Codec() {
  static const tessel::proto::codec codec;
  return codec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte chooses how many bytes arrive per read.
  const std::size_t chunk = 1 + data[0] % 64;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  tessel::tcp::TcpProtocol protocol;
  protocol.SetCodec(&Codec());

  // The connection's way: a growing buffer, every whole frame decoded before the next read.
  std::vector<Outcome> framed;
  {
    tessel::FrameBuffer in;
    std::unique_ptr<tessel::Message> next;
    std::size_t fed = 0;
    bool failed = false;
    while (!failed) {
      while (!in.Empty()) {
        if (!next) {
          next = Codec().NewMessage();
        }
        const tessel::Decoded d = protocol.DecodeFrame(in.Data(), *next, SIZE_MAX);
        if (d.err) {
          framed.push_back(EndOf(d.err));
          failed = true;
          break;
        }
        if (d.consumed == 0) {
          Check(d.need > 0);
          break;
        }
        Check(d.consumed <= in.Size() && d.consumed >= tessel::tcp::kFixedSize);
        Check(next->Data().size() <= d.consumed - tessel::tcp::kFixedSize);
        framed.push_back(FrameOf(*next));
        in.Consume(d.consumed);
        next.reset();
      }
      if (failed) {
        break;
      }
      if (fed == stream.size()) {
        framed.push_back(EndOf(protocol.DecodeEnd(in.Data(), base::ErrEOF)));
        break;
      }
      const std::span<std::uint8_t> space = in.Space();
      Check(!space.empty());
      const std::size_t n = std::min({space.size(), chunk, stream.size() - fed});
      std::memcpy(space.data(), stream.data() + fed, n);
      in.Commit(n);
      fed += n;
      // Memory follows the bytes that arrived, never a length that was announced.
      Check(in.Capacity() <= std::max(tessel::FrameBuffer::kInitial, 4 * fed));
    }
  }

  // The same stream read frame by frame from a reader gives the same frames and the same end.
  {
    ChunkReader reader(stream, chunk);
    for (const Outcome& want : framed) {
      if (AnnouncesMoreThanLeft(stream.subspan(reader.Pos()), protocol.MaxMessageLength())) {
        break;
      }
      auto m = Codec().NewMessage();
      const base::Error err = protocol.DecodeMessage(reader, *m);
      const Outcome got = err ? EndOf(err) : FrameOf(*m);
      Check(got.ended == want.ended && got.error == want.error && got.header == want.header &&
            got.body == want.body);
    }
  }

  // Each decoded message frames again to bytes that decode to the same message.
  for (const Outcome& f : framed) {
    if (f.ended) {
      continue;
    }
    auto m = Codec().NewMessage();
    auto& header = static_cast<tessel::proto::Header&>(m->GetHeader());
    Check(!header.Unmarshal(f.header));
    m->Data().Assign(std::span<const std::uint8_t>(f.body));
    Bytes frame;
    Check(!protocol.EncodeMessage(*m, frame));
    auto back = Codec().NewMessage();
    const tessel::Decoded d = protocol.DecodeFrame(frame, *back, SIZE_MAX);
    Check(!d.err && d.consumed == frame.size());
    const Outcome again = FrameOf(*back);
    Check(again.header == f.header && again.body == f.body);
  }
  return 0;
}
