// The moxname binary from the outside: configuration failures, start-up without a database and
// the stopping signals.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "moxname/serving_harness.hpp"

namespace {

using moxtest::Process;
using moxtest::Records;
using moxtest::TempDir;

const nlohmann::json* FindRecord(const std::vector<nlohmann::json>& records,
                                 const std::string& msg) {
  for (const auto& r : records) {
    if (r.value("msg", "") == msg) {
      return &r;
    }
  }
  return nullptr;
}

// The second line of standard output, without its line end.
std::string BuildLine(const std::string& out) {
  const auto first = out.find('\n');
  if (first == std::string::npos) return "";
  const auto second = out.find('\n', first + 1);
  return out.substr(first + 1,
                    second == std::string::npos ? std::string::npos : second - first - 1);
}

// "Build time: %s, Git branch: %s, Git commit hash: %s, Toolchain version: %s" with the labels in
// this order.
bool IsBuildLine(const std::string& line) {
  std::size_t at = 0;
  for (const char* label :
       {"Build time: ", ", Git branch: ", ", Git commit hash: ", ", Toolchain version: "}) {
    at = line.find(label, at);
    if (at == std::string::npos) return false;
    at += std::string_view(label).size();
  }
  return line.rfind("Build time: ", 0) == 0;
}

struct ConfigFailure {
  std::string name;
  std::string yaml;     // written as config.yaml; see the two markers below
  std::string message;  // "<dir>" stands for the working directory
};

void PrintTo(const ConfigFailure& c, std::ostream* os) { *os << c.name; }

constexpr const char* kNoFile = "<no file>";
constexpr const char* kDirectory = "<directory>";
constexpr const char* kSymlinkLoop = "<symlink loop>";
constexpr const char* kNoReadPermission = "<no read permission>";

std::string Expand(std::string text, const std::string& dir) {
  const std::string marker = "<dir>";
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
    text.replace(at, marker.size(), dir);
  }
  return text;
}

class ConfigFailureTest : public testing::TestWithParam<ConfigFailure> {};

// A configuration that cannot be loaded stops start-up with its message and exit status 2,
// after the working directory line and before the build line.
TEST_P(ConfigFailureTest, StopsWithMessageAndStatus2) {
  const ConfigFailure& c = GetParam();
  TempDir dir;
  if (c.yaml == kNoReadPermission && ::geteuid() == 0) {
    GTEST_SKIP() << "root reads a file without read permission; the directory and the symlink "
                    "loop make config.yaml unreadable for root as well";
  }
  if (c.yaml == kDirectory) {
    std::filesystem::create_directory(dir.path() / "config.yaml");
  } else if (c.yaml == kSymlinkLoop) {
    std::filesystem::create_symlink("config.yaml", dir.path() / "config.yaml");
  } else if (c.yaml == kNoReadPermission) {
    dir.Write("config.yaml", "name: moxname\n");
    std::filesystem::permissions(dir.path() / "config.yaml", std::filesystem::perms::none);
  } else if (c.yaml != kNoFile) {
    dir.Write("config.yaml", c.yaml);
  }
  Process p(MOXNAME_BINARY, dir.path());
  ASSERT_EQ(p.Exit(), 2) << p.err();
  EXPECT_EQ(p.out(), "Working Directory: " + dir.path().string() + "/\n");
  EXPECT_EQ(p.err(), "panic: " + Expand(c.message, dir.path().string()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigFailureTest,
    testing::Values(
        ConfigFailure{"Missing", kNoFile, "config file not exists (<dir>/config.yaml)"},
        ConfigFailure{"Unreadable", kDirectory,
                      "failed to read config file: read <dir>/config.yaml: Is a directory"},
        // The status query fails with another error than "does not exist": the file counts as
        // existing, and reading it fails.
        ConfigFailure{"SymlinkLoop", kSymlinkLoop,
                      "failed to read config file: open <dir>/config.yaml: Too many levels of "
                      "symbolic links"},
        ConfigFailure{"NoReadPermission", kNoReadPermission,
                      "failed to read config file: open <dir>/config.yaml: Permission denied"},
        ConfigFailure{"InvalidYaml", "name: [moxname\n",
                      "failed to unmarshal file content: line 2, column 1: end of sequence flow "
                      "not found"},
        ConfigFailure{"TabIndent", "maindb:\n\thost: x\n",
                      "failed to unmarshal file content: line 2, column 6: illegal map value"},
        ConfigFailure{"DocumentIsList", "- a\n- b\n",
                      "failed to unmarshal file content: line 1: document: a list is not a "
                      "configuration record"},
        ConfigFailure{"LogLevelTooBig", "loglevel: 300\n",
                      "failed to unmarshal file content: line 1: loglevel: `300` is out of "
                      "range for a signed 8-bit integer"},
        ConfigFailure{"LogLevelTooSmall", "loglevel: -129\n",
                      "failed to unmarshal file content: line 1: loglevel: `-129` is out of "
                      "range for a signed 8-bit integer"},
        ConfigFailure{"MaxConnWord", "maindb:\n  host: h\n  max_conn: many\n",
                      "failed to unmarshal file content: line 3: maindb.max_conn: `many` is not "
                      "a signed 64-bit integer"},
        ConfigFailure{"RecycleTimeoutQuoted", "recycle_timeout: \"10\"\n",
                      "failed to unmarshal file content: line 1: recycle_timeout: the quoted "
                      "text \"10\" is not a signed 64-bit integer"},
        ConfigFailure{"RecycleTimeoutFraction", "recycle_timeout: 1.5\n",
                      "failed to unmarshal file content: line 1: recycle_timeout: `1.5` is not "
                      "a signed 64-bit integer"},
        ConfigFailure{"NacosPortNegative", "nacos:\n  port: -1\n",
                      "failed to unmarshal file content: line 2: nacos.port: `-1` is out of "
                      "range for an unsigned 64-bit integer"},
        ConfigFailure{"CenterVersionTooBig", "center:\n  version: 4294967296\n",
                      "failed to unmarshal file content: line 2: center.version: `4294967296` "
                      "is out of range for an unsigned 32-bit integer"},
        ConfigFailure{"CenterPortBoolean", "center:\n  port: true\n",
                      "failed to unmarshal file content: line 2: center.port: `true` is not a "
                      "signed 64-bit integer"},
        ConfigFailure{"NameIsMap", "name:\n  a: b\n",
                      "failed to unmarshal file content: line 2: name: a map is not a text"},
        ConfigFailure{"PortIsList", "port: [1, 2]\n",
                      "failed to unmarshal file content: line 1: port: a list is not a text"},
        ConfigFailure{"MainDBIsText", "maindb: localhost\n",
                      "failed to unmarshal file content: line 1: maindb: `localhost` is not a "
                      "section"},
        ConfigFailure{"AppsIsList", "apps:\n  - game\n",
                      "failed to unmarshal file content: line 2: apps: a list is not a map of "
                      "texts"},
        ConfigFailure{"AppPrefixIsMap", "apps:\n  game:\n    x: y\n",
                      "failed to unmarshal file content: line 3: apps.game: a map is not a "
                      "text"},
        ConfigFailure{"EveryBadValue", "loglevel: 300\nmaindb:\n  max_idle: x\n",
                      "failed to unmarshal file content: line 1: loglevel: `300` is out of "
                      "range for a signed 8-bit integer; line 3: maindb.max_idle: `x` is not a "
                      "signed 64-bit integer"}),
    [](const auto& tp) { return tp.param.name; });

struct StopSignal {
  std::string name;
  int signo;
};

void PrintTo(const StopSignal& c, std::ostream* os) { *os << c.name; }

class StartWithoutDatabaseTest : public testing::TestWithParam<StopSignal> {};

// Without a database and without an HTTP port the service starts, says so in its log, serves,
// and a stopping signal ends it with exit status 0: SIGINT, SIGTERM and SIGQUIT after an orderly
// close ("shutdown!!!!!", the endpoint deregistered), SIGHUP at once, leaving it registered.
TEST_P(StartWithoutDatabaseTest, StartsAndStopsOnSignal) {
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  TempDir dir;
  dir.Write("config.yaml", "name: moxname\n" + moxtest::RPCPortYaml() +
                               "httpport: \"\"\nmaindb:\n  host: \"\"\n  port: 1\n" +
                               platform.Yaml());
  Process p(MOXNAME_BINARY, dir.path());
  ASSERT_TRUE(platform.WaitRegistered("moxname")) << p.err();
  p.Signal(GetParam().signo);
  ASSERT_EQ(p.Exit(), 0) << p.err();
  const bool orderly = GetParam().signo != SIGHUP;
  EXPECT_EQ(p.err().find("shutdown!!!!!") != std::string::npos, orderly) << p.err();
  EXPECT_EQ(platform.Sim().InstancesOf("moxname").empty(), orderly);

  EXPECT_EQ(p.out(),
            "Working Directory: " + dir.path().string() + "/\n" + BuildLine(p.out()) + "\n");
  EXPECT_TRUE(IsBuildLine(BuildLine(p.out()))) << p.out();
  const auto records = Records(p.err());
  const auto* recycle = FindRecord(records, "RecycleTimeout: 15 s");
  ASSERT_NE(recycle, nullptr) << p.err();
  EXPECT_EQ((*recycle)["level"], "info");
  const auto* disabled = FindRecord(records, "http disable");
  ASSERT_NE(disabled, nullptr) << p.err();
  EXPECT_EQ((*disabled)["level"], "warn");
  const auto* starting = FindRecord(records, "starting service");
  ASSERT_NE(starting, nullptr) << p.err();
  EXPECT_EQ((*starting)["level"], "info");
  for (const auto& r : records) {
    EXPECT_NE(r["level"], "panic") << r.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StartWithoutDatabaseTest,
                         testing::Values(StopSignal{"SIGTERM", SIGTERM},
                                         StopSignal{"SIGINT", SIGINT},
                                         StopSignal{"SIGQUIT", SIGQUIT},
                                         StopSignal{"SIGHUP", SIGHUP}),
                         [](const auto& tp) { return tp.param.name; });

// Standard error carries the log alone: one JSON object per line with the keys "level", "ts",
// "caller" and "msg" in this order, and "stacktrace" after them from error level on. A start
// without applications, stopped by SIGTERM, logs these records in this order.
TEST(StartLog, RecordsInOrderEachWithItsKeys) {
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  TempDir dir;
  dir.Write("config.yaml",
            "name: moxname\n" + moxtest::RPCPortYaml() + "httpport: \"\"\n" + platform.Yaml());
  Process p(MOXNAME_BINARY, dir.path());
  ASSERT_TRUE(platform.WaitRegistered("moxname")) << p.err();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Exit(), 0) << p.err();

  std::vector<std::pair<std::string, std::string>> seen;  // level, msg
  std::string last_ts;
  std::istringstream lines(p.err());
  for (std::string line; std::getline(lines, line);) {
    const auto r = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_TRUE(!r.is_discarded() && r.is_object()) << line;
    const std::string level = r.value("level", "");
    const bool traced = level == "error" || level == "dpanic" || level == "panic";
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.items()) {
      keys.push_back(key);
      EXPECT_TRUE(value.is_string()) << line;
    }
    std::vector<std::string> want = {"level", "ts", "caller", "msg"};
    if (traced) {
      want.push_back("stacktrace");
    }
    EXPECT_EQ(keys, want) << line;
    if (keys != want) {
      continue;
    }
    EXPECT_TRUE(moxtest::Shaped(r["ts"].get<std::string>(), "####-##-## ##:##:##.###")) << line;
    EXPECT_GE(r["ts"].get<std::string>(), last_ts) << line;
    last_ts = r["ts"].get<std::string>();
    // The folder of the source file, its name and the line.
    const std::string where = r["caller"];
    EXPECT_TRUE(moxtest::Shaped(where, "*/*.*:+") &&
                std::count(where.begin(), where.end(), '/') == 1 &&
                where.find(' ') == std::string::npos)
        << line;
    if (traced) {
      const std::string stack = r["stacktrace"];
      // Frames of a function's name, a line end, a tab, the file and the line.
      EXPECT_TRUE(moxtest::Shaped(stack, "*\n\t*:+*")) << stack;
    }
    seen.emplace_back(level, r["msg"]);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"info", "RecycleTimeout: 15 s"},   {"info", "init names (false) ..."},
      {"error", "apps setting is empty"}, {"warn", "http disable"},
      {"info", "starting service"},       {"info", "shutdown!!!!!"}};
  EXPECT_EQ(seen, want) << p.err();
}

// A center that closes the link right after it accepted the registration, while the service is
// still starting, ends the process at once: either the registration saw the reply first (status
// 0 after "<name> center closed,exit") or the end first (status 2, "client closed"); the service
// is left neither serving nor registered.
TEST(StartCenterEnds, ClosedRightAfterTheReply) {
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  ASSERT_EQ(platform.Center().Command("register action=reply-close").rfind("ok", 0), 0u);
  const int rpc_port = moxtest::FreePort();
  TempDir dir;
  dir.Write("config.yaml", "name: moxname\nport: \"" + std::to_string(rpc_port) +
                               "\"\nhttpport: \"\"\n" + platform.Yaml());
  Process p(MOXNAME_BINARY, dir.path());
  ASSERT_TRUE(platform.Center().WaitEvent("event closed").has_value()) << p.err();
  const auto closed = std::chrono::steady_clock::now();
  const int status = p.Exit();
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(5));
  const auto records = Records(p.err());
  ASSERT_FALSE(records.empty()) << p.err();
  if (status == 0) {
    EXPECT_NE(FindRecord(records, "moxname center closed,exit"), nullptr) << p.err();
    for (const auto& r : records) {
      EXPECT_NE(r["level"], "panic") << r.dump();
    }
  } else {
    EXPECT_EQ(status, 2) << p.err();
    EXPECT_EQ(records.back().value("msg", ""), "client closed") << p.err();
  }
  EXPECT_FALSE(moxtest::Accepts(rpc_port));
  EXPECT_TRUE(platform.Sim().InstancesOf("moxname").empty());
}

// The center closing the link while the service serves ends the process with status 0 once the
// endpoint is deregistered, also when Nacos is slow to answer the deregistration: the end waits
// for it instead of stopping the event loops under it.
TEST(StartCenterEnds, WaitsForTheDeregistration) {
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  TempDir dir;
  dir.Write("config.yaml",
            "name: moxname\n" + moxtest::RPCPortYaml() + "httpport: \"\"\n" + platform.Yaml());
  Process p(MOXNAME_BINARY, dir.path());
  ASSERT_TRUE(platform.WaitRegistered("moxname")) << p.err();
  platform.Sim().Freeze();
  EXPECT_EQ(platform.Center().Command("close").rfind("ok", 0), 0u);
  const bool logged = p.WaitForStderr("moxname center closed,exit");
  // Long enough for the process to reach its end while the deregistration waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  platform.Sim().Thaw();
  ASSERT_TRUE(logged) << p.err();
  const auto thawed = std::chrono::steady_clock::now();
  ASSERT_EQ(p.Exit(), 0) << p.err();
  EXPECT_LT(std::chrono::steady_clock::now() - thawed, std::chrono::seconds(5));
  EXPECT_TRUE(platform.WaitDeregistered("moxname", std::chrono::seconds(2)));
}

// With an HTTP port the administration task serves the build line, and a stopping signal still
// ends the process with exit status 0.
TEST(StartWithHTTPPort, ServesVersionAndStops) {
  const int port = moxtest::FreePort();
  ASSERT_NE(port, 0);
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  TempDir dir;
  dir.Write("config.yaml", "name: moxname\n" + moxtest::RPCPortYaml() +
                               "httpport: " + std::to_string(port) + "\n" + platform.Yaml());
  Process p(MOXNAME_BINARY, dir.path());
  ASSERT_TRUE(p.WaitForStderr("http enable. port: " + std::to_string(port))) << p.err();
  ASSERT_TRUE(platform.WaitRegistered("moxname")) << p.err();

  // The line comes just before the listener opens, and nothing tells when it has: ask until it
  // answers or 10 s pass.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto res = moxtest::HTTPGet(port, "/version");
  while (!res && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res = moxtest::HTTPGet(port, "/version");
  }
  ASSERT_TRUE(res);
  EXPECT_TRUE(IsBuildLine(*res)) << *res;
  EXPECT_EQ(*res, BuildLine(p.out()));

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Exit(), 0) << p.err();
}

// An HTTP port that cannot be listened on ends the process with a panic record and exit status
// 2, after the service has started.
TEST(StartWithHTTPPort, PortInUseIsAPanic) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  TempDir dir;
  dir.Write("config.yaml", "name: moxname\n" + moxtest::RPCPortYaml() +
                               "httpport: " + std::to_string(port) + "\n" + platform.Yaml());
  Process p(MOXNAME_BINARY, dir.path());
  const int status = p.Exit();
  ::close(holder);
  ASSERT_EQ(status, 2) << p.err();
  const auto records = Records(p.err());
  ASSERT_FALSE(records.empty()) << p.err();
  EXPECT_EQ(records.back()["level"], "panic") << p.err();
  EXPECT_NE(records.back().value("msg", "").find(std::to_string(port)), std::string::npos)
      << p.err();
}

// The threshold is set before the recycle timeout is logged: at loglevel 1 that info line is
// hidden itself, while warnings still come through.
TEST(StartLogLevel, WarnThresholdHidesTheRecycleTimeoutLine) {
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  TempDir dir;
  dir.Write("config.yaml", "name: moxname\n" + moxtest::RPCPortYaml() +
                               "loglevel: 1\nrecycle_timeout: -3\n" + platform.Yaml());
  Process p(MOXNAME_BINARY, dir.path());
  ASSERT_TRUE(platform.WaitRegistered("moxname")) << p.err();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Exit(), 0) << p.err();
  const auto records = Records(p.err());
  EXPECT_NE(FindRecord(records, "http disable"), nullptr) << p.err();
  EXPECT_EQ(p.err().find("RecycleTimeout"), std::string::npos) << p.err();
  EXPECT_EQ(FindRecord(records, "starting service"), nullptr) << p.err();
}

// Serving, the process runs its main thread, its event loops, its blocking lane (`workers`),
// its short lane (as many threads as the loops, at least 2), the database module's statement
// worker and the log's batch writer, and no other thread.
TEST(StartThreads, LoopsWorkersAndNothingElse) {
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  TempDir dir;
  dir.Write("config.yaml", "name: moxname\n" + moxtest::RPCPortYaml() +
                               "httpport: \"127.0.0.1:" + std::to_string(moxtest::FreePort()) +
                               "\"\nio_threads: 2\nworkers: 3\n" + platform.Yaml());
  Process p(MOXNAME_BINARY, dir.path());
  ASSERT_TRUE(platform.WaitRegistered("moxname")) << p.err();
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(p.Pid()) + "/task")) {
    ++threads;
  }
  EXPECT_EQ(threads, 1u + 2u + 3u + 2u + 1u + 1u);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Exit(), 0) << p.err();
}

// A negative recycle timeout is kept as it is, not replaced by the default.
TEST(StartLogLevel, NegativeRecycleTimeoutStays) {
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  TempDir dir;
  dir.Write("config.yaml",
            "name: moxname\n" + moxtest::RPCPortYaml() + "recycle_timeout: -3\n" + platform.Yaml());
  Process p(MOXNAME_BINARY, dir.path());
  ASSERT_TRUE(platform.WaitRegistered("moxname")) << p.err();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Exit(), 0) << p.err();
  EXPECT_NE(FindRecord(Records(p.err()), "RecycleTimeout: -3 s"), nullptr) << p.err();
}

}  // namespace
