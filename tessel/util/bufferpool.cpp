/*
 * Recycles grown byte buffers through a mutex-guarded stack: Get moves out the buffer put back
 * last, Put empties one and stores it if it fits the limits, and the bufferpool functions forward
 * to one shared instance.
 */
#include "tessel/util/bufferpool.hpp"

#include <new>
#include <utility>

namespace tessel::util {

BufferPool::BufferPool(std::size_t max_buffers, std::size_t max_capacity)
    : max_buffers_(max_buffers), max_capacity_(max_capacity) {}

Bytes BufferPool::Get() {
  std::lock_guard lock(mu_);
  if (spares_.empty()) {
    return Bytes();
  }
  Bytes buffer = std::move(spares_.back());
  spares_.pop_back();
  return buffer;
}

void BufferPool::Put(Bytes buffer) {
  // Capacity counts, not size: a nearly empty buffer can still hold a huge allocation.
  if (buffer.capacity() > max_capacity_) {
    return;
  }
  buffer.clear();
  std::lock_guard lock(mu_);
  if (spares_.size() < max_buffers_) {
    spares_.push_back(std::move(buffer));
  }
}

std::size_t BufferPool::Spares() const {
  std::lock_guard lock(mu_);
  return spares_.size();
}

namespace bufferpool {

BufferPool& Default() {
  // Never destroyed: the runtime's threads may still frame a reply while statics are torn down.
  alignas(BufferPool) static unsigned char storage[sizeof(BufferPool)];
  // Placement new registers no destructor, and the static initialiser runs once even when threads
  // race.
  static BufferPool* const pool = new (storage) BufferPool();
  return *pool;
}

Bytes Get() { return Default().Get(); }

void Put(Bytes buffer) { Default().Put(std::move(buffer)); }

}  // namespace bufferpool

}  // namespace tessel::util
