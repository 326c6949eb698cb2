#include "tessel/frame_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace tessel {
namespace {

// Reads `n` bytes of `v` into the buffer as a socket would: at most what Space() offers.
std::size_t Feed(FrameBuffer& b, std::size_t n, std::uint8_t v = 7) {
  auto space = b.Space();
  const std::size_t k = std::min(n, space.size());
  std::memset(space.data(), v, k);
  b.Commit(k);
  return k;
}

// The buffer starts small, grows only as bytes arrive (capacity stays within twice what is
// held, whatever a frame announces), keeps the bytes in order across growth and compaction,
// and gives big storage back once it is empty.
TEST(FrameBufferTest, GrowsWithArrivedBytesAndShrinksWhenEmpty) {
  FrameBuffer b;
  EXPECT_EQ(b.Capacity(), 0u);
  Feed(b, 100);
  EXPECT_EQ(b.Capacity(), FrameBuffer::kInitial);
  // One big frame arriving in pieces: capacity follows what is held.
  std::size_t held = b.Size();
  while (held < 300 * 1024) {
    held += Feed(b, 300 * 1024 - held);
    EXPECT_LE(b.Capacity(), 2 * held + FrameBuffer::kInitial) << held;
  }
  ASSERT_EQ(b.Size(), 300u * 1024);
  EXPECT_TRUE(std::all_of(b.Data().begin(), b.Data().end(), [](std::uint8_t c) { return c == 7; }));
  b.Consume(b.Size());
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Capacity(), 0u);
  // Small frames consumed as they come leave the initial storage in place.
  for (int i = 0; i < 100; ++i) {
    Feed(b, 40, static_cast<std::uint8_t>(i));
    ASSERT_EQ(b.Data()[0], static_cast<std::uint8_t>(i));
    b.Consume(40);
  }
  EXPECT_EQ(b.Capacity(), FrameBuffer::kInitial);
}

// Told how much the frame in progress still lacks, the buffer grows no further than that
// frame's end: a frame of 300 KiB never takes the 512 KiB that doubling would give it.
TEST(FrameBufferTest, GrowsNoFurtherThanTheFrame) {
  constexpr std::size_t kFrame = 300 * 1024 + 100;
  FrameBuffer b;
  while (b.Size() < kFrame) {
    auto space = b.Space(b.NextCapacity(kFrame - b.Size()));
    const std::size_t k = std::min(kFrame - b.Size(), space.size());
    std::memset(space.data(), 3, k);
    b.Commit(k);
    EXPECT_LE(b.Capacity(), std::max(kFrame, FrameBuffer::kKeep)) << b.Size();
  }
  EXPECT_EQ(b.Capacity(), kFrame);
  EXPECT_TRUE(std::all_of(b.Data().begin(), b.Data().end(), [](std::uint8_t c) { return c == 3; }));
}

// A partial frame left at the end moves to the front instead of growing the buffer.
TEST(FrameBufferTest, CompactsBeforeGrowing) {
  FrameBuffer b;
  Feed(b, FrameBuffer::kInitial);
  b.Consume(FrameBuffer::kInitial - 10);
  const std::size_t cap = b.Capacity();
  Feed(b, 5, 9);
  EXPECT_EQ(b.Size(), 15u);
  EXPECT_LE(b.Capacity(), 2 * cap);
  EXPECT_EQ(b.Data()[14], 9);
  EXPECT_EQ(b.Data()[0], 7);
}

}  // namespace
}  // namespace tessel
