/*
 * Creates a link to the center, installs its callbacks and only then runs the blocking
 * registration, so the caller gets either a registered link or the error. The pool overload
 * supplies the change handler and close callback and leaves the rest to the general one.
 */
#include "app/center_link.hpp"

#include "app/center_handler.hpp"
#include "xlog/xlog.hpp"

namespace app {

mox::Config CenterConfig(const config::CenterSection& s) {
  mox::Config c;
  c.IP = s.IP;
  c.Port = s.Port;
  c.Name = s.Name;
  c.Version = s.Version;
  c.Timeout = s.Timeout;
  c.Password = s.Password;
  c.TCPReadBufSize = s.TCPReadBufSize;
  c.TCPWriteBufSize = s.TCPWriteBufSize;
  c.ConnectRetryCount = s.ConnectRetryCount;
  return c;
}

std::expected<std::unique_ptr<mox::Link>, base::Error> StartCenterLink(
    base::Runtime& rt, const config::CenterSection& section,
    std::shared_ptr<mox::ServerChangeNotifyHandle> handle,
    std::function<void(const base::Error&)> onCenterClose, std::function<void()> onClosed) {
  auto link = std::make_unique<mox::Link>(rt);
  // Both are in place before the link starts anything, so handshakes that arrive while the
  // registration still waits for its reply reach the pool.
  link->RegisterServerChangeHandle(std::move(handle));
  link->RegisterOnCenterClose(std::move(onCenterClose));
  link->SetOnClosed(std::move(onClosed));
  if (base::Error err =
          link->Init(CenterConfig(section), xlog::exposeLogger, mox::ServerTypeLogin)) {
    // The link is destroyed on this return; a refused registration has already run `onCenterClose`
    // by then.
    return std::unexpected(err);
  }
  return link;
}

std::expected<std::unique_ptr<mox::Link>, base::Error> StartCenterLink(
    base::Runtime& rt, const config::CenterSection& section, std::shared_ptr<NamePool> pool,
    std::function<void()> onClosed) {
  // Copies the pointer because the lambda below moves `pool` away; handler and lambda then each
  // keep the pool alive.
  auto handle = std::make_shared<CenterHandle>(pool);
  return StartCenterLink(
      rt, section, std::move(handle),
      [pool = std::move(pool)](const base::Error& err) { CenterOnClose(*pool, err); },
      std::move(onClosed));
}

}  // namespace app
