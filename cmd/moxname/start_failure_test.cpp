// The moxname binary failing to start once its configuration is loaded: a center link that
// cannot be made or registered, and an RPC address that cannot be served. Each ends the process
// with a panic record and exit status 2, and in none does the RPC port ever accept a connection.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/moxname/process_harness.hpp"
#include "cmd/moxname/serving_harness.hpp"

namespace {

using moxtest::Process;
using moxtest::Records;
using moxtest::TempDir;

// The messages of the records in the order logged.
std::vector<std::string> Messages(const std::string& err) {
  std::vector<std::string> msgs;
  for (const auto& r : Records(err)) {
    msgs.push_back(r.value("msg", ""));
  }
  return msgs;
}

bool Has(const std::vector<std::string>& msgs, const std::string& msg) {
  return std::find(msgs.begin(), msgs.end(), msg) != msgs.end();
}

struct CenterFailure {
  std::string name;
  std::string register_command;                         // told to the substitute first, if any
  std::function<std::string(moxtest::Platform&)> yaml;  // the `center` section
  std::string message;     // a regular expression the whole panic record's text matches
  bool registration_sent;  // the link connected and the registration failed: the pool is
                           // reloaded with every name free before the end
};

void PrintTo(const CenterFailure& c, std::ostream* os) { *os << c.name; }

class CenterFailureTest : public testing::TestWithParam<CenterFailure> {};

// A center link that cannot be connected or registered ends start-up with a panic record of the
// link's error and exit status 2, before the service starts; a failed registration first
// reloads the pool with the reconnect flag.
TEST_P(CenterFailureTest, PanicRecordAndStatus2) {
  const CenterFailure& c = GetParam();
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  if (!c.register_command.empty()) {
    ASSERT_EQ(platform.Center().Command(c.register_command).rfind("ok", 0), 0u);
  }
  const int rpc_port = moxtest::FreePort();
  TempDir dir;
  dir.Write("config.yaml", "name: moxname\nport: \"" + std::to_string(rpc_port) +
                               "\"\nhttpport: \"\"\n" + platform.NacosYaml() + c.yaml(platform));
  Process p(MOXNAME_BINARY, dir.path());
  EXPECT_FALSE(moxtest::OpenedWhileRunning(p, rpc_port));
  ASSERT_EQ(p.Exit(), 2) << p.err();

  const auto records = Records(p.err());
  ASSERT_FALSE(records.empty()) << p.err();
  EXPECT_EQ(records.back().value("level", ""), "panic") << p.err();
  EXPECT_TRUE(records.back().contains("stacktrace")) << p.err();
  const std::string msg = records.back().value("msg", "");
  EXPECT_TRUE(moxtest::Shaped(msg, c.message)) << msg;
  const auto msgs = Messages(p.err());
  EXPECT_FALSE(Has(msgs, "starting service")) << p.err();
  EXPECT_EQ(Has(msgs, "init names (true) ..."), c.registration_sent) << p.err();
  EXPECT_EQ(p.err().find("center closed,exit"), std::string::npos) << p.err();
  EXPECT_TRUE(platform.Sim().InstancesOf("moxname").empty());
  if (c.registration_sent) {
    EXPECT_TRUE(platform.Center().WaitEvent("event register").has_value());
  }
}

std::string CenterAt(const std::string& ip, int port, const std::string& extra = "") {
  return "center:\n  ip: " + ip + "\n  port: " + std::to_string(port) +
         "\n  name: moxname\n  version: 1\n" + extra;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CenterFailureTest,
    testing::Values(CenterFailure{"HostUnresolvable", "",
                                  [](moxtest::Platform& p) {
                                    return CenterAt("no-such-host.invalid", p.Center().Port());
                                  },
                                  "failed to resolve center address: *", false},
                    // Nothing listens: every attempt is refused, the last refusal is the error.
                    CenterFailure{"NothingListens", "",
                                  [](moxtest::Platform&) {
                                    return CenterAt("127.0.0.1", moxtest::FreePort(),
                                                    "  connect_retry_count: 2\n");
                                  },
                                  "dial tcp 127.0.0.1:+: connect: Connection refused", false},
                    CenterFailure{"RegistrationRefused", "register result=5",
                                  [](moxtest::Platform& p) { return p.CenterYaml(); },
                                  "register err, result: 5", true},
                    CenterFailure{"NoReply", "register action=silent",
                                  [](moxtest::Platform& p) { return p.CenterYaml(); },
                                  "register server timeout", true},
                    CenterFailure{"ClosesBeforeReply", "register action=close",
                                  [](moxtest::Platform& p) { return p.CenterYaml(); },
                                  "client closed", true}),
    [](const auto& tp) { return tp.param.name; });

// A listening socket of the test's own on 127.0.0.1 and a free port; closed with the object.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct AddressFailure {
  std::string name;
  // The `port` setting, given a port that the test holds and a free one; sets `probe` to the
  // port that must never accept (0: the port is the test's own, nothing to probe).
  std::function<std::string(int held, int free, int& probe)> port;
  std::string cause;  // part of the panic record's text
};

void PrintTo(const AddressFailure& c, std::ostream* os) { *os << c.name; }

class AddressFailureTest : public testing::TestWithParam<AddressFailure> {};

// An RPC address that cannot be served ends the process with a panic record carrying the
// system's error and exit status 2, after "starting service"; no RPC port opens.
TEST_P(AddressFailureTest, PanicRecordAndStatus2) {
  const AddressFailure& c = GetParam();
  PortHolder held;
  ASSERT_NE(held.Port(), 0);
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  int probe = 0;
  const std::string port = c.port(held.Port(), moxtest::FreePort(), probe);
  TempDir dir;
  dir.Write("config.yaml",
            "name: moxname\nport: \"" + port + "\"\nhttpport: \"\"\n" + platform.Yaml());
  Process p(MOXNAME_BINARY, dir.path());
  if (probe != 0) {
    EXPECT_FALSE(moxtest::OpenedWhileRunning(p, probe));
  }
  ASSERT_EQ(p.Exit(), 2) << p.err();
  const auto records = Records(p.err());
  ASSERT_FALSE(records.empty()) << p.err();
  EXPECT_EQ(records.back().value("level", ""), "panic") << p.err();
  EXPECT_NE(records.back().value("msg", "").find(c.cause), std::string::npos) << p.err();
  EXPECT_TRUE(Has(Messages(p.err()), "starting service")) << p.err();
  EXPECT_EQ(p.err().find("shutdown!!!!!"), std::string::npos) << p.err();
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressFailureTest,
    testing::Values(AddressFailure{"PortTaken",
                                   [](int held, int, int& probe) {
                                     probe = 0;
                                     return std::to_string(held);
                                   },
                                   "bind: Address already in use"},
                    AddressFailure{"HostNotLocal",
                                   [](int, int free, int& probe) {
                                     probe = free;
                                     return "192.0.2.1:" + std::to_string(free);
                                   },
                                   "bind: Cannot assign requested address"},
                    AddressFailure{"PortOutOfRange",
                                   [](int, int, int& probe) {
                                     probe = 0;
                                     return std::string("65536");
                                   },
                                   "listen tcp :65536: invalid port 65536"},
                    AddressFailure{
                        "PortNotANumber",
                        [](int, int, int& probe) {
                          probe = 0;
                          return std::string("127.0.0.1:rpc");
                        },
                        "failed to register service: invalid service addr: 127.0.0.1:rpc"}),
    [](const auto& tp) { return tp.param.name; });

}  // namespace
