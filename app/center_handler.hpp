#pragma once

// The name service's side of the center link: the change handler that marks names used when
// their servers are present or join and frees them when they leave, and the close callback that
// reloads the pool. The handler decides which servers count: joins and handshakes of login (4)
// and web (9) servers reach the pool, those of other types are dropped here; leaves of every
// type reach it. The link calls it from its handler queue, one notification after another in
// the order the center sent them; it is thread-safe all the same (RPC calls, recycles and reloads
// reach the pool meanwhile), and each call takes the pool's locks only briefly.

#include <memory>
#include <utility>

#include "app/names/name_pool.hpp"
#include "base/error.hpp"
#include "mox/server_types.hpp"

namespace app {

class CenterHandle : public mox::ServerChangeNotifyHandle {
 public:
  explicit CenterHandle(std::shared_ptr<NamePool> pool) : pool_(std::move(pool)) {}

  // Exactly OnJoin.
  base::Error OnHandshake(mox::Socket* socket, const mox::CommonServer& server) override;
  base::Error OnJoin(mox::Socket* socket, const mox::CommonServer& server) override;
  base::Error OnLeave(mox::Socket* socket,
                      const mox::MsgCommonServerLeavePlatform& server) override;

 private:
  const std::shared_ptr<NamePool> pool_;
};

// The center link's close callback: `pool` is reloaded with every used name free again (the
// center will announce who is still present); a failed load ends the process (a panic-level
// record). The error is not looked at.
void CenterOnClose(NamePool& pool, const base::Error& err);

}  // namespace app
