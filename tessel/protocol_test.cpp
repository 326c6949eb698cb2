#include "tessel/protocol.hpp"

#include <deque>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace tessel {
namespace {

// A reader that returns scripted chunks and errors, one per call.
class ScriptedReader : public Reader {
 public:
  using Step = std::variant<Bytes, base::Error>;
  explicit ScriptedReader(std::deque<Step> steps) : steps_(std::move(steps)) {}

  std::expected<std::size_t, base::Error> Read(std::span<std::uint8_t> buffer) override {
    if (steps_.empty()) {
      return std::unexpected(base::ErrEOF);
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (auto* err = std::get_if<base::Error>(&step)) {
      return std::unexpected(*err);
    }
    Bytes& chunk = std::get<Bytes>(step);
    const std::size_t n = std::min(chunk.size(), buffer.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    if (n < chunk.size()) {
      steps_.push_front(Bytes(chunk.begin() + static_cast<std::ptrdiff_t>(n), chunk.end()));
    }
    return n;
  }

 private:
  std::deque<Step> steps_;
};

const base::Error kReset("read tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer");

struct ReadCase {
  const char* name;
  std::deque<ScriptedReader::Step> steps;
  base::Error want;  // empty: success
};

// ReadFull: end of stream before the first byte is the reader's own error, after some bytes
// "unexpected EOF"; other errors come back unchanged; short reads are joined.
TEST(ReadFullTest, Outcomes) {
  const ReadCase cases[] = {
      {"whole", {Bytes{1, 2, 3, 4}}, {}},
      {"in_pieces", {Bytes{1}, Bytes{2, 3}, Bytes{4, 5}}, {}},
      {"eof_first", {base::ErrEOF}, base::ErrEOF},
      {"eof_inside", {Bytes{1, 2}, base::ErrEOF}, base::ErrUnexpectedEOF},
      {"error_first", {kReset}, kReset},
      {"error_inside", {Bytes{1}, kReset}, kReset},
      {"no_progress", {Bytes{}}, base::Error("tessel: reader returned no bytes and no error")},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader reader(c.steps);
    Bytes buffer(4);
    base::Error err = ReadFull(reader, buffer);
    if (!c.want) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4}));
    } else if (c.want.Text().starts_with("tessel:")) {
      EXPECT_EQ(err.Text(), c.want.Text());
    } else {
      EXPECT_TRUE(err.Is(c.want)) << err.Text();
    }
  }
  // The kinds callers test for.
  ScriptedReader eof({base::ErrEOF});
  Bytes buffer(4);
  EXPECT_TRUE(ReadFull(eof, buffer).IsKind(base::ErrorKind::kEof));
  ScriptedReader cut({Bytes{1}});
  EXPECT_EQ(ReadFull(cut, buffer).Text(), "unexpected EOF");
}

}  // namespace
}  // namespace tessel
