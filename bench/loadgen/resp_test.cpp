#include "bench/loadgen/resp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bench::resp {
namespace {

// A command is an array of bulk strings, byte for byte as the protocol writes it.
TEST(RespTest, CommandIsAnArrayOfBulkStrings) {
  std::string out;
  PutCommand(out, {"SPOP", "login:free"});
  PutCommand(out, {"EVALSHA", "ab", "2", "k1", "", "15"});
  EXPECT_EQ(out,
            "*2\r\n$4\r\nSPOP\r\n$10\r\nlogin:free\r\n"
            "*6\r\n$7\r\nEVALSHA\r\n$2\r\nab\r\n$1\r\n2\r\n$2\r\nk1\r\n$0\r\n\r\n$2\r\n15\r\n");
}

struct Case {
  const char* what;
  std::string bytes;
  ReplyKind kind;
  std::string text;
  std::int64_t integer;
};

// Each kind of reply reads whole, with its size; every strict prefix asks for more bytes; the
// bytes after a reply are not part of it.
TEST(RespTest, EveryKindReadsWholeAndEveryPrefixNeedsMore) {
  const std::vector<Case> cases = {
      {"bulk", "$7\r\nlogin-1\r\n", ReplyKind::kBulk, "login-1", 0},
      {"empty bulk", "$0\r\n\r\n", ReplyKind::kBulk, "", 0},
      {"bulk holding CRLF", "$4\r\na\r\nb\r\n", ReplyKind::kBulk, "a\r\nb", 0},
      {"nil", "$-1\r\n", ReplyKind::kNil, "", 0},
      {"nil array", "*-1\r\n", ReplyKind::kNil, "", 0},
      {"simple", "+OK\r\n", ReplyKind::kSimple, "OK", 0},
      {"error", "-NOSCRIPT No matching script\r\n", ReplyKind::kError,
       "NOSCRIPT No matching script", 0},
      {"integer", ":-42\r\n", ReplyKind::kInteger, "", -42},
      {"array", "*2\r\n$1\r\na\r\n*1\r\n:1\r\n", ReplyKind::kArray, "$1\r\na\r\n*1\r\n:1\r\n", 2},
  };
  for (const auto& c : cases) {
    const std::string in = c.bytes + "+next\r\n";
    Reply r;
    ASSERT_EQ(NextReply(in, 1024, r), ReplyStatus::kReply) << c.what;
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
    EXPECT_EQ(r.integer, c.integer) << c.what;
    EXPECT_EQ(r.size, c.bytes.size()) << c.what;
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      EXPECT_EQ(NextReply(c.bytes.substr(0, n), 1024, r), ReplyStatus::kNeedMore)
          << c.what << " prefix " << n;
    }
  }
}

// Bytes that can never become a reply are bad, so the connection is given up instead of
// waiting for ever.
TEST(RespTest, MalformedRepliesAreBad) {
  const std::vector<std::string> bad = {
      "?x\r\n",               // no such type
      "$abc\r\n",             // length not a number
      "$-2\r\n",              // length below nil
      "$2000\r\n",            // longer than the limit
      "$2\r\nabcd\r\n",       // the bulk runs past its length
      ":\r\n",                // empty integer
      "*1\r\n?\r\n",          // a bad element
      std::string(2000, 'x')  // a line that never ends within the limit
  };
  for (const auto& b : bad) {
    Reply r;
    EXPECT_EQ(NextReply(b, 1024, r), ReplyStatus::kBad) << b;
  }
}

}  // namespace
}  // namespace bench::resp
