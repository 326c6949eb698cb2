#include "app/plugins.hpp"

#include "namepb/moxname.hpp"
#include "tessel/codec/proto/codec.hpp"
#include "tessel/plugins.hpp"
#include "tessel/protocol/tcp/tcp.hpp"
#include "tessel/transport/socket/socket.hpp"

namespace app {

void RegisterDefaultPlugins() {
  tessel::MustRegister(tessel::proto::Register());
  tessel::MustRegister(tessel::tcp::Register());
  tessel::MustRegister(tessel::socket::Register());
  tessel::MustRegister(namepb::Register());
}

}  // namespace app
