#pragma once

// The Nacos naming client over the HTTP Open API v1, asynchronous on one of the runtime's event
// loops: every request is a Beast coroutine bounded by the request time-out (connect, write and
// read together), idle keep-alive connections are reused, each registered instance has a
// heartbeat timer and each subscription a poller, both on that loop. No UDP push: subscribers
// learn of changes by polling the list every `cacheMillis` the server suggests.
//
// A server that stops answering blocks nothing but the synchronous call that waits for it
// (within its bound): beats fail and are logged (sampled), and the instance is registered again
// when a beat answers "not found" or the server answers again after failing.
//
// Thread contract: thread-safe. The synchronous operations are for threads outside the
// runtime's loops; called on a loop they fail at once with base::ErrOnLoop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "tessel/registry/nacos/naming_client.hpp"

namespace tessel::nacos {

// "nacos: client is closed".
extern const base::Error ErrClientClosed;

class HttpNamingClient : public NamingClient,
                         public std::enable_shared_from_this<HttpNamingClient> {
 public:
  // Fails when the server list is empty or a server has no address. Nothing is contacted yet.
  static std::expected<std::shared_ptr<HttpNamingClient>, base::Error> Create(
      base::Runtime& rt, ClientConfig config, std::vector<ServerConfig> servers);
  ~HttpNamingClient() override;
  HttpNamingClient(const HttpNamingClient&) = delete;
  HttpNamingClient& operator=(const HttpNamingClient&) = delete;

  std::expected<bool, base::Error> RegisterInstance(const RegisterInstanceParam& p) override;
  std::expected<bool, base::Error> DeregisterInstance(const DeregisterInstanceParam& p) override;
  std::expected<std::vector<Instance>, base::Error> SelectInstances(
      const SelectInstancesParam& p) override;
  base::Error Subscribe(const std::shared_ptr<SubscribeParam>& p) override;
  base::Error Unsubscribe(const std::shared_ptr<SubscribeParam>& p) override;
  void Close() override;
  NamingHealth Health() const override;

  // Every instance the server lists for the service (healthy or not), for tests and tools.
  std::expected<std::vector<Instance>, base::Error> GetAllInstances(const SelectInstancesParam& p);

  // The client's state on its loop; internal.
  struct State;

 private:
  HttpNamingClient(base::Runtime& rt, ClientConfig config, std::vector<ServerConfig> servers);

  // How long a synchronous caller waits: every server tried once, and a margin.
  std::chrono::milliseconds syncBound() const;

  std::shared_ptr<State> state_;
};

}  // namespace tessel::nacos
