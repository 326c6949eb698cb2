#pragma once

// A duration in its shortest unit form, as the framework's log lines print delays: 5ms, 640ms,
// 1s, 1.5s, 1m30s. A pure function.

#include <chrono>
#include <string>

namespace tessel {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tessel
