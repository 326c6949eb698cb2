#pragma once

// The HTTP administration port: "/reload" and "/version", for every request method. A
// panic-level record raised while a request is handled drops that request without an answer
// (the connection is closed) and the server goes on. Thread-safe.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace app {

class HTTPAdmin {
 public:
  // `reload` serves "/reload"; empty means InitNames() of the process-wide pool.
  explicit HTTPAdmin(std::function<void()> reload = {});
  ~HTTPAdmin();  // Stop()
  HTTPAdmin(const HTTPAdmin&) = delete;
  HTTPAdmin& operator=(const HTTPAdmin&) = delete;

  // Listens on `address` ("host:port"; an empty host is every interface, port 0 any free port)
  // and serves on this thread until Stop or a failure, which it returns.
  base::Error ListenAndServe(const std::string& address);

  // Listens, then serves on a thread of its own. The bound port, or the listener's error.
  std::expected<int, base::Error> Start(const std::string& address);

  // Stops serving and joins the serving thread. Idempotent.
  void Stop();

 private:
  class Server;
  std::expected<int, base::Error> Bind(const std::string& address);

  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// Starts the HTTP administration task beside the rest and returns at once: "http disable" when
// no httpport is configured; otherwise it serves on every interface at ":" + httpport until the
// listener fails, which is a panic-level record.
void StartHTTPAdmin();

}  // namespace app
