#pragma once

// Values that statements carry as arguments: SQL NULL, booleans, integers of every width,
// floating point, text, big integers and `IncVal` (a column set to a base column plus an amount).
// Plain values; no shared state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace db {

// In UPDATE and upsert lists: sets the column to `BaseField` (the column itself when empty)
// plus `Val`.
struct IncVal {
  std::int64_t Val = 0;
  std::string BaseField;
};

// An integer of any size in decimal digits; an absent one is a null big integer.
class BigInt {
 public:
  BigInt() = default;  // absent
  explicit BigInt(std::int64_t v) : digits_(std::to_string(v)) {}
  explicit BigInt(std::uint64_t v) : digits_(std::to_string(v)) {}
  // An optional sign and at least one decimal digit; nullopt for anything else, so a BigInt
  // always renders as a number.
  static std::optional<BigInt> Parse(std::string_view text);

  bool absent() const { return !digits_.has_value(); }
  // The decimal text (leading "+" dropped); empty when absent.
  const std::string& Digits() const;

 private:
  std::optional<std::string> digits_;
};

// One argument value; a `const char*` becomes text.
using Value =
    std::variant<std::nullptr_t, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                 long long, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t,
                 unsigned long long, float, double, std::string, BigInt, IncVal>;

// The value in its default printed form, as debug output shows it ("<nil>" for NULL,
// "{5 m}" for an IncVal).
std::string PrintValue(const Value& v);

}  // namespace db
