#pragma once

// Test hooks of the process log: replaceable clocks for the record time ("ts") and for the
// sampling windows. Not for production code. Thread-safe; set them before the records they
// are meant for.

#include <chrono>

namespace xlog::internal {

using WallNow = std::chrono::system_clock::time_point (*)();
using TickNow = std::chrono::steady_clock::time_point (*)();

// nullptr restores the real clock.
void SetClockForTest(WallNow now);
void SetTickClockForTest(TickNow now);

}  // namespace xlog::internal
