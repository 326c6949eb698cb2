#pragma once

// The one way the process ends with exit status 2: a start-up step that cannot go on, or a
// panic nobody recovers. Standard output is flushed first, then the report goes to standard
// error, then the process ends at once: no destructor runs under threads that may still be
// working.

#include <string_view>

namespace base {

[[noreturn]] void Die(std::string_view report);

// What Die runs first, so that its report comes after what the process log still holds (the
// log's BatchWriter installs its flush). One function; thread-safe.
void OnDie(void (*first)());

}  // namespace base
