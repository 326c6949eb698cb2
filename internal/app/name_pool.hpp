#pragma once

// The name pool: the names of every configured application, which of them are in use, and the
// watches on names just handed out. Thread-safe.

namespace app {

// (Re)loads every application's names from MainDB. With isReconnCenter, used names become free
// (the center link reconnected and will announce who is present).
void InitNames(bool isReconnCenter = false);

}  // namespace app
