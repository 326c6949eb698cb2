#include "mox/bytepool.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace mox {

std::uint64_t pow2roundup(std::uint64_t x) {
  if (x == 0) {
    return 0;
  }
  --x;
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  x |= x >> 32;
  return x + 1;
}

int log2(std::uint32_t v) {
  static constexpr std::array<int, 32> debruijn = {0,  1,  28, 2,  29, 14, 24, 3,  30, 22, 20,
                                                   15, 25, 17, 4,  8,  31, 27, 13, 23, 21, 19,
                                                   16, 7,  26, 12, 18, 6,  11, 5,  10, 9};
  return debruijn[static_cast<std::uint32_t>(v * 0x077CB531u) >> 27];
}

RatedBytePool::RatedBytePool(std::size_t maxSize, std::size_t width) : maxSize_(maxSize), w(width) {
  c.reserve(std::min<std::size_t>(maxSize, 64));
}

Bytes RatedBytePool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!c.empty()) {
      Bytes b = std::move(c.back());
      c.pop_back();
      return b;
    }
  }
  return Bytes(w);
}

void RatedBytePool::Put(Bytes b) {
  if (b.capacity() < w) {
    return;
  }
  b.resize(w);
  std::lock_guard lock(mu_);
  if (c.size() < maxSize_) {
    c.push_back(std::move(b));
  }
}

std::size_t RatedBytePool::Spares() const {
  std::lock_guard lock(mu_);
  return c.size();
}

std::unique_ptr<RatedBytePool> NewRatedBytePool(std::size_t maxSize, std::size_t width) {
  return std::make_unique<RatedBytePool>(maxSize, width);
}

std::expected<std::unique_ptr<MutliRatedBytePool>, base::Error> NewMutliRatedBytePool(
    std::int64_t minSize, int count, std::size_t capacityPerItemPool) {
  std::unique_ptr<MutliRatedBytePool> pool(new MutliRatedBytePool());
  pool->min = static_cast<std::int64_t>(pow2roundup(static_cast<std::uint64_t>(minSize)));
  pool->offset = log2(static_cast<std::uint32_t>(pool->min));
  if (count + pool->offset > 31) {
    return std::unexpected(base::Error(fmt::format(
        "when minSize is {}, count cannot be greater than {}", minSize, 31 - pool->offset)));
  }
  for (int i = 0; i < count; ++i) {
    pool->p.push_back(
        NewRatedBytePool(capacityPerItemPool, static_cast<std::size_t>(pool->min) << i));
  }
  pool->max = pool->p.empty() ? pool->min : static_cast<std::int64_t>(pool->p.back()->Width());
  return pool;
}

Bytes MutliRatedBytePool::Get(std::size_t size) {
  const std::uint64_t c = pow2roundup(size);
  if (c > static_cast<std::uint64_t>(max) || p.empty()) {
    Bytes b;
    b.reserve(c);
    b.resize(size);
    return b;
  }
  const std::uint64_t cls = std::max<std::uint64_t>(c, static_cast<std::uint64_t>(min));
  return p[static_cast<std::size_t>(log2(static_cast<std::uint32_t>(cls)) - offset)]->Get();
}

bool MutliRatedBytePool::Put(Bytes b) {
  const std::size_t cap = b.capacity();
  if (p.empty() || cap < static_cast<std::size_t>(min) || cap > static_cast<std::size_t>(max) ||
      (cap & (cap - 1)) != 0) {
    return false;
  }
  p[static_cast<std::size_t>(log2(static_cast<std::uint32_t>(cap)) - offset)]->Put(std::move(b));
  return true;
}

RatedBytePool& bpMsgHeader() {
  static RatedBytePool pool(10240, 8);
  return pool;
}

RatedBytePool& bpMsgRouteHeader() {
  static RatedBytePool pool(10240, 24);
  return pool;
}

RatedBytePool& bpMsgSubpack() {
  static RatedBytePool pool(10240, 28);
  return pool;
}

MutliRatedBytePool& bpWrite() {
  static std::unique_ptr<MutliRatedBytePool> pool = [] {
    auto made = NewMutliRatedBytePool(64, 15, 1024);
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().Text().c_str());
      std::abort();
    }
    return std::move(*made);
  }();
  return *pool;
}

}  // namespace mox
