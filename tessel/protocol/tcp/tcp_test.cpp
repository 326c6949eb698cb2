#include "tessel/protocol/tcp/tcp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tessel/codec/proto/codec.hpp"
#include "tessel/codec/proto/header.hpp"

namespace tessel::tcp {
namespace {

// Hands out `data` at most `chunk` bytes per read, then fails with `end`.
class ChunkReader : public Reader {
 public:
  ChunkReader(Bytes data, std::size_t chunk, base::Error end = base::ErrEOF)
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}

  std::expected<std::size_t, base::Error> Read(std::span<std::uint8_t> buffer) override {
    if (pos_ == data_.size()) {
      return std::unexpected(end_);
    }
    const std::size_t n = std::min({buffer.size(), chunk_, data_.size() - pos_});
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  std::size_t chunk_;
  base::Error end_;
  std::size_t pos_ = 0;
};

Bytes Hex(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) {
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kExample =
    Hex({0xAC, 0xDF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x31, 0x00, 0x00, 0x00, 0x1F, 0x0A,
         0x05, 'n',  'a',  'm',  'e',  's',  0x12, 0x07, 'G',  'e',  't',  'N',  'a',
         'm',  'e',  0x22, 0x0B, 0x0A, 0x03, 'a',  'p',  'p',  0x12, 0x04, 'd',  'e',
         'm',  'o',  0x28, 0x07, 0x0A, 0x04, 'd',  'e',  'm',  'o'});
const Bytes kEmptyFrame = Hex({0xAC, 0xDF, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0});

class TcpTest : public ::testing::Test {
 protected:
  TcpTest() { protocol_.SetCodec(&codec_); }

  std::unique_ptr<Message> NewMessage() { return codec_.NewMessage(); }

  std::unique_ptr<Message> ExampleCall() {
    auto m = NewMessage();
    m->SetService("names");
    m->SetMethod("GetName");
    m->SetMeta("app", "demo");
    m->SetSeq(7);
    m->Data().Assign(Hex({0x0A, 0x04, 'd', 'e', 'm', 'o'}));
    return m;
  }

  Bytes Encode(const Message& m) {
    Bytes out;
    EXPECT_FALSE(protocol_.EncodeMessage(m, out));
    return out;
  }

  proto::codec codec_;
  TcpProtocol protocol_;
};

// The example call frames to its 49 bytes and decodes back to the same header and body.
TEST_F(TcpTest, ExampleCallBytes) {
  EXPECT_EQ(Encode(*ExampleCall()), kExample);
  ChunkReader reader(kExample, kExample.size());
  auto m = NewMessage();
  ASSERT_FALSE(protocol_.DecodeMessage(reader, *m));
  EXPECT_EQ(m->GetService(), "names");
  EXPECT_EQ(m->GetMethod(), "GetName");
  EXPECT_EQ(m->GetMeta("app"), "demo");
  EXPECT_EQ(m->GetSeq(), 7u);
  EXPECT_EQ(m->GetType(), 0u);
  const auto body = m->Data().View();
  EXPECT_EQ(Bytes(body.begin(), body.end()), Hex({0x0A, 0x04, 'd', 'e', 'm', 'o'}));
}

// The reply repeats the header, adds Type 12 (30 0C after 28 07): header length 33, total
// length 45 + body.
TEST_F(TcpTest, ExampleReplyBytes) {
  auto reply = ExampleCall();
  reply->SetType(TypeReply);
  const Bytes body = Hex({0x0A, 0x04, 'd', 'e', 'm', 'o', 0x12, 0x02, 'n', '1'});
  reply->Data().Assign(body);
  const Bytes got = Encode(*reply);
  Bytes want = Hex({0xAC, 0xDF, 0, 0, 0, 0, 0, static_cast<int>(45 + body.size()), 0, 0, 0, 0x21});
  want.insert(want.end(), kExample.begin() + 12, kExample.begin() + 43);
  want.push_back(0x30);
  want.push_back(0x0C);
  want = Cat(want, body);
  EXPECT_EQ(got, want);
}

// An empty header and body frame to the 12 fixed bytes, which decode to a default header.
TEST_F(TcpTest, EmptyFrame) {
  EXPECT_EQ(Encode(*NewMessage()), kEmptyFrame);
  ChunkReader reader(kEmptyFrame, 12);
  auto m = NewMessage();
  m->SetService("stale");
  ASSERT_FALSE(protocol_.DecodeMessage(reader, *m));
  EXPECT_EQ(m->GetService(), "");
  EXPECT_EQ(m->GetSeq(), 0u);
  EXPECT_TRUE(m->Data().empty());
}

struct DecodeCase {
  std::string name;
  Bytes input;
  base::Error end;   // what the stream fails with after the input
  std::string want;  // the error text; empty for success
};

Bytes Frame(std::uint32_t total, std::uint32_t header_len, std::size_t rest_bytes,
            int reserved = 0) {
  Bytes b = Hex({0xAC, 0xDF, 0, reserved});
  for (std::uint32_t v : {total, header_len}) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      b.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  b.resize(b.size() + rest_bytes, 0);
  return b;
}

std::vector<DecodeCase> DecodeCases() {
  const base::Error boom("read tcp 1->2: connection reset by peer");
  std::vector<DecodeCase> cases = {
      {"eof_before_prefix", {}, base::ErrEOF, "EOF"},
      {"eof_inside_prefix", Hex({0xAC, 0xDF}), base::ErrEOF,
       "failed to read tcp message prefix: unexpected EOF"},
      {"error_reading_prefix", Hex({0xAC}), boom,
       "failed to read tcp message prefix: read tcp 1->2: connection reset by peer"},
      {"bad_magic", Hex({'G', 'E', 'T', ' '}), base::ErrEOF, "protocol invalid, 4, 71, 69"},
      {"bad_type", Hex({0xAC, 0xDF, 0x01, 0x00}), base::ErrEOF, "protocol type invalid"},
      {"eof_before_length", Hex({0xAC, 0xDF, 0, 0}), base::ErrEOF, "EOF"},
      {"eof_inside_length", Hex({0xAC, 0xDF, 0, 0, 0, 0}), base::ErrEOF, "unexpected EOF"},
      {"error_reading_length", Hex({0xAC, 0xDF, 0, 0, 0}), boom, boom.Text()},
      {"eof_before_rest", Hex({0xAC, 0xDF, 0, 0, 0, 0, 0, 20}), base::ErrEOF, "EOF"},
      {"eof_inside_rest", Frame(20, 0, 3), base::ErrEOF, "unexpected EOF"},
      {"error_reading_rest", Frame(20, 0, 3), boom, boom.Text()},
      {"header_too_long", Frame(20, 9, 8), base::ErrEOF, "message length invalid"},
      {"above_bound", Frame(0xFFFFFFFF, 0, 0), base::ErrEOF, "message length invalid"},
      {"codec_rejects_header", Cat(Frame(14, 2, 0), Hex({0x08, 0x01})), base::ErrEOF,
       "proto: wrong wireType = 0 for field Service"},
      {"reserved_ignored", Frame(12, 0, 0, 0x7F), base::ErrEOF, ""},
      {"header_only", Cat(Frame(14, 2, 0), Hex({0x28, 0x07})), base::ErrEOF, ""},
      {"largest_header", Frame(20, 8, 0), base::ErrEOF, "unexpected EOF"},
  };
  for (std::uint32_t total = 0; total < 12; ++total) {
    cases.push_back({"total_" + std::to_string(total), Frame(total, 0, 0), base::ErrEOF,
                     "message length invalid"});
  }
  return cases;
}

// Every failure of a frame read gives its own text (end of stream unchanged, prefix errors
// wrapped, length and header errors as such); byte 3 is ignored; a header-only frame works.
TEST_F(TcpTest, DecodeTable) {
  for (const auto& c : DecodeCases()) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1 << 16}}) {
      ChunkReader reader(c.input, chunk, c.end);
      auto m = NewMessage();
      const base::Error err = protocol_.DecodeMessage(reader, *m);
      EXPECT_EQ(err.Text(), c.want) << c.name << " chunk " << chunk;
    }
  }
}

// The end-of-stream result is the reader's own condition, recognisable as such.
TEST_F(TcpTest, EndOfStreamIsUnchanged) {
  ChunkReader reader(kExample, 64);
  auto m = NewMessage();
  ASSERT_FALSE(protocol_.DecodeMessage(reader, *m));
  const base::Error err = protocol_.DecodeMessage(reader, *m);
  EXPECT_TRUE(err.Is(base::ErrEOF));
  EXPECT_TRUE(protocol_.DecodeMessage(reader, *m).Is(base::ErrEOF));
}

constexpr std::size_t kAny = SIZE_MAX;

// A frame above the bound is refused from its length alone, before any allocation; the bound
// is a setting, and a reader's own smaller bound refuses a frame from its first 8 bytes.
TEST_F(TcpTest, BoundIsASetting) {
  const Bytes big = Frame(1000, 0, 988);
  TcpProtocol small(999);
  small.SetCodec(&codec_);
  auto m = NewMessage();
  ChunkReader r1(big, 4096);
  EXPECT_TRUE(small.DecodeMessage(r1, *m).Is(ErrMessageLengthInvalid));
  small.SetMaxMessageLength(1000);
  ChunkReader r2(big, 4096);
  EXPECT_FALSE(small.DecodeMessage(r2, *m));
  EXPECT_EQ(m->Data().size(), 988u);
  EXPECT_EQ(TcpProtocol().MaxMessageLength(), 64u << 20);
  const std::span<const std::uint8_t> head = std::span(big).first(8);
  EXPECT_TRUE(protocol_.DecodeFrame(head, *m, 999).err.Is(ErrMessageLengthInvalid));
  EXPECT_TRUE(protocol_.DecodeFrame(big, *m, 999).err.Is(ErrMessageLengthInvalid));
  EXPECT_EQ(protocol_.DecodeFrame(head, *m, 1000).need, 992u);
  EXPECT_EQ(protocol_.DecodeFrame(big, *m, 1000).consumed, 1000u);
}

// Encoding then decoding gives back every header field, unknown fields and the body.
TEST_F(TcpTest, RoundTrip) {
  auto m = ExampleCall();
  m->SetError("boom");
  m->SetType(3);
  m->SetStatus(2);
  m->SetMeta("empty", "");
  m->Data().Assign(Bytes(5000, 0x5A));
  const Bytes frame = Encode(*m);
  ChunkReader reader(frame, 7);
  auto back = NewMessage();
  ASSERT_FALSE(protocol_.DecodeMessage(reader, *back));
  EXPECT_EQ(back->GetError(), "boom");
  EXPECT_EQ(back->GetType(), 3u);
  EXPECT_EQ(back->GetStatus(), 2u);
  EXPECT_TRUE(back->MetaIsExist("empty"));
  EXPECT_EQ(back->GetMeta("app"), "demo");
  EXPECT_EQ(Encode(*back), frame);
}

// A body written straight into the frame: the same bytes as the message with that body framed
// by EncodeMessage, appended after what the buffer held; a body that fails appends nothing and
// comes back as the body's error.
TEST_F(TcpTest, EncodeWithBodyWriter) {
  class Body : public BodyWriter {
   public:
    explicit Body(base::Error err) : err_(std::move(err)) {}
    base::Error AppendBody(Bytes& out) const override {
      if (err_) {
        return err_;
      }
      const Bytes body = Hex({0x0A, 0x04, 'd', 'e', 'm', 'o'});
      out.insert(out.end(), body.begin(), body.end());
      return {};
    }

   private:
    base::Error err_;
  };
  auto m = ExampleCall();
  const Bytes before = {1, 2, 3};
  Bytes out = before;
  m->Data().Clear();
  base::Error body_err;
  ASSERT_FALSE(protocol_.EncodeMessageWith(*m, Body({}), out, body_err));
  EXPECT_FALSE(body_err);
  EXPECT_EQ(out, Cat(before, kExample));

  out = before;
  ASSERT_FALSE(protocol_.EncodeMessageWith(*m, Body(base::Error("no body")), out, body_err));
  EXPECT_EQ(body_err.Text(), "no body");
  EXPECT_EQ(out, before);
}

// Decoding from a buffer: every strict prefix of a frame asks for more bytes (never more than
// the frame still lacks) and leaves the buffer alone; the whole frame decodes and consumes
// exactly its bytes, so the next frame starts right after it.
TEST_F(TcpTest, DecodeFrameEverySplit) {
  const Bytes stream = Cat(kExample, kEmptyFrame);
  for (std::size_t split = 0; split < kExample.size(); ++split) {
    auto m = NewMessage();
    const Decoded d = protocol_.DecodeFrame(std::span(stream).first(split), *m, kAny);
    ASSERT_FALSE(d.err) << split << ": " << d.err.Text();
    EXPECT_EQ(d.consumed, 0u) << split;
    EXPECT_GT(d.need, 0u) << split;
    EXPECT_LE(split + d.need, kExample.size()) << split;
    EXPECT_EQ(m->GetMethod(), "") << split;
  }
  auto m = NewMessage();
  Decoded d = protocol_.DecodeFrame(stream, *m, kAny);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_EQ(d.consumed, kExample.size());
  EXPECT_EQ(m->GetMethod(), "GetName");
  EXPECT_EQ(m->Data().size(), 6u);
  d = protocol_.DecodeFrame(std::span(stream).subspan(kExample.size()), *m, kAny);
  EXPECT_EQ(d.consumed, kEmptyFrame.size());
  EXPECT_EQ(m->GetMethod(), "");
}

// A frame that announces a huge length asks for the missing bytes and allocates nothing for
// them: the message stays empty whatever the length says.
TEST_F(TcpTest, DecodeFrameAnnouncedLengthAllocatesNothing) {
  Bytes head = Frame(64u << 20, 0, 88);
  auto m = NewMessage();
  const Decoded d = protocol_.DecodeFrame(head, *m, kAny);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.consumed, 0u);
  EXPECT_EQ(d.need, (64u << 20) - head.size());
  EXPECT_TRUE(m->Data().empty());
}

// Decoding from a buffer fails exactly as reading the stream: every row of the table gives the
// same text, at once for a bad frame, or once the stream's end is known for a short one.
TEST_F(TcpTest, DecodeFrameSameFailures) {
  for (const auto& c : DecodeCases()) {
    auto m = NewMessage();
    const Decoded d = protocol_.DecodeFrame(c.input, *m, kAny);
    base::Error err = d.err;
    if (!err && d.consumed == 0) {
      err = protocol_.DecodeEnd(c.input, c.end);
    }
    EXPECT_EQ(err.Text(), c.want) << c.name;
    if (c.want == "EOF") {
      EXPECT_TRUE(err.Is(base::ErrEOF)) << c.name;
    }
  }
}

}  // namespace
}  // namespace tessel::tcp
