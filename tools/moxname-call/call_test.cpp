// moxname-call against the real service: the moxname binary on the throwaway MariaDB with the
// Nacos and center substitutes. Every method, by address and through Nacos, text and JSON, and
// each exit status.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "moxname/serving_harness.hpp"
#include "mysql_fixture.hpp"

namespace {

using moxtest::Process;
using moxtest::TempDir;

// A listener that completes connections (the kernel does) and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("silent server");
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome Call(const std::vector<std::string>& args) {
  TempDir dir;
  Process p(MOXNAME_CALL_BINARY, args, dir.path());
  Outcome r;
  r.status = p.Exit();
  r.out = p.out();
  r.err = p.err();
  return r;
}

class CallTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.Start()) << platform_.LastError();
    admin_.Exec("USE " + mox_test::Mysql().database + "; DROP TABLE IF EXISTS " + table_ +
                "; CREATE TABLE " + table_ +
                " (ID BIGINT PRIMARY KEY, ServerName VARCHAR(64)); INSERT INTO " + table_ +
                " VALUES (101, 'g_1'), (102, 'g_2')");
    rpc_port_ = moxtest::FreePort();
    const auto& f = mox_test::Mysql();
    dir_.Write("config.yaml", "name: moxname\nport: \"" + std::to_string(rpc_port_) +
                                  "\"\nrecycle_timeout: 60\nserver_table_name: " + table_ +
                                  "\napps:\n  game: \"g_\"\nmaindb:\n  host: \"" + f.host +
                                  "\"\n  port: \"" + std::to_string(f.port) + "\"\n  dbname: \"" +
                                  f.database + "\"\n  user: \"" + f.user + "\"\n  pass: \"" +
                                  f.password + "\"\n  charset: utf8mb4\n" + platform_.Yaml());
    service_.emplace(MOXNAME_BINARY, dir_.path());
    ASSERT_TRUE(platform_.WaitRegistered("moxname")) << service_->err();
    ASSERT_TRUE(moxtest::WaitAccepts(rpc_port_)) << service_->err();
  }

  void TearDown() override {
    if (service_) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->Exit(), 0) << service_->err();
    }
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(rpc_port_); }
  std::string Nacos() { return "127.0.0.1:" + std::to_string(platform_.Sim().Port()); }

  const std::string table_ = moxtest::TableOfThisTest("call");
  mox_test::Admin admin_;
  moxtest::Platform platform_;
  TempDir dir_;
  std::optional<Process> service_;
  int rpc_port_ = 0;
};

struct Step {
  std::string what;
  std::vector<std::string> args;  // "<addr>" and "<nacos>" stand for the running stack's
  int status;
  std::string out;  // a regular expression for the whole of standard output
  std::string err;  // a regular expression for the whole of standard error
};

// One service, its two names and the steps in order: each method by address and through Nacos,
// with text and JSON output, the service's errors (status 1), and what never reaches it
// (status 2). PutName gives a name back for the next GetName; Reload reads a row added since.
TEST_F(CallTest, EveryMethodBothAddressingsEveryStatus) {
  SilentServer silent;
  const int closed = moxtest::FreePort();
  const std::string name_line = R"(App:"game" Name:"g_[12]"\n)";
  const std::vector<Step> steps = {
      {"GetName by address", {"--addr", "<addr>", "GetName", "game"}, 0, name_line, ""},
      {"GetName through Nacos", {"--nacos", "<nacos>", "GetName", "game"}, 0, name_line, ""},
      {"no name left",
       {"--addr", "<addr>", "GetName", "game"},
       1,
       "",
       "moxname-call: no name available\n"},
      {"no name left, JSON",
       {"--json", "--nacos", "<nacos>", "GetName", "game"},
       1,
       R"(\{"error":"no name available","method":"GetName","ok":false\}\n)",
       "moxname-call: no name available\n"},
      {"unknown application",
       {"--addr", "<addr>", "GetName", "nope"},
       1,
       "",
       "moxname-call: app not exist: nope\n"},
      {"PutName by address",
       {"--addr", "<addr>", "PutName", "game", "g_1"},
       0,
       R"(PutName done: App:"game" Name:"g_1"\n)",
       ""},
      {"the name put back is handed out, JSON",
       {"--addr", "<addr>", "--json", "GetName", "game"},
       0,
       R"(\{"App":"game","Name":"g_1","addr":"127\.0\.0\.1:[0-9]+","method":"GetName","ok":true\}\n)",
       ""},
      {"PutName of an unknown application through Nacos",
       {"--nacos", "<nacos>", "PutName", "nope", "x"},
       1,
       "",
       "moxname-call: app not exist: nope\n"},
      {"PutName without a name",
       {"--addr", "<addr>", "PutName", "game", ""},
       1,
       "",
       "moxname-call: param invalid\n"},
      {"PutName, JSON",
       {"--nacos", "<nacos>", "--json", "PutName", "game", "g_2"},
       0,
       R"(\{"App":"game","Name":"g_2","addr":"[0-9.]+:[0-9]+","method":"PutName","ok":true\}\n)",
       ""},
      {"GetName of the name put back",
       {"--addr", "<addr>", "GetName", "game"},
       0,
       R"(App:"game" Name:"g_2"\n)",
       ""},
      {"add a row", {}, 0, "", ""},
      {"Reload through Nacos", {"--nacos", "<nacos>", "Reload"}, 0, "Reload done\n", ""},
      {"the row read by the reload",
       {"--addr", "<addr>", "GetName", "game"},
       0,
       R"(App:"game" Name:"g_3"\n)",
       ""},
      {"Reload, JSON, flags after the method",
       {"Reload", "--json", "--addr", "<addr>"},
       0,
       R"(\{"addr":"127\.0\.0\.1:[0-9]+","method":"Reload","ok":true\}\n)",
       ""},
      {"a service the endpoint does not serve",
       {"--addr", "<addr>", "--service", "other", "Reload"},
       1,
       "",
       "moxname-call: .+\n"},
      {"a service Nacos does not list",
       {"--nacos", "<nacos>", "--service", "other", "Reload"},
       2,
       "",
       "moxname-call: no endpoint of service other in Nacos at 127\\.0\\.0\\.1:[0-9]+\n"},
      {"nothing listens",
       {"--addr", "127.0.0.1:" + std::to_string(closed), "GetName", "game"},
       2,
       "",
       "moxname-call: .*[Cc]onnection refused.*\n"},
      {"nothing listens, JSON",
       {"--json", "--addr", "127.0.0.1:" + std::to_string(closed), "Reload"},
       2,
       R"(\{"error":".*[Cc]onnection refused.*","method":"Reload","ok":false\}\n)",
       "moxname-call: .*\n"},
      {"no answer within --timeout",
       {"--timeout", "300ms", "--addr", "127.0.0.1:" + std::to_string(silent.Port()), "Reload"},
       2,
       "",
       "moxname-call: 127\\.0\\.0\\.1:[0-9]+: tessel: call timeout\n"},
      {"Nacos that does not answer within --timeout",
       {"--timeout", "300ms", "--nacos", "127.0.0.1:" + std::to_string(silent.Port()), "Reload"},
       2,
       "",
       "(.*\n)?moxname-call: no endpoint of service moxname in Nacos at .*\n"},
      {"--help", {"--help"}, 0, "(.|\n)*Usage: moxname-call(.|\n)*GetName(.|\n)*", ""},
      {"an unknown flag", {"--bogus", "Reload"}, 2, "", "(.|\n)*--bogus(.|\n)*"},
      {"no method", {"--addr", "<addr>"}, 2, "", "(.|\n)+"},
      {"an unknown method", {"--addr", "<addr>", "Frobnicate"}, 2, "", "(.|\n)+"},
      {"GetName without its application", {"GetName"}, 2, "", "(.|\n)*APP is required(.|\n)*"},
      {"both addressings",
       {"--addr", "<addr>", "--nacos", "<nacos>", "Reload"},
       2,
       "",
       "(.|\n)*excludes(.|\n)*"},
      {"a Nacos address without a port", {"--nacos", "127.0.0.1", "Reload"}, 2, "", "(.|\n)+"},
      {"a time-out that is not a duration", {"--timeout", "soon", "Reload"}, 2, "", "(.|\n)+"},
      {"no time at all, which would wait for ever", {"--timeout", "0", "Reload"}, 2, "", "(.|\n)+"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.args.empty()) {
      admin_.Exec("USE " + mox_test::Mysql().database + "; INSERT INTO " + table_ +
                  " VALUES (103, 'g_3')");
      continue;
    }
    std::vector<std::string> args;
    for (const std::string& a : step.args) {
      args.push_back(a == "<addr>" ? Addr() : a == "<nacos>" ? Nacos() : a);
    }
    const Outcome r = Call(args);
    EXPECT_EQ(r.status, step.status) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(step.out))) << "stdout: " << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(step.err))) << "stderr: " << r.err;
  }
}

}  // namespace
