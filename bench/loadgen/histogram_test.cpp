#include "bench/loadgen/histogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {
namespace {

// The value of rank ceil(q*n) in sorted data: what Quantile estimates.
std::uint64_t Exact(const std::vector<std::uint64_t>& sorted, double q) {
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

struct Dist {
  const char* name;
  std::function<std::uint64_t(std::mt19937_64&)> draw;
};

// On random data of several shapes, every quantile lies within one bucket's precision of the
// exact order statistic; count, min, max and mean are exact.
TEST(HistogramTest, QuantilesMatchSortedData) {
  const std::vector<Dist> dists = {
      {"uniform small", [](std::mt19937_64& r) { return r() % 200; }},
      {"uniform wide", [](std::mt19937_64& r) { return r() % 50'000'000; }},
      {"lognormal latency",
       [](std::mt19937_64& r) {
         return static_cast<std::uint64_t>(std::lognormal_distribution<double>(11, 1.5)(r));
       }},
      {"bimodal with a far tail",
       [](std::mt19937_64& r) {
         return (r() % 100 == 0) ? 1'000'000'000 + r() % 1000 : 20'000 + r() % 5000;
       }},
  };
  const double qs[] = {0.001, 0.1, 0.5, 0.9, 0.99, 0.999, 1.0};
  for (const auto& d : dists) {
    std::mt19937_64 rng(42);
    Histogram h;
    std::vector<std::uint64_t> v;
    long double sum = 0;
    for (int i = 0; i < 200'000; ++i) {
      const std::uint64_t x = d.draw(rng);
      h.Record(x);
      v.push_back(x);
      sum += x;
    }
    std::sort(v.begin(), v.end());
    EXPECT_EQ(h.Count(), v.size()) << d.name;
    EXPECT_EQ(h.Min(), v.front()) << d.name;
    EXPECT_EQ(h.Max(), v.back()) << d.name;
    EXPECT_NEAR(h.Mean(), static_cast<double>(sum / v.size()), 1e-6 * h.Mean() + 1e-9) << d.name;
    for (double q : qs) {
      const auto exact = static_cast<double>(Exact(v, q));
      const auto got = static_cast<double>(h.Quantile(q));
      EXPECT_LE(std::abs(got - exact), exact * Histogram::kRelativeWidth + 0.5)
          << d.name << " q=" << q << " exact " << exact << " got " << got;
    }
  }
}

// Buckets tile the values without gaps or overlaps, are exact below 2^kSubBits and never wider
// than the stated precision, up to the largest 64-bit value.
TEST(HistogramTest, BucketsTileTheRange) {
  const std::uint64_t exact_limit = 1ull << Histogram::kSubBits;
  for (std::uint64_t v = 0; v < exact_limit; ++v) {
    EXPECT_EQ(Histogram::LowOf(Histogram::IndexOf(v)), v);
    EXPECT_EQ(Histogram::HighOf(Histogram::IndexOf(v)), v);
  }
  std::size_t prev = Histogram::IndexOf(exact_limit - 1);
  for (std::size_t i = prev + 1; Histogram::LowOf(i - 1) < (1ull << 63); ++i) {
    const std::uint64_t lo = Histogram::LowOf(i);
    const std::uint64_t hi = Histogram::HighOf(i);
    ASSERT_EQ(lo, Histogram::HighOf(i - 1) + 1) << "bucket " << i;
    ASSERT_EQ(Histogram::IndexOf(lo), i);
    ASSERT_EQ(Histogram::IndexOf(hi), i);
    ASSERT_LE(static_cast<double>(hi - lo + 1), static_cast<double>(lo) * Histogram::kRelativeWidth)
        << "bucket " << i;
    if (hi == UINT64_MAX) {
      break;
    }
  }
  Histogram h;
  h.Record(UINT64_MAX);
  EXPECT_EQ(h.Quantile(0.5), UINT64_MAX);
}

// An empty histogram answers 0; Add merges counts, min and max as if recorded in one.
TEST(HistogramTest, EmptyAndMerged) {
  Histogram empty;
  EXPECT_EQ(empty.Quantile(0.99), 0u);
  EXPECT_EQ(empty.Max(), 0u);
  Histogram a, b, both;
  for (std::uint64_t v = 1; v <= 1000; ++v) {
    (v % 2 ? a : b).Record(v * 1000);
    both.Record(v * 1000);
  }
  a.Add(b);
  a.Add(empty);
  for (double q : {0.5, 0.9, 0.99}) {
    EXPECT_EQ(a.Quantile(q), both.Quantile(q)) << q;
  }
  EXPECT_EQ(a.Count(), both.Count());
  EXPECT_EQ(a.Min(), 1000u);
  EXPECT_EQ(a.Max(), 1'000'000u);
}

}  // namespace
}  // namespace bench
