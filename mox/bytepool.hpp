#pragma once

// The center link's pools of spare byte buffers: `RatedBytePool` keeps buffers of one width,
// `MutliRatedBytePool` a set of them whose widths are consecutive powers of two. Neither ever
// waits: an empty pool allocates, a full one drops. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.hpp"

namespace mox {

using Bytes = std::vector<std::uint8_t>;

// The smallest power of two not below x (x >= 1); 0 for 0.
std::uint64_t pow2roundup(std::uint64_t x);
// k for v = 2^k, k < 32 (de Bruijn multiply and look-up).
int log2(std::uint32_t v);

class RatedBytePool {
 public:
  RatedBytePool(std::size_t maxSize, std::size_t width);
  RatedBytePool(const RatedBytePool&) = delete;
  RatedBytePool& operator=(const RatedBytePool&) = delete;

  // A spare buffer (which still holds its old bytes) or a new zero-filled one; `w` bytes long.
  Bytes Get();
  // Keeps b, cut to the width, unless its capacity is below the width or the pool is full.
  void Put(Bytes b);

  std::size_t Width() const { return w; }
  std::size_t Spares() const;

 private:
  const std::size_t maxSize_;
  const std::size_t w;
  mutable std::mutex mu_;
  std::vector<Bytes> c;
};

std::unique_ptr<RatedBytePool> NewRatedBytePool(std::size_t maxSize, std::size_t width);

class MutliRatedBytePool {
 public:
  // A buffer of at least `size` bytes: the class width for a pooled one; above the largest
  // class a new buffer of exactly `size` bytes and power-of-two capacity that is never kept.
  Bytes Get(std::size_t size);
  // False when b's capacity is no class's width (b is dropped).
  bool Put(Bytes b);

  std::int64_t Min() const { return min; }
  std::int64_t Max() const { return max; }
  int Offset() const { return offset; }
  const RatedBytePool& Class(std::size_t i) const { return *p[i]; }

 private:
  friend std::expected<std::unique_ptr<MutliRatedBytePool>, base::Error> NewMutliRatedBytePool(
      std::int64_t minSize, int count, std::size_t capacityPerItemPool);
  MutliRatedBytePool() = default;

  std::vector<std::unique_ptr<RatedBytePool>> p;
  std::int64_t min = 0;
  std::int64_t max = 0;
  int offset = 0;
};

// `count` classes from pow2roundup(minSize) up; "when minSize is %d, count cannot be greater
// than %d" when the largest would not fit in 31 bits.
std::expected<std::unique_ptr<MutliRatedBytePool>, base::Error> NewMutliRatedBytePool(
    std::int64_t minSize, int count, std::size_t capacityPerItemPool);

// The module's pools, made on first use and kept for the life of the process.
RatedBytePool& bpMsgHeader();       // width 8
RatedBytePool& bpMsgRouteHeader();  // width 24
RatedBytePool& bpMsgSubpack();      // width 28
MutliRatedBytePool& bpWrite();      // 64 bytes to 1 MiB, 1024 spares per class

}  // namespace mox
