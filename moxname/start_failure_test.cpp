// The moxname binary failing to start: a setting it cannot run with, a center link that cannot be
// made or registered, and an RPC address that cannot be served. Each ends the process with exit
// status 2, and in none does the RPC port ever accept a connection.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "moxname/serving_harness.hpp"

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

struct RefusedSetting {
  std::string name;
  // The `port` setting, given a free port that the test probes; empty: no `port` key.
  std::function<std::string(int free)> port;
  // The rest of the file, given the substitutes.
  std::function<std::string(moxtest::Platform&)> rest;
  // The text after "panic: "; "<dir>" stands for the working directory, "<port>" for the `port`
  // setting.
  std::string message;
  bool fifo = false;  // config.yaml is a FIFO (holding the rest of the file, for a writer)
};

void PrintTo(const RefusedSetting& c, std::ostream* os) { *os << c.name; }

class RefusedSettingTest : public testing::TestWithParam<RefusedSetting> {};

std::string Replace(std::string text, const std::string& marker, const std::string& by) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    text.replace(at, marker.size(), by);
    at += by.size();
  }
  return text;
}

// A setting the service cannot run with stops start-up while the configuration loads: its
// reason naming the key on standard error, exit status 2, nothing after the working directory
// on standard output, so no database, center link, HTTP port or RPC port was begun; the RPC port
// never accepts. (`127.0.0.1:<free + 65536>` would listen on the free port if the port were
// taken modulo 65536.)
TEST_P(RefusedSettingTest, StopsAtLoadWithStatus2) {
  const RefusedSetting& c = GetParam();
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  const int free = moxtest::FreePort();
  ASSERT_NE(free, 0);
  const std::string port = c.port ? c.port(free) : "";
  const std::string yaml = "name: moxname\n" +
                           (c.port ? "port: \"" + port + "\"\n" : std::string()) +
                           "httpport: \"\"\n" + c.rest(platform);
  TempDir dir;
  const std::string file = (dir.path() / "config.yaml").string();
  if (c.fifo) {
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  } else {
    dir.Write("config.yaml", yaml);
  }
  Process p(MOXNAME_BINARY, dir.path());
  EXPECT_FALSE(moxtest::OpenedWhileRunning(p, free));
  ASSERT_EQ(p.Exit(), 2) << p.err();
  EXPECT_EQ(p.out(), "Working Directory: " + dir.path().string() + "/\n");
  EXPECT_EQ(
      p.err(),
      "panic: " + Replace(Replace(c.message, "<dir>", dir.path().string()), "<port>", port) + "\n");
  EXPECT_TRUE(platform.Sim().InstancesOf("moxname").empty());
}

std::function<std::string(int)> PortIs(std::string text) {
  return [text](int) { return text; };
}
std::string FreeRPC(int free) { return std::to_string(free); }
std::string Substitutes(moxtest::Platform& p) { return p.Yaml(); }
std::function<std::string(moxtest::Platform&)> With(std::string extra) {
  return [extra](moxtest::Platform& p) { return p.Yaml() + extra; };
}
// The substitutes' sections with one more key in the center section.
std::function<std::string(moxtest::Platform&)> CenterWith(std::string key) {
  return [key](moxtest::Platform& p) { return p.NacosYaml() + p.CenterYaml() + "  " + key + "\n"; };
}
std::function<std::string(moxtest::Platform&)> MainDBWith(std::string keys) {
  return [keys](moxtest::Platform& p) { return p.Yaml() + "maindb:\n" + keys; };
}

constexpr const char* kRefused = "invalid config file: ";

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedSettingTest,
    testing::Values(
        RefusedSetting{"Port99999", PortIs("99999"), Substitutes,
                       std::string(kRefused) + "port: \"99999\" is not a port from 1 to 65535"},
        RefusedSetting{"HostPortPastTheRange",
                       [](int free) { return "127.0.0.1:" + std::to_string(free + 65536); },
                       Substitutes,
                       std::string(kRefused) + "port: \"<port>\" does not end in a port from 1 "
                                               "to 65535"},
        RefusedSetting{"Port65536", PortIs("65536"), Substitutes,
                       std::string(kRefused) + "port: \"65536\" is not a port from 1 to 65535"},
        RefusedSetting{"Port0", PortIs("0"), Substitutes,
                       std::string(kRefused) + "port: \"0\" is not a port from 1 to 65535"},
        RefusedSetting{"PortMinus1", PortIs("-1"), Substitutes,
                       std::string(kRefused) + "port: \"-1\" is not a port from 1 to 65535"},
        RefusedSetting{"PortWord", PortIs("abc"), Substitutes,
                       std::string(kRefused) + "port: \"abc\" is not a port from 1 to 65535"},
        RefusedSetting{"PortEmpty", PortIs(""), Substitutes,
                       std::string(kRefused) +
                           "port: empty, but the RPC service needs a port from 1 to 65535"},
        RefusedSetting{"PortMissing", nullptr, Substitutes,
                       std::string(kRefused) +
                           "port: empty, but the RPC service needs a port from 1 to 65535"},
        RefusedSetting{"HTTPPort99999", FreeRPC, With("httpport: \"99999\"\n"),
                       std::string(kRefused) + "httpport: \"99999\" is not a port from 1 to 65535"},
        RefusedSetting{"NacosPort0", FreeRPC,
                       [](moxtest::Platform& p) {
                         return "nacos:\n  namespaceid: public\n  ip: 127.0.0.1\n  port: 0\n" +
                                p.CenterYaml();
                       },
                       std::string(kRefused) + "nacos.port: 0 is not a port from 1 to 65535"},
        RefusedSetting{"CenterPort70000", FreeRPC,
                       [](moxtest::Platform& p) {
                         return p.NacosYaml() +
                                "center:\n  ip: 127.0.0.1\n  port: 70000\n  name: moxname\n";
                       },
                       std::string(kRefused) + "center.port: 70000 is not a port from 1 to 65535"},
        RefusedSetting{
            "MainDBPort99999", FreeRPC, MainDBWith("  host: 127.0.0.1\n  port: \"99999\"\n"),
            std::string(kRefused) + "maindb.port: \"99999\" is not a port from 1 to 65535"},
        RefusedSetting{
            "MainDBPortWord", FreeRPC, MainDBWith("  host: 127.0.0.1\n  port: \"port\"\n"),
            std::string(kRefused) + "maindb.port: \"port\" is not a port from 1 to 65535"},
        RefusedSetting{"Threads2000", FreeRPC, With("io_threads: 2000\nworkers: 2000\n"),
                       std::string(kRefused) +
                           "io_threads: 2000 is more than 256; workers: 2000 is more than 256"},
        RefusedSetting{"ReadBufferMinus1", FreeRPC, CenterWith("tcp_read_buf_size: -1"),
                       std::string(kRefused) + "center.tcp_read_buf_size: -1 is negative"},
        RefusedSetting{"MaxConnMinus8", FreeRPC, MainDBWith("  max_conn: -8\n"),
                       std::string(kRefused) + "maindb.max_conn: -8 is negative"},
        RefusedSetting{"ReadTimeoutMinus1", FreeRPC, MainDBWith("  read_timeout: -1\n"),
                       std::string(kRefused) + "maindb.read_timeout: -1 is negative"},
        RefusedSetting{"ConfigIsAFIFO", FreeRPC, Substitutes,
                       "failed to read config file: <dir>/config.yaml is a FIFO, not a regular "
                       "file",
                       true}),
    [](const auto& tp) { return tp.param.name; });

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
  const moxtest::LoopbackSocket held(true);  // a port this test holds, listening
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
                    // A port the load accepts, in a form the RPC service does not.
                    AddressFailure{"IPv6Literal",
                                   [](int, int free, int& probe) {
                                     probe = free;
                                     return "[::1]:" + std::to_string(free);
                                   },
                                   "addr invalid"}),
    [](const auto& tp) { return tp.param.name; });

}  // namespace
