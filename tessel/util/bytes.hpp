#pragma once

// The byte buffer type that the framework moves between codecs, protocols and connections.

#include <cstdint>
#include <vector>

namespace tessel {

using Bytes = std::vector<std::uint8_t>;

}  // namespace tessel
