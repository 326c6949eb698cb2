#pragma once

// A substitute Nacos naming server for tests and the local stack: the v1 naming endpoints
// (register, deregister, beat, list, metrics, service list) over HTTP with Beast on a runtime
// loop, with the group and namespace rules of Nacos, expiry of ephemeral instances without
// heartbeats, and a small admin view for tests: every instance ("GET /sim/instances") and the
// requests received ("GET /sim/requests", cleared with "DELETE /sim/requests"); "DELETE
// /sim/instances" forgets every instance while the server stays up.
//
// Thread contract: Start and Stop from any thread but the server's loop; Handle, Instances and
// Requests are thread-safe (one lock over the store).

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace nacossim {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::chrono::milliseconds unhealthy_after{15000};
  std::chrono::milliseconds delete_after{30000};
  // How often expiry is checked; 0: a fifth of the shorter of the two, within [20 ms, 5 s].
  std::chrono::milliseconds check_interval{0};
  std::int64_t cache_millis = 10000;  // suggested poll period in list replies
  std::int64_t beat_interval = 5000;  // clientBeatInterval in beat replies
  std::size_t max_logged_requests = 10000;
  // A full beat of an unknown instance registers it again, as Nacos does; false answers
  // "not found" (code 20404) instead, as for a light beat, so that tests see the client
  // register again by itself.
  bool recreate_from_beat = true;
};

// One HTTP exchange as the store sees it.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query
  std::string body;
  std::string content_type;
};

struct Reply {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=UTF-8";
  std::string body;
};

// The naming store and its endpoints, without sockets.
class Store {
 public:
  explicit Store(Options options) : options_(std::move(options)) {}

  Reply Handle(const Request& req);
  // Marks instances unhealthy and deletes them by the time since their last beat.
  void Expire();
  nlohmann::json Instances();
  nlohmann::json Requests();

  using Clock = std::chrono::steady_clock;

 private:
  struct Instance {
    std::string ip;
    std::int64_t port = 0;
    double weight = 1;
    bool healthy = true;
    bool enabled = true;
    bool ephemeral = true;
    std::string cluster;
    nlohmann::json metadata = nlohmann::json::object();
    Clock::time_point last_beat;
  };
  struct Service {
    std::vector<Instance> instances;  // in the order registered
  };
  using Key = std::pair<std::string, std::string>;  // namespace, GROUP@@NAME

  Reply handleNaming(const std::string& method, const std::string& path,
                     const std::map<std::string, std::string>& params);
  Reply doRegister(const std::map<std::string, std::string>& params);
  Reply doDeregister(const std::map<std::string, std::string>& params);
  Reply doBeat(const std::map<std::string, std::string>& params);
  Reply doList(const std::map<std::string, std::string>& params);
  Reply doServiceList(const std::map<std::string, std::string>& params);
  void logRequest(const std::string& method, const std::string& path,
                  const std::map<std::string, std::string>& params);

  const Options options_;
  std::mutex mu_;
  std::map<Key, Service> services_;
  std::deque<nlohmann::json> requests_;
  std::uint64_t request_seq_ = 0;
};

class Server {
 public:
  // Listens on options.host:options.port on one loop of `rt`; the loop serves every connection.
  static std::expected<std::unique_ptr<Server>, base::Error> Start(base::Runtime& rt,
                                                                   Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const { return port_; }
  // Closes the listener and every connection; idempotent; never waits for a peer.
  void Stop();

  struct State;

 private:
  Server() = default;
  std::uint16_t port_ = 0;
  std::shared_ptr<Store> store_;
  std::shared_ptr<State> state_;
};

}  // namespace nacossim
