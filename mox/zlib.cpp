#include "mox/zlib.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <cstring>

namespace mox {

struct ZlibProcessor::Writer {
  z_stream s{};
  bool ok = false;
  Writer() { ok = deflateInit(&s, 0) == Z_OK; }
  ~Writer() {
    if (ok) {
      deflateEnd(&s);
    }
  }
};

ZlibProcessor::ZlibProcessor() = default;
ZlibProcessor::~ZlibProcessor() = default;

std::unique_ptr<ZlibProcessor::Writer> ZlibProcessor::Take() {
  {
    std::lock_guard lock(mu_);
    if (!pool.empty()) {
      auto w = std::move(pool.back());
      pool.pop_back();
      return w;
    }
  }
  return std::make_unique<Writer>();
}

void ZlibProcessor::Give(std::unique_ptr<Writer> w) {
  if (!w->ok || deflateReset(&w->s) != Z_OK) {
    return;
  }
  std::lock_guard lock(mu_);
  if (pool.size() < 64) {
    pool.push_back(std::move(w));
  }
}

Bytes ZlibProcessor::Compress(std::span<const std::uint8_t> src) {
  Bytes buf;
  {
    std::lock_guard lock(mu_);
    if (!bufPool.empty()) {
      buf = std::move(bufPool.back());
      bufPool.pop_back();
    }
  }
  auto w = Take();
  buf.resize(deflateBound(&w->s, static_cast<uLong>(src.size())));
  w->s.next_in = const_cast<Bytef*>(src.data());
  w->s.avail_in = static_cast<uInt>(src.size());
  w->s.next_out = buf.data();
  w->s.avail_out = static_cast<uInt>(buf.size());
  // deflateBound leaves room for the whole stream, so one call finishes it.
  const int rc = w->ok ? deflate(&w->s, Z_FINISH) : Z_STREAM_ERROR;
  Bytes out;
  if (rc == Z_STREAM_END) {
    out.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(w->s.total_out));
  }
  Give(std::move(w));
  buf.clear();
  std::lock_guard lock(mu_);
  if (bufPool.size() < 64 && buf.capacity() <= (1u << 20)) {
    bufPool.push_back(std::move(buf));
  }
  return out;
}

std::unique_ptr<ZlibProcessor> NewZlibProcessor() { return std::make_unique<ZlibProcessor>(); }

ZlibProcessor& zlibP() {
  static ZlibProcessor p;
  return p;
}

std::expected<Bytes, base::Error> zlibUnCompress(std::span<const std::uint8_t> src,
                                                 std::size_t limit) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) {
    return std::unexpected(base::Error("zlib: cannot start the inflater"));
  }
  s.next_in = const_cast<Bytef*>(src.data());
  s.avail_in = static_cast<uInt>(src.size());
  Bytes out;
  std::uint8_t chunk[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    s.next_out = chunk;
    s.avail_out = sizeof chunk;
    rc = inflate(&s, Z_NO_FLUSH);
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      const char* why =
          rc == Z_NEED_DICT ? "dictionary required" : (s.msg ? s.msg : "invalid stream");
      inflateEnd(&s);
      return std::unexpected(base::Error(fmt::format("zlib: {}", why)));
    }
    const std::size_t produced = sizeof chunk - s.avail_out;
    if (out.size() + produced > limit) {
      inflateEnd(&s);
      return std::unexpected(
          base::Error(fmt::format("zlib: inflated body passes {} bytes", limit)));
    }
    out.insert(out.end(), chunk, chunk + produced);
    if (rc == Z_BUF_ERROR || (rc == Z_OK && s.avail_in == 0 && produced == 0)) {
      inflateEnd(&s);
      return std::unexpected(base::Error("zlib: unexpected EOF", base::ErrorKind::kUnexpectedEof));
    }
  }
  inflateEnd(&s);
  return out;
}

}  // namespace mox
