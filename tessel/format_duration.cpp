#include "tessel/format_duration.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tessel {

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const std::int64_t ns = d.count();
  if (ns == 0) {
    return "0s";
  }
  const bool neg = ns < 0;
  const std::uint64_t u = neg ? static_cast<std::uint64_t>(-ns) : static_cast<std::uint64_t>(ns);
  // A whole part and a fraction with trailing zeros dropped, in the largest unit below 1s
  // where the value is at least 1, seconds otherwise (with minutes and hours in front).
  auto fixed = [](std::uint64_t v, std::uint64_t unit) {
    std::string s = fmt::format("{}", v / unit);
    std::uint64_t frac = v % unit;
    if (frac != 0) {
      std::string digits = fmt::format("{:0{}}", frac, fmt::format("{}", unit - 1).size());
      while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
      }
      s += "." + digits;
    }
    return s;
  };
  std::string out;
  if (u < 1000) {
    out = fmt::format("{}ns", u);
  } else if (u < 1000'000) {
    out = fixed(u, 1000) + "µs";
  } else if (u < 1000'000'000) {
    out = fixed(u, 1000'000) + "ms";
  } else {
    const std::uint64_t total_s = u / 1000'000'000;
    const std::uint64_t h = total_s / 3600;
    const std::uint64_t m = (total_s / 60) % 60;
    const std::uint64_t rest = u - (h * 3600 + m * 60) * 1000'000'000;
    if (h > 0) {
      out += fmt::format("{}h", h);
    }
    if (h > 0 || m > 0) {
      out += fmt::format("{}m", m);
    }
    out += fixed(rest, 1000'000'000) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace tessel
