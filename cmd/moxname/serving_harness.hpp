#pragma once

// A Nacos substitute for start-up tests of the binary: the service registers its RPC endpoint
// there before it opens its port, and its stopping signals are caught from the moment serving
// begins, which the instance appearing in the substitute shows.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tools/nacos-sim/nacos_sim_driver.hpp"

namespace moxtest {

// A port the kernel just handed out on loopback; free again once returned (0 when none).
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// `port: "<a free port>"`: the service registers its endpoint with a real port.
inline std::string RPCPortYaml() { return "port: \"" + std::to_string(FreePort()) + "\"\n"; }

class Nacos {
 public:
  // Starts the substitute; false (with LastError) when it cannot.
  bool Start() { return sim_.Start(); }
  const std::string& LastError() const { return sim_.LastError(); }

  // The `nacos` section pointing at the substitute.
  std::string Yaml() const {
    return "nacos:\n  namespaceid: public\n  ip: 127.0.0.1\n  port: " +
           std::to_string(sim_.Port()) + "\n";
  }

  // Waits until an instance of `service` is registered: the service is serving.
  bool WaitRegistered(const std::string& service,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return nacossim::Process::WaitUntil([&] { return !sim_.InstancesOf(service).empty(); }, limit);
  }
  // Waits until no instance of `service` is left.
  bool WaitDeregistered(const std::string& service,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return nacossim::Process::WaitUntil([&] { return sim_.InstancesOf(service).empty(); }, limit);
  }

  nacossim::Process& Sim() { return sim_; }

 private:
  nacossim::Process sim_;
};

}  // namespace moxtest
