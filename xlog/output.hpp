#pragma once

// Where the process log's records go: straight to standard error, or into the buffer of the
// BatchWriter while one lives (xlog.hpp). Thread-safe.

#include <string_view>

namespace xlog::internal {

// Writes `text` (whole lines) after everything put before it. `now`: on standard error when
// this returns (with everything before it); otherwise it may wait in the buffer.
void Put(std::string_view text, bool now);

}  // namespace xlog::internal
