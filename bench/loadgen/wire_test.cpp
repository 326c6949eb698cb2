#include "bench/loadgen/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bench::wire {
namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) {
    s.push_back(static_cast<char>(b));
  }
  return s;
}

// The call of GetName on service "names" with Seq 7 and the pair app = demo, body "demo" in
// field 1: the 49 bytes of the frame layout, byte for byte.
const std::string kCall = Bytes({
    0xAC, 0xDF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x31, 0x00, 0x00, 0x00, 0x1F,       // fixed part
    0x0A, 0x05, 'n',  'a',  'm',  'e',  's',                                      // Service
    0x12, 0x07, 'G',  'e',  't',  'N',  'a',  'm',  'e',                          // Method
    0x22, 0x0B, 0x0A, 0x03, 'a',  'p',  'p',  0x12, 0x04, 'd',  'e',  'm',  'o',  // MetaData
    0x28, 0x07,                                                                   // Seq
    0x0A, 0x04, 'd',  'e',  'm',  'o',                                            // body
});

TEST(WireTest, CallFrameMatchesTheLayout) {
  std::string out;
  PutFrame(out, CallHeader("names", "GetName", 7, "app", "demo"), Bytes({0x0A, 4}) + "demo");
  EXPECT_EQ(out, kCall);
}

// The echo's reply header is the call's with 30 0C right after the Seq field (header length
// 33), whatever follows; a reply header reads back its Seq, Type and Status.
TEST(WireTest, ReplyHeaderSetsType12InFieldOrder) {
  FrameView f;
  ASSERT_EQ(NextFrame(kCall, 1 << 20, f), FrameStatus::kFrame);
  EXPECT_EQ(f.size, kCall.size());
  auto reply = ReplyHeaderFor(f.header);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 33u);
  EXPECT_EQ(*reply, std::string(f.header) + Bytes({0x30, 0x0C}));
  auto h = ParseReplyHeader(*reply);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->seq, 7u);
  EXPECT_EQ(h->type, kTypeReply);
  EXPECT_EQ(h->status, 0u);

  struct Case {
    const char* name;
    std::string call;
    std::string want;
  };
  const std::string seq = Bytes({0x28, 0x07});
  const std::string type12 = Bytes({0x30, 0x0C});
  const std::vector<Case> cases = {
      {"empty header", "", type12},
      {"a call Type is replaced", seq + Bytes({0x30, 0x03}), seq + type12},
      {"Status and unknown fields stay after it", seq + Bytes({0x38, 0x02, 0x40, 0x01}),
       seq + type12 + Bytes({0x38, 0x02, 0x40, 0x01})},
  };
  for (const auto& c : cases) {
    auto got = ReplyHeaderFor(c.call);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  auto err = ParseReplyHeader(seq + type12 + Bytes({0x38, 0x02, 0x1A, 0x02}) + "no");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->status, 2u);
  EXPECT_EQ(err->error, "no");
}

// Frames that can never become valid are told apart from frames that need more bytes.
TEST(WireTest, FrameBoundaries) {
  FrameView f;
  for (std::size_t n = 0; n < kCall.size(); ++n) {
    EXPECT_EQ(NextFrame(std::string_view(kCall).substr(0, n), 1 << 20, f), FrameStatus::kNeedMore)
        << "prefix " << n;
  }
  struct Case {
    const char* name;
    std::string frame;
  };
  const std::vector<Case> bad = {
      {"wrong magic", Bytes({'G', 'E', 'T', ' ', 0, 0, 0, 12, 0, 0, 0, 0})},
      {"protocol type 1", Bytes({0xAC, 0xDF, 1, 0, 0, 0, 0, 12, 0, 0, 0, 0})},
      {"total below 12", Bytes({0xAC, 0xDF, 0, 0, 0, 0, 0, 11, 0, 0, 0, 0})},
      {"header longer than the frame", Bytes({0xAC, 0xDF, 0, 0, 0, 0, 0, 12, 0, 0, 0, 1})},
      {"over the limit", Bytes({0xAC, 0xDF, 0, 0, 0, 0x10, 0, 1, 0, 0, 0, 0})},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(NextFrame(c.frame, 1 << 20, f), FrameStatus::kBad) << c.name;
  }
  const std::string empty = Bytes({0xAC, 0xDF, 0, 0x55, 0, 0, 0, 12, 0, 0, 0, 0});
  ASSERT_EQ(NextFrame(empty + kCall, 1 << 20, f), FrameStatus::kFrame);
  EXPECT_EQ(f.size, 12u);
  EXPECT_TRUE(f.header.empty());
  EXPECT_TRUE(f.body.empty());
  // A header that is not a message gives no reply header.
  EXPECT_FALSE(ReplyHeaderFor(Bytes({0x0A, 0x05, 'a'})));
  EXPECT_FALSE(ParseReplyHeader(Bytes({0x28})));
}

}  // namespace
}  // namespace bench::wire
