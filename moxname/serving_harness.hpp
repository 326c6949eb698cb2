#pragma once

// The platform's substitutes for start-up tests of the binary: a center server it registers on,
// and a Nacos where it registers its RPC endpoint before it opens its port; its stopping
// signals are caught from the moment serving begins, which the instance appearing in the Nacos
// substitute shows.

#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tools/center-sim/center_sim_driver.hpp"
#include "tools/nacos-sim/nacos_sim_driver.hpp"

namespace moxtest {

// Follows `p` until its output ends (at most `limit`), trying to connect to `port` every 20 ms,
// and once more after the end; true when a connection was accepted there at any time.
inline bool OpenedWhileRunning(Process& p, int port,
                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool opened = false;
  while (p.Pump(std::chrono::milliseconds(20)) && std::chrono::steady_clock::now() < deadline) {
    opened = Accepts(port) || opened;
  }
  return Accepts(port) || opened;
}

// `port: "<a free port>"`: the service registers its endpoint with a real port.
// A table of the running test's own, "<prefix>_<test name>" with every other character as "_":
// the tests run in parallel, each with its service and its table.
inline std::string TableOfThisTest(const std::string& prefix) {
  std::string name = prefix + "_" + testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : name) {
    c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

inline std::string RPCPortYaml() { return "port: \"" + std::to_string(FreePort()) + "\"\n"; }

class Platform {
 public:
  // Starts both substitutes (the Nacos one with `nacos_args`); false (with LastError) when one
  // cannot.
  bool Start(std::vector<std::string> nacos_args = {}) {
    try {
      center_ = std::make_unique<mox_test::CenterSim>();
    } catch (const std::exception& e) {
      error_ = e.what();
      return false;
    }
    if (!sim_.Start(std::move(nacos_args))) {
      error_ = sim_.LastError();
      return false;
    }
    return true;
  }
  const std::string& LastError() const { return error_; }

  // The name under which the service registers on the center ("moxname" unless set).
  void SetCenterName(std::string name) { center_name_ = std::move(name); }

  // The `nacos` and `center` sections pointing at the substitutes.
  std::string Yaml() const { return NacosYaml() + CenterYaml(); }
  std::string NacosYaml() const {
    return "nacos:\n  namespaceid: public\n  ip: 127.0.0.1\n  port: " +
           std::to_string(sim_.Port()) + "\n";
  }
  std::string CenterYaml() const {
    return "center:\n  ip: 127.0.0.1\n  port: " + std::to_string(center_ ? center_->Port() : 0) +
           "\n  name: " + center_name_ + "\n  version: 1\n";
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
  mox_test::CenterSim& Center() { return *center_; }

 private:
  nacossim::Process sim_;
  std::unique_ptr<mox_test::CenterSim> center_;
  std::string error_;
  std::string center_name_ = "moxname";
};

}  // namespace moxtest
