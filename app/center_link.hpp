#pragma once

// The center link's start for the name service: installs the pool's change handler and close
// callback, connects to the center server and registers this process there as a login server
// (type 4). On an error the caller makes the panic-level record with its text. After a
// successful registration the end of the center connection logs "<name> center closed,exit" and
// calls `onClosed`, through which the process's owner ends the process with exit status 0.
//
// Thread contract: from the start-up thread, not from an event loop (it waits for the
// registration, at most the dial and reply time-outs). `onClosed` runs on the link's event loop
// and must not wait.

#include <expected>
#include <functional>
#include <memory>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "mox/link.hpp"

namespace app {

// The link's view of the `center` section.
mox::Config CenterConfig(const config::CenterSection& section);

std::expected<std::unique_ptr<mox::Link>, base::Error> StartCenterLink(
    base::Runtime& rt, const config::CenterSection& section,
    std::shared_ptr<mox::ServerChangeNotifyHandle> handle,
    std::function<void(const base::Error&)> onCenterClose, std::function<void()> onClosed);

class NamePool;

// The process's: CenterHandle over `pool` and CenterOnClose on it.
std::expected<std::unique_ptr<mox::Link>, base::Error> StartCenterLink(
    base::Runtime& rt, const config::CenterSection& section, std::shared_ptr<NamePool> pool,
    std::function<void()> onClosed);

}  // namespace app
