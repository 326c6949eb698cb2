#pragma once

// The plug-in registries: codecs, framing protocols, transporters and the codecs' message
// pools, by name; the first name registered of each kind is the default of new options.
//
// Registration is explicit: a static initialiser inside a static library is dropped by the
// linker when nothing else refers to its object file, so no plug-in registers itself. Each
// plug-in library offers `Register()` (for example `tessel::proto::Register()`), safe to call
// more than once (the first call registers, later calls return its result), and the process
// entry point calls them once at start-up, codec first, then protocol, then transporter,
// passing each result to `MustRegister`, which stops the process with the error's text.
//
// Thread contract: the process-wide registries are filled during start-up, before any framework
// thread runs, and only read afterwards; they take no lock. A `Plugins` object of one's own
// (tests) follows the same rule.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tessel/codec.hpp"
#include "tessel/message.hpp"
#include "tessel/protocol.hpp"
#include "tessel/transport.hpp"

namespace tessel {

class Plugins {
 public:
  Plugins() = default;
  Plugins(const Plugins&) = delete;
  Plugins& operator=(const Plugins&) = delete;

  // Fails with "codec <name> already exist" and changes nothing when the name is taken. Also
  // makes the codec's `DefaultMessagePool`.
  base::Error RegisterCodec(std::string name, std::unique_ptr<Codec> codec);
  // "protocol <name> already exist".
  base::Error RegisterProtocol(std::string name, std::unique_ptr<Protocol> protocol);
  // "transporter <name> already exist". Both creators are stored under the name.
  base::Error RegisterTransporter(std::string name, TransporterCreator client,
                                  ServerTransporterCreator server);

  // nullptr when no such name; the objects live as long as the registry.
  const Codec* GetCodec(std::string_view name) const;
  Protocol* GetProtocol(std::string_view name) const;
  // A new listener on `loop` from the named creator; nullptr when the name has no creator.
  std::unique_ptr<ServerTransporter> GetServerTransporter(std::string_view name,
                                                          asio::io_context& loop) const;
  // A new connection object on `loop` from the named creator; nullptr when the name has no
  // creator.
  std::shared_ptr<Transporter> GetTransporter(std::string_view name, asio::io_context& loop) const;

  // The codec's pooling message pool; nullptr for an unknown codec.
  MessagePool* getMessagePool(std::string_view codecName) const;
  // A new non-pooling message pool bound to the named codec; nullptr for an unknown codec.
  std::unique_ptr<MessagePool> newFakedMessagePool(std::string_view codecName) const;

  const std::string& firstCodecName() const { return firstCodecName_; }
  const std::string& firstProtocolName() const { return firstProtocolName_; }
  const std::string& firstTransporterName() const { return firstTransporterName_; }

 private:
  std::map<std::string, std::unique_ptr<Codec>, std::less<>> codecs_;
  std::map<std::string, std::unique_ptr<Protocol>, std::less<>> protocols_;
  std::map<std::string, TransporterCreator, std::less<>> transporterCreaters_;
  std::map<std::string, ServerTransporterCreator, std::less<>> serverTransporterCreaters_;
  std::map<std::string, std::unique_ptr<DefaultMessagePool>, std::less<>> messagePools_;
  std::string firstCodecName_;
  std::string firstProtocolName_;
  std::string firstTransporterName_;
};

// The process-wide registries.
Plugins& plugins();

// The same operations on the process-wide registries.
base::Error RegisterCodec(std::string name, std::unique_ptr<Codec> codec);
base::Error RegisterProtocol(std::string name, std::unique_ptr<Protocol> protocol);
base::Error RegisterTransporter(std::string name, TransporterCreator client,
                                ServerTransporterCreator server);
const Codec* GetCodec(std::string_view name);
Protocol* GetProtocol(std::string_view name);
std::unique_ptr<ServerTransporter> GetServerTransporter(std::string_view name,
                                                        asio::io_context& loop);
std::shared_ptr<Transporter> GetTransporter(std::string_view name, asio::io_context& loop);
MessagePool* getMessagePool(std::string_view codecName);
std::unique_ptr<MessagePool> newFakedMessagePool(std::string_view codecName);

// A registration error at start-up: writes its text to standard error and exits with status 2.
// Does nothing for success.
void MustRegister(const base::Error& err);

}  // namespace tessel
