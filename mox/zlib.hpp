#pragma once

// zlib streams for message bodies: the pooled compressor (level 0: stored blocks, so its output
// is always longer than its input) and a bounded inflater. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "mox/bytepool.hpp"

namespace mox {

class ZlibProcessor {
 public:
  ZlibProcessor();
  ~ZlibProcessor();
  ZlibProcessor(const ZlibProcessor&) = delete;
  ZlibProcessor& operator=(const ZlibProcessor&) = delete;

  // A complete zlib stream of src (header 0x78 0x01) that belongs to the caller.
  Bytes Compress(std::span<const std::uint8_t> src);

 private:
  struct Writer;
  std::unique_ptr<Writer> Take();
  void Give(std::unique_ptr<Writer> w);

  std::mutex mu_;
  std::vector<std::unique_ptr<Writer>> pool;
  std::vector<Bytes> bufPool;
};

std::unique_ptr<ZlibProcessor> NewZlibProcessor();

// The module's compressor.
ZlibProcessor& zlibP();

// Inflates a complete zlib stream; fails on a broken or truncated stream and once the output
// would pass `limit` bytes, so a small stream cannot make it allocate without bound.
std::expected<Bytes, base::Error> zlibUnCompress(std::span<const std::uint8_t> src,
                                                 std::size_t limit);

}  // namespace mox
