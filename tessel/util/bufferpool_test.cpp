#include "tessel/util/bufferpool.hpp"

#include <gtest/gtest.h>

namespace tessel::util {
namespace {

// Put empties a buffer but keeps its storage for the next Get.
TEST(BufferPoolTest, PutEmptiesAndKeepsStorage) {
  BufferPool pool;
  Bytes b = pool.Get();
  EXPECT_TRUE(b.empty());
  b.assign(1000, 1);
  const std::uint8_t* storage = b.data();
  pool.Put(std::move(b));
  Bytes again = pool.Get();
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), 1000u);
  EXPECT_EQ(again.data(), storage);
}

// Neither an oversized buffer nor more than the bound of spares is kept.
TEST(BufferPoolTest, KeepsBoundedStorage) {
  BufferPool pool(2, 1024);
  pool.Put(Bytes(4096));
  EXPECT_EQ(pool.Spares(), 0u);
  for (int i = 0; i < 4; ++i) {
    pool.Put(Bytes(16));
  }
  EXPECT_EQ(pool.Spares(), 2u);
}

// The process-wide pool hands out empty buffers.
TEST(BufferPoolTest, ProcessWidePool) {
  Bytes b = bufferpool::Get();
  b.assign(10, 1);
  bufferpool::Put(std::move(b));
  EXPECT_TRUE(bufferpool::Get().empty());
}

}  // namespace
}  // namespace tessel::util
