#pragma once

// Pools of growable byte buffers: framing of replies and center messages reuses grown storage.
// Thread-safe; a buffer taken from a pool belongs to the taker until it is put back.

#include <cstddef>
#include <mutex>
#include <vector>

#include "tessel/util/bytes.hpp"

namespace tessel::util {

// A bounded stack of spare buffers. `Put` empties a buffer but keeps its storage; a buffer
// whose capacity is above `max_capacity`, or one offered while `max_buffers` spares are
// waiting, is dropped so that a burst or one huge frame is not kept for ever.
class BufferPool {
 public:
  static constexpr std::size_t kDefaultMaxBuffers = 1024;
  static constexpr std::size_t kDefaultMaxCapacity = 4 << 20;

  explicit BufferPool(std::size_t max_buffers = kDefaultMaxBuffers,
                      std::size_t max_capacity = kDefaultMaxCapacity);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A pooled buffer or a new one; always empty.
  Bytes Get();
  void Put(Bytes buffer);

  // Spare buffers waiting in the pool.
  std::size_t Spares() const;

 private:
  const std::size_t max_buffers_;
  const std::size_t max_capacity_;
  mutable std::mutex mu_;
  std::vector<Bytes> spares_;
};

// The framework's process-wide pool (`bufferpool`).
namespace bufferpool {
Bytes Get();
void Put(Bytes buffer);
BufferPool& Default();
}  // namespace bufferpool

}  // namespace tessel::util
