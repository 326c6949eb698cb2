#pragma once

// The client side the service kit builds on: client filters (`ClientFilter`, the process-wide
// `globalClientFilters`), the connection group `Group`, one filtered connection per service
// (`TransportClient` inside a `filterClient`), and `Client`, which finds a service's endpoints
// in the registry of its options, picks one with the balancer and calls it through the filters.
//
// Thread contract: thread-safe. Calls block their caller (never an I/O thread) within the
// connection's call time-out.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tessel/client.hpp"
#include "tessel/codec.hpp"
#include "tessel/context.hpp"
#include "tessel/options.hpp"
#include "tessel/transport_server.hpp"

namespace moxsdk {

// One asynchronous call: done once `Done()` is true; `Error` then holds its outcome.
struct Call {
  std::string ServiceMethod;
  base::Error Error;
  tessel::Client::CallPtr pending;  // the connection's call; empty when it never went out
  std::uint64_t seq = 0;
  // Waits for the outcome.
  base::Error Wait();
};
using CallPtr = std::shared_ptr<Call>;
// The completion queue of asynchronous calls: called once with each call when it is done.
using DoneFunc = std::function<void(const CallPtr&)>;

// A blocking call: ("Service.Method", argument, reply) with the call's context.
using CallFunc =
    std::function<base::Error(const tessel::Context& ctx, const std::string& serviceMethod,
                              tessel::CodecValue args, tessel::CodecValue reply)>;
// An asynchronous call; `done` may be empty.
using GoFunc =
    std::function<CallPtr(const tessel::Context& ctx, const std::string& serviceMethod,
                          tessel::CodecValue args, tessel::CodecValue reply, DoneFunc done)>;

class ClientFilter {
 public:
  virtual ~ClientFilter() = default;
  virtual CallFunc FilterCall(CallFunc next) = 0;
  virtual GoFunc FilterGo(GoFunc next) = 0;
};
using ClientFilterPtr = std::shared_ptr<ClientFilter>;

// Filters every client made afterwards starts with (a copy). Written during start-up.
std::vector<ClientFilterPtr> globalClientFilters();
void AddClientFilter(ClientFilterPtr filter);
// Empties the list (tests).
void ResetClientFilters();

// A concurrent map whose missing or no longer usable values are made from an argument.
template <class V>
class Group {
 public:
  using CheckerFunc = std::function<bool(const V&)>;
  using NewWithArgFunc = std::function<std::expected<V, base::Error>(const std::string& arg)>;

  Group(CheckerFunc checker, NewWithArgFunc argNewFunc)
      : checker_(std::move(checker)), argNewFunc_(std::move(argNewFunc)) {}

  // The stored value when the checker accepts it; else a new one made from `arg` and stored.
  std::expected<V, base::Error> Get(const std::string& key, const std::string& arg) {
    {
      std::lock_guard lock(mu_);
      if (auto it = m_.find(key); it != m_.end() && (!checker_ || checker_(it->second))) {
        return it->second;
      }
    }
    auto v = argNewFunc_(arg);
    if (!v) {
      return v;
    }
    std::lock_guard lock(mu_);
    m_.insert_or_assign(key, *v);
    return v;
  }

  // Calls `visitor` for every stored pair, in no defined order, until it returns false.
  void Range(const std::function<bool(const std::string&, const V&)>& visitor) {
    std::vector<std::pair<std::string, V>> copy;
    {
      std::lock_guard lock(mu_);
      copy.assign(m_.begin(), m_.end());
    }
    for (const auto& [k, v] : copy) {
      if (!visitor(k, v)) {
        return;
      }
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, V> m_;
  CheckerFunc checker_;
  NewWithArgFunc argNewFunc_;
};

// One client connection and its lifecycle.
class TransportClient {
 public:
  explicit TransportClient(tessel::ClientPtr conn) : conn_(std::move(conn)) {}
  // ErrConnIsClosed when closing already began; else closing, and the connection's close.
  base::Error Close();
  const tessel::Status& GetStatus() const { return status_; }
  tessel::Client& Conn() { return *conn_; }

 private:
  tessel::ClientPtr conn_;
  tessel::status status_;
};

// A connection with its filtered call functions.
struct filterClient {
  std::shared_ptr<TransportClient> tc;
  GoFunc goHandle;
  CallFunc callHandle;
};

class Client {
 public:
  explicit Client(tessel::Options option);

  // Calls "Service.Method" on an endpoint of Service found in the registry.
  base::Error Call(const tessel::Context& ctx, const std::string& serviceMethod,
                   tessel::CodecValue args, tessel::CodecValue reply);
  CallPtr Go(const tessel::Context& ctx, const std::string& serviceMethod, tessel::CodecValue args,
             tessel::CodecValue reply, DoneFunc done = {});
  // Closes every connection (their results are not looked at), stops the registry of the
  // options, and succeeds.
  base::Error Close();
  bool Closed() const { return closed_.load(); }
  const tessel::Options& GetOptions() const { return option_; }

 private:
  using entryFunc = std::function<std::shared_ptr<filterClient>()>;
  std::expected<std::shared_ptr<filterClient>, base::Error> connFor(const std::string& service);

  tessel::Options option_;
  Group<entryFunc> clients_;
  std::vector<ClientFilterPtr> filters_;
  std::atomic<bool> closed_{false};
};
using ClientPtr = std::shared_ptr<Client>;

ClientPtr NewClient(const std::vector<tessel::OptionPtr>& options = {});

}  // namespace moxsdk
