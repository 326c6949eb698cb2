#pragma once

// Text helpers of the database module. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace db {

// The decimal value of the text (optional sign, no blanks); when it does not parse, the default
// if one is given, else 0.
std::int64_t Atoi(std::string_view text, std::optional<std::int64_t> def = std::nullopt);

// Removes every single quote, then doubles every backslash.
std::string Quote(std::string_view text);

// Characters (code points) of `text` from `start`; `length` 0 means to the end, a negative
// `length` takes that many characters ending at `start` (at the end when `start` is 0); a
// negative `start` counts from the end. A byte that is not part of valid UTF-8 counts as one
// character and comes back unchanged.
std::string Substr(std::string_view text, std::int64_t start,
                   std::optional<std::int64_t> length = std::nullopt);

}  // namespace db
