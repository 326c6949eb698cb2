#pragma once

// The 16-byte random identifier that names registrations, route blocks and split messages.

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace mox {

inline constexpr std::uint8_t ReservedNCS = 0x80;
inline constexpr std::uint8_t ReservedRFC4122 = 0x40;
inline constexpr std::uint8_t ReservedMicrosoft = 0x20;
inline constexpr std::uint8_t ReservedFuture = 0x00;

struct UUID {
  std::array<std::uint8_t, 16> b{};

  std::uint8_t Variant() const;
  std::uint8_t Version() const { return static_cast<std::uint8_t>(b[6] >> 4); }
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lowercase.
  std::string String() const;
  // The same without dashes.
  std::string Str() const;

  friend bool operator==(const UUID&, const UUID&) = default;
};

// Sixteen bytes from the system's cryptographic source with the version (4) and variant bits
// set; on a failure of the source the bytes as they were and the error.
std::pair<UUID, base::Error> GenerateUUID();

}  // namespace mox
