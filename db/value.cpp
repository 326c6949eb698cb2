/*
 * Checks and stores big integers as text, and renders argument values for display. BigInt does no
 * arithmetic, so the number of digits is not limited and leading zeros stay. PrintValue picks a
 * branch by the held type at compile time.
 */
#include "db/value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <type_traits>

namespace db {

std::optional<BigInt> BigInt::Parse(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  BigInt b;
  std::string signed_digits;
  if (negative) signed_digits += '-';
  signed_digits += digits;
  b.digits_ = std::move(signed_digits);
  return b;
}

const std::string& BigInt::Digits() const {
  // Static, because the returned reference must outlive the call.
  static const std::string kEmpty;
  return digits_ ? *digits_ : kEmpty;
}

std::string PrintValue(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The order matters: bool also counts as an integral type and would print as 1 or 0
        // further down.
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          double d = static_cast<double>(x);
          if (std::isnan(d)) return "NaN";
          if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
          char buf[64];
          // A float keeps its own overload, which gives the shortest text that reads back as the
          // same float: 0.1f prints as 0.1, not as the longer digits of its double value.
          auto [ptr, ec] = std::is_same_v<T, float>
                               ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(x))
                               : std::to_chars(buf, buf + sizeof buf, d);
          return std::string(buf, ptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, BigInt>) {
          return x.absent() ? "<nil>" : x.Digits();
        } else {
          return fmt::format("{{{} {}}}", x.Val, x.BaseField);
        }
      },
      v);
}

}  // namespace db
