#pragma once

// The plug-ins the name service runs with: the proto codec, the tcp frame protocol, the socket
// transporter (each the default of its kind, registered in that order) and the `namepb.Data`
// message. The binary calls it once at start-up; tools, benchmarks and tests that serve or call
// over the real stack call the same function.
//
// Thread contract: during start-up, before any framework thread runs; safe to call again (each
// plug-in registers once). A registration error stops the process (tessel::MustRegister).

namespace app {

void RegisterDefaultPlugins();

}  // namespace app
