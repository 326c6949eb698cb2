/*
 * Turns the center's server notifications into calls on the shared name pool, passing on only the
 * server ID and handing back the pool's own error.
 */
#include "app/center_handler.hpp"

#include "app/app.hpp"
#include "xlog/xlog.hpp"

namespace app {

base::Error CenterHandle::OnHandshake(mox::Socket* socket, const mox::CommonServer& server) {
  return OnJoin(socket, server);
}

base::Error CenterHandle::OnJoin(mox::Socket*, const mox::CommonServer& server) {
  // Only login and web servers hold names of the pool.
  if (server.ServerType != mox::ServerTypeLogin && server.ServerType != mox::ServerTypeWeb) {
    // An empty error means success, so a join of type 6, for example, ends here with nothing
    // logged.
    return {};
  }
  xlog::Debugf("typeid: {}, serverid: {}, serverip: {}, serverport: {} join", server.ServerType,
               server.ServerID, server.ServerIP, server.ServerPort);
  return pool_->OnJoin(server.ServerID);
}

base::Error CenterHandle::OnLeave(mox::Socket*, const mox::MsgCommonServerLeavePlatform& server) {
  return pool_->OnLeave(server.ServerID);
}

void CenterOnClose(NamePool& pool, const base::Error&) { InitNames(pool, true); }

}  // namespace app
