/*
 * Passes the center link's notifications on to the name pool, with a handshake handled as a join,
 * and returns the pool's errors unchanged.
 */
#include "internal/app/center_handler.hpp"

namespace app {

base::Error CenterHandle::OnHandshake(mox::Socket* socket, const mox::CommonServer& server) {
  return OnJoin(socket, server);
}

base::Error CenterHandle::OnJoin(mox::Socket*, const mox::CommonServer& server) {
  return pool_->OnJoin(server);
}

base::Error CenterHandle::OnLeave(mox::Socket*, const mox::MsgCommonServerLeavePlatform& server) {
  return pool_->OnLeave(server);
}

void CenterOnClose(const base::Error&) { InitNames(true); }

}  // namespace app
