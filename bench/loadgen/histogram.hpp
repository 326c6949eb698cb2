#pragma once

// A log-linear latency histogram: values below 2^kSubBits are counted exactly, every larger
// power-of-two range is cut into 2^(kSubBits-1) equal buckets, so a bucket is never wider than
// 1/2^(kSubBits-1) of its lower bound. Recording is O(1) and allocates nothing once made.
// Not thread-safe: one recorder per thread, merged with Add.

#include <cstdint>
#include <vector>

namespace bench {

class Histogram {
 public:
  static constexpr int kSubBits = 8;
  // The widest bucket relative to the values in it.
  static constexpr double kRelativeWidth = 1.0 / (1 << (kSubBits - 1));

  Histogram();

  void Record(std::uint64_t value);
  void Add(const Histogram& other);
  void Reset();

  std::uint64_t Count() const { return count_; }
  std::uint64_t Min() const { return count_ ? min_ : 0; }
  std::uint64_t Max() const { return max_; }
  double Mean() const;

  // The value at quantile q (0 < q <= 1): the smallest recorded value with at least q of all
  // values at or below it, given as the middle of its bucket (and never above Max). 0 when
  // empty.
  std::uint64_t Quantile(double q) const;

  // The bucket a value falls in, and that bucket's bounds [lo, hi].
  static std::size_t IndexOf(std::uint64_t value);
  static std::uint64_t LowOf(std::size_t index);
  static std::uint64_t HighOf(std::size_t index);

 private:
  std::vector<std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  std::uint64_t min_ = 0;
  std::uint64_t max_ = 0;
  long double sum_ = 0;
};

}  // namespace bench
