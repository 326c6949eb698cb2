#pragma once

// The platform's service kit: `QuickServe` turns a receiver into a served RPC service that is
// registered in Nacos, closes in order on SIGINT, SIGTERM and SIGQUIT, and tags its outgoing
// calls with the application's name and key (`Auth`).
//
// Two ways in: `NewService` makes the server (with its receiver) and the client and serves
// nothing yet, so that the process's owner holds the server before it starts it (Start, Stop,
// Join of tessel::Server); `QuickServe` is the same behind the graceful filter, blocking until
// serving ends.
//
// Thread contract: Init, NewService and QuickServe from the main thread; QuickServe blocks it
// until serving ends. The package state is written before serving starts and only read
// afterwards.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/stop_signals.hpp"
#include "moxsdk/client.hpp"
#include "tessel/registry.hpp"
#include "tessel/server.hpp"

namespace moxsdk {

// "addr invalid": the listen address has two colons or more.
extern const base::Error ErrAddrInvalid;

struct Config {
  std::string Name;  // "name": the RPC server's name, the Nacos service, the "app" meta value
  std::string Key;   // "key": the "appkey" meta value
  std::string Addr;  // "addr": a port, ":" port, or host ":" port
  std::string NacosNamesapceID;  // "nacos_namespaceid"
  std::string NacosIP;           // "nacos_ip"
  std::uint64_t NacosPort = 0;   // "nacos_port"
};

// Tags every outgoing call with "app" = the configured Name and "appkey" = Key, read at the
// time of the call.
class Auth : public ClientFilter {
 public:
  CallFunc FilterCall(CallFunc next) override;
  GoFunc FilterGo(GoFunc next) override;
};

// A bare port becomes ":" port in `config` itself; two colons or more give ErrAddrInvalid.
// Then the configuration is kept, the Nacos registry made, and one more Auth filter added.
base::Error Init(Config& config);

// A service made by NewService: its server, not serving yet, and the kit's client.
struct Service {
  tessel::ServerPtr server;
  ClientPtr client;
};

// Init, the server of config.Name with that registry and the receiver, and the client. Start
// the server with server->Start("tcp", config.Addr). `serverOptions` apply to the server after
// the registry (its frame bounds, for one).
std::expected<Service, base::Error> NewService(
    Config& config, tessel::Receiver receiver,
    const std::vector<tessel::OptionPtr>& serverOptions = {});

// NewService, the graceful filter, and serving TCP on config.Addr until a signal or a failure.
// On SIGINT, SIGTERM or SIGQUIT the server closes, then the client (stopping the registry),
// then `onClose` is called with the client's close result; QuickServe returns success. SIGHUP
// returns success at once. `signals`: the owner's stopping signals; empty: the filter catches
// them itself.
base::Error QuickServe(Config& config, tessel::Receiver receiver,
                       std::function<void(base::Error)> onClose = {},
                       const std::vector<tessel::OptionPtr>& serverOptions = {},
                       std::shared_ptr<base::StopSignals> signals = {});

// The package state.
Config GetConfig();
std::shared_ptr<tessel::Registry> GetRegistry();
ClientPtr GetClient();
// Drops the package state: the registry (its naming client closes) and the client. For the
// process's owner at stop, and for tests.
void Reset();

}  // namespace moxsdk
