/*
 * Maps each value to a bucket and each bucket back to its bounds, so quantiles come from counts
 * alone. Recording and merging also keep the exact count, minimum and maximum, which Quantile uses
 * to find the rank and to correct a bucket's middle. The index and bound functions must change
 * together.
 */
#include "bench/loadgen/histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace bench {

namespace {

constexpr std::uint64_t kSub = 1ull << Histogram::kSubBits;
constexpr std::uint64_t kHalf = kSub / 2;
// Exact buckets, then kHalf buckets for each shift 1..(64 - kSubBits + 1).
constexpr std::size_t kBuckets = kSub + (64 - Histogram::kSubBits + 1) * kHalf;

}  // namespace

Histogram::Histogram() : counts_(kBuckets, 0) {}

std::size_t Histogram::IndexOf(std::uint64_t value) {
  if (value < kSub) {
    return static_cast<std::size_t>(value);
  }
  // For 1000, msb is 9 and shift is 2; 1000 >> 2 is 250, so the index is 256 + 128 + 122 = 506,
  // whose bounds are 1000 and 1003.
  const int msb = 63 - std::countl_zero(value);
  const int shift = msb - (kSubBits - 1);  // value >> shift lies in [kHalf, kSub)
  return static_cast<std::size_t>(kSub + static_cast<std::uint64_t>(shift - 1) * kHalf +
                                  ((value >> shift) - kHalf));
}

std::uint64_t Histogram::LowOf(std::size_t index) {
  if (index < kSub) {
    return index;
  }
  const std::uint64_t rest = index - kSub;
  const int shift = static_cast<int>(rest / kHalf) + 1;
  return (kHalf + rest % kHalf) << shift;
}

std::uint64_t Histogram::HighOf(std::size_t index) {
  if (index < kSub) {
    return index;
  }
  const int shift = static_cast<int>((index - kSub) / kHalf) + 1;
  return LowOf(index) + ((1ull << shift) - 1);
}

void Histogram::Record(std::uint64_t value) {
  ++counts_[IndexOf(value)];
  if (count_ == 0 || value < min_) {
    min_ = value;
  }
  max_ = std::max(max_, value);
  ++count_;
  sum_ += value;
}

void Histogram::Add(const Histogram& other) {
  // An empty histogram's min_ is 0 without being a recorded value, and would wrongly win the
  // minimum below.
  if (other.count_ == 0) {
    return;
  }
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    counts_[i] += other.counts_[i];
  }
  min_ = count_ == 0 ? other.min_ : std::min(min_, other.min_);
  max_ = std::max(max_, other.max_);
  count_ += other.count_;
  sum_ += other.sum_;
}

void Histogram::Reset() {
  std::fill(counts_.begin(), counts_.end(), 0);
  count_ = min_ = max_ = 0;
  sum_ = 0;
}

double Histogram::Mean() const {
  return count_ ? static_cast<double>(sum_ / static_cast<long double>(count_)) : 0.0;
}

std::uint64_t Histogram::Quantile(double q) const {
  if (count_ == 0) {
    return 0;
  }
  q = std::clamp(q, 0.0, 1.0);
  // The median of 5 values has rank ceil(2.5) = 3; the clamp below lifts q = 0 to rank 1.
  auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
  rank = std::clamp<std::uint64_t>(rank, 1, count_);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    if (seen >= rank) {
      const std::uint64_t lo = LowOf(i);
      const std::uint64_t mid = lo + (HighOf(i) - lo) / 2;
      // A lone 1002 sits in bucket 1000 to 1003 with middle 1001; clamping returns the recorded
      // 1002.
      return std::clamp(mid, min_, max_);
    }
  }
  return max_;
}

}  // namespace bench
