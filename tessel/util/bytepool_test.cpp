#include "tessel/util/bytepool.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessel::util {
namespace {

// Put keeps a buffer at least as wide as the pool and Get returns it cut to the width; a
// narrower one is dropped.
TEST(RatedBytePoolTest, PutKeepsWideEnoughBuffers) {
  RatedBytePool pool(10240, 4);
  Bytes narrow;
  narrow.reserve(3);
  pool.Put(std::move(narrow));
  EXPECT_EQ(pool.Spares(), 0u);

  Bytes wide;
  wide.reserve(16);
  wide.resize(9, 7);
  const std::uint8_t* storage = wide.data();
  pool.Put(std::move(wide));
  EXPECT_EQ(pool.Spares(), 1u);
  Bytes got = pool.Get();
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(got.data(), storage);
  EXPECT_EQ(pool.Spares(), 0u);

  // Empty: a new buffer of the width.
  EXPECT_EQ(pool.Get().size(), 4u);
}

// A full pool drops what is offered instead of waiting.
TEST(RatedBytePoolTest, FullPoolDrops) {
  auto pool = NewRatedBytePool(2, 4);
  for (int i = 0; i < 5; ++i) {
    pool->Put(Bytes(4));
  }
  EXPECT_EQ(pool->Spares(), 2u);
}

// Many threads taking and giving back never see a buffer of the wrong size.
TEST(RatedBytePoolTest, ConcurrentUse) {
  RatedBytePool pool(64, 4);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Bytes b = pool.Get();
        wrong += b.size() != 4;
        pool.Put(std::move(b));
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(pool.Spares(), 64u);
}

}  // namespace
}  // namespace tessel::util
