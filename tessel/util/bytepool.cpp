/*
 * Hands out buffers of one fixed width, reusing returned ones from a mutex-guarded stack and
 * allocating outside the lock when none waits.
 */
#include "tessel/util/bytepool.hpp"

#include <utility>

namespace tessel::util {

RatedBytePool::RatedBytePool(std::size_t maxSize, std::size_t width) : max_(maxSize), w_(width) {
  // Reserves at most 64 slots up front; a larger pool grows as buffers return.
  c_.reserve(maxSize < 64 ? maxSize : 64);
}

Bytes RatedBytePool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!c_.empty()) {
      Bytes buffer = std::move(c_.back());
      c_.pop_back();
      return buffer;
    }
  }
  return Bytes(w_);
}

void RatedBytePool::Put(Bytes buffer) {
  if (buffer.capacity() < w_) {
    return;
  }
  // Never reallocates, since the capacity suffices: at width 4, size 9 becomes 4.
  buffer.resize(w_);
  std::lock_guard lock(mu_);
  if (c_.size() < max_) {
    c_.push_back(std::move(buffer));
  }
}

std::size_t RatedBytePool::Spares() const {
  std::lock_guard lock(mu_);
  return c_.size();
}

std::unique_ptr<RatedBytePool> NewRatedBytePool(std::size_t maxSize, std::size_t width) {
  return std::make_unique<RatedBytePool>(maxSize, width);
}

}  // namespace tessel::util
