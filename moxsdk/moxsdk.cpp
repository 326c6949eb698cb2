/*
 * Holds one process-wide configuration, registry and client behind a mutex and builds a served RPC
 * service on top of them. QuickServe runs NewService, which runs Init, so the registry is stored
 * before the server and client are built from it. Outgoing calls pass through Auth, which reads
 * the stored configuration back at call time. The client is stored last, once the server exists
 * and has its receiver.
 */
#include "moxsdk/moxsdk.hpp"

#include <mutex>
#include <vector>

#include "tessel/filter/graceful/graceful.hpp"
#include "tessel/options.hpp"
#include "tessel/registry/nacos/nacos.hpp"

namespace moxsdk {

const base::Error ErrAddrInvalid("addr invalid");

namespace {

struct PackageState {
  std::mutex mu;
  Config config;
  std::shared_ptr<tessel::Registry> registry;
  ClientPtr client;
};

// Lives as long as the process: nothing of it runs at static destruction.
PackageState& State() {
  static auto* s = new PackageState();
  return *s;
}

std::size_t CountColons(const std::string& s) {
  std::size_t n = 0;
  for (const char c : s) {
    n += c == ':' ? 1 : 0;
  }
  return n;
}

}  // namespace

CallFunc Auth::FilterCall(CallFunc next) {
  return [next = std::move(next)](const tessel::Context& ctx, const std::string& serviceMethod,
                                  tessel::CodecValue args, tessel::CodecValue reply) {
    // The copy is taken per call and the lock is released before `next` runs, so a slow call does
    // not hold up other users of the state.
    const Config c = GetConfig();
    tessel::Context tagged = tessel::SetMeta(ctx, "app", c.Name);
    tagged = tessel::SetMeta(tagged, "appkey", c.Key);
    return next(tagged, serviceMethod, args, reply);
  };
}

GoFunc Auth::FilterGo(GoFunc next) {
  return
      [next = std::move(next)](const tessel::Context& ctx, const std::string& serviceMethod,
                               tessel::CodecValue args, tessel::CodecValue reply, DoneFunc done) {
        const Config c = GetConfig();
        tessel::Context tagged = tessel::SetMeta(ctx, "app", c.Name);
        tagged = tessel::SetMeta(tagged, "appkey", c.Key);
        return next(tagged, serviceMethod, args, reply, std::move(done));
      };
}

base::Error Init(Config& config) {
  const std::size_t colons = CountColons(config.Addr);
  if (colons == 0) {
    // "8080" becomes ":8080", and an empty address becomes ":", which is accepted here and fails
    // only at registration.
    config.Addr = ":" + config.Addr;
  } else if (colons != 1) {
    // Leaves before anything is stored, so an earlier configuration stays in force and no filter
    // is added.
    return ErrAddrInvalid;
  }
  {
    std::lock_guard lock(State().mu);
    // Auth reads this copy, so later changes to the caller's record do not reach it. It stays
    // stored even if making the registry fails below.
    State().config = config;
  }
  auto registry = tessel::nacos::NewRegistryWithDefaultConfig(config.NacosNamesapceID,
                                                              config.NacosIP, config.NacosPort);
  if (!registry) {
    return registry.error();
  }
  {
    std::lock_guard lock(State().mu);
    State().registry = *registry;
  }
  // Reset does not remove this filter. After a second Init two of them run, both writing the
  // values of the current configuration.
  AddClientFilter(std::make_shared<Auth>());
  return {};
}

std::expected<Service, base::Error> NewService(
    Config& config, tessel::Receiver receiver,
    const std::vector<tessel::OptionPtr>& serverOptions) {
  if (base::Error err = Init(config); err) {
    return std::unexpected(err);
  }
  auto registry = GetRegistry();
  std::vector<tessel::OptionPtr> options{tessel::WithRegistry(registry)};
  options.insert(options.end(), serverOptions.begin(), serverOptions.end());
  auto server = tessel::NewServer(config.Name, options);
  if (!server) {
    return std::unexpected(server.error());
  }
  if (base::Error err = (*server)->Register(std::move(receiver), {}); err) {
    return std::unexpected(err);
  }
  ClientPtr client = NewClient({tessel::WithRegistry(registry)});
  {
    std::lock_guard lock(State().mu);
    State().client = client;
  }
  return Service{*server, client};
}

base::Error QuickServe(Config& config, tessel::Receiver receiver,
                       std::function<void(base::Error)> onClose,
                       const std::vector<tessel::OptionPtr>& serverOptions,
                       std::shared_ptr<base::StopSignals> signals) {
  auto service = NewService(config, std::move(receiver), serverOptions);
  if (!service) {
    return service.error();
  }
  // The filter has to be in place before Serve, which blocks. Its callback shares ownership of the
  // client and closes it before calling `onClose`, which may be empty.
  service->server->AddFilter(tessel::graceful::Graceful::For(
      service->server,
      [client = service->client, onClose = std::move(onClose)] {
        base::Error err = client->Close();
        if (onClose) {
          onClose(err);
        }
      },
      std::move(signals)));
  // Init has already put the colon in front of a bare port in this same record.
  return service->server->Serve("tcp", config.Addr);
}

Config GetConfig() {
  std::lock_guard lock(State().mu);
  return State().config;
}

std::shared_ptr<tessel::Registry> GetRegistry() {
  std::lock_guard lock(State().mu);
  return State().registry;
}

ClientPtr GetClient() {
  std::lock_guard lock(State().mu);
  return State().client;
}

void Reset() {
  // The pointers are moved out under the lock and released after it, so their destructors may take
  // the mutex again without deadlock. The client, declared last, goes first.
  std::shared_ptr<tessel::Registry> registry;
  ClientPtr client;
  {
    std::lock_guard lock(State().mu);
    registry = std::move(State().registry);
    client = std::move(State().client);
    State().config = Config{};
  }
}

}  // namespace moxsdk
