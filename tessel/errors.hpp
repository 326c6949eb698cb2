#pragma once

// The framework's error values. `NewSystemLevelError` marks a dispatch failure (no such
// service or method, an argument that cannot be decoded) so that the error reply can carry
// the system-level status; every other error is a call error. Error values are immutable and
// thread-safe.

#include <string>

#include "base/error.hpp"

namespace tessel {

// An error whose text is `text`, recognised by `IsSystemLevelError`.
base::Error NewSystemLevelError(std::string text);
// True when `err` was made by `NewSystemLevelError` (wrapping keeps the mark).
bool IsSystemLevelError(const base::Error& err);

// "connection is closed": the accept loop once its server is closing; a client connection
// closed twice.
extern const base::Error ErrConnIsClosed;
// "service list is empty": the balancer was given no services.
extern const base::Error ErrServiceListEmpty;

}  // namespace tessel
