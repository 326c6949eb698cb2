/*
 * Keeps codecs, protocols and transporter creators in maps and finds them by name. Registering
 * refuses a taken name before it changes any state, and remembers the name if its map was still
 * empty. Codecs and protocols are stored objects lent out as raw pointers, while transporters are
 * stored as creators that run on each request. A codec also brings a message pool that calls back
 * into it. The free functions forward to one shared Plugins object.
 */
#include "tessel/plugins.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/die.hpp"

namespace tessel {

base::Error Plugins::RegisterCodec(std::string name, std::unique_ptr<Codec> codec) {
  if (codecs_.contains(name)) {
    return base::Error(fmt::format("codec {} already exist", name));
  }
  // Tested before the insertion below, since afterwards the map is no longer empty.
  if (codecs_.empty()) {
    firstCodecName_ = name;
  }
  // The plain pointer is taken before the move empties codec. It stays valid for the pool's lambda
  // because the map owns the object and no method replaces or erases an entry.
  const Codec* c = codec.get();
  codecs_.emplace(name, std::move(codec));
  messagePools_[name] = std::make_unique<DefaultMessagePool>([c] { return c->NewMessage(); });
  return {};
}

base::Error Plugins::RegisterProtocol(std::string name, std::unique_ptr<Protocol> protocol) {
  if (protocols_.contains(name)) {
    return base::Error(fmt::format("protocol {} already exist", name));
  }
  if (protocols_.empty()) {
    firstProtocolName_ = name;
  }
  protocols_.emplace(std::move(name), std::move(protocol));
  return {};
}

base::Error Plugins::RegisterTransporter(std::string name, TransporterCreator client,
                                         ServerTransporterCreator server) {
  // The two maps are filled together, so a name sits in both or neither, even when one creator is
  // null.
  if (transporterCreaters_.contains(name) || serverTransporterCreaters_.contains(name)) {
    return base::Error(fmt::format("transporter {} already exist", name));
  }
  if (transporterCreaters_.empty()) {
    firstTransporterName_ = name;
  }
  transporterCreaters_.emplace(name, std::move(client));
  serverTransporterCreaters_.emplace(std::move(name), std::move(server));
  return {};
}

const Codec* Plugins::GetCodec(std::string_view name) const {
  auto it = codecs_.find(name);
  return it == codecs_.end() ? nullptr : it->second.get();
}

Protocol* Plugins::GetProtocol(std::string_view name) const {
  auto it = protocols_.find(name);
  return it == protocols_.end() ? nullptr : it->second.get();
}

std::unique_ptr<ServerTransporter> Plugins::GetServerTransporter(std::string_view name,
                                                                 asio::io_context& loop) const {
  auto it = serverTransporterCreaters_.find(name);
  // An entry can exist with an empty creator, as when only the server side was given; it is
  // answered like an unknown name instead of being called.
  if (it == serverTransporterCreaters_.end() || !it->second) {
    return nullptr;
  }
  return it->second(loop);
}

std::shared_ptr<Transporter> Plugins::GetTransporter(std::string_view name,
                                                     asio::io_context& loop) const {
  auto it = transporterCreaters_.find(name);
  if (it == transporterCreaters_.end() || !it->second) {
    return nullptr;
  }
  return it->second(loop);
}

MessagePool* Plugins::getMessagePool(std::string_view codecName) const {
  auto it = messagePools_.find(codecName);
  return it == messagePools_.end() ? nullptr : it->second.get();
}

std::unique_ptr<MessagePool> Plugins::newFakedMessagePool(std::string_view codecName) const {
  // The caller owns the new pool, while the codec it is given stays owned by the registry.
  const Codec* codec = GetCodec(codecName);
  if (codec == nullptr) {
    return nullptr;
  }
  return std::make_unique<fakedMessagePool>(codec);
}

Plugins& plugins() {
  // Built on the first call, so registering works whatever the order in which other static objects
  // are initialised.
  static Plugins registries;
  return registries;
}

base::Error RegisterCodec(std::string name, std::unique_ptr<Codec> codec) {
  return plugins().RegisterCodec(std::move(name), std::move(codec));
}

base::Error RegisterProtocol(std::string name, std::unique_ptr<Protocol> protocol) {
  return plugins().RegisterProtocol(std::move(name), std::move(protocol));
}

base::Error RegisterTransporter(std::string name, TransporterCreator client,
                                ServerTransporterCreator server) {
  return plugins().RegisterTransporter(std::move(name), std::move(client), std::move(server));
}

const Codec* GetCodec(std::string_view name) { return plugins().GetCodec(name); }

Protocol* GetProtocol(std::string_view name) { return plugins().GetProtocol(name); }

std::unique_ptr<ServerTransporter> GetServerTransporter(std::string_view name,
                                                        asio::io_context& loop) {
  return plugins().GetServerTransporter(name, loop);
}

std::shared_ptr<Transporter> GetTransporter(std::string_view name, asio::io_context& loop) {
  return plugins().GetTransporter(name, loop);
}

MessagePool* getMessagePool(std::string_view codecName) {
  return plugins().getMessagePool(codecName);
}

std::unique_ptr<MessagePool> newFakedMessagePool(std::string_view codecName) {
  return plugins().newFakedMessagePool(codecName);
}

void MustRegister(const base::Error& err) {
  // An error object tests true when it holds an error, so success returns here.
  if (!err) {
    return;
  }
  base::Die(err.Text() + "\n");
}

}  // namespace tessel
