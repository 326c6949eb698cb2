#pragma once

// A bounded pool of byte buffers of one width that never waits: an empty pool allocates, a full
// one drops. Thread-safe.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "tessel/util/bytes.hpp"

namespace tessel::util {

class RatedBytePool {
 public:
  // Room for `maxSize` spare buffers of `width` bytes.
  RatedBytePool(std::size_t maxSize, std::size_t width);
  RatedBytePool(const RatedBytePool&) = delete;
  RatedBytePool& operator=(const RatedBytePool&) = delete;

  // A spare buffer if one is waiting, otherwise a new one; its size is the width.
  Bytes Get();
  // Keeps the buffer, cut to the width, unless its capacity is below the width or the pool is
  // full.
  void Put(Bytes buffer);

  std::size_t Width() const { return w_; }
  // Spare buffers waiting in the pool.
  std::size_t Spares() const;

 private:
  const std::size_t max_;
  const std::size_t w_;
  mutable std::mutex mu_;
  std::vector<Bytes> c_;
};

std::unique_ptr<RatedBytePool> NewRatedBytePool(std::size_t maxSize, std::size_t width);

}  // namespace tessel::util
