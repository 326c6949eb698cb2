// A real Prometheus scrapes the moxname binary through a scripted run: hand-outs, joins, a
// time-out, a leave, a PutName, reloads by RPC and by HTTP, Nacos going away and the center link
// going down. Every counter and gauge is read back from Prometheus's query API at the value the
// run implies, and `promtool check metrics` accepts a scrape. Against the throwaway MariaDB and
// both substitutes; Prometheus runs in a directory of its own on a free port.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include "app/plugins.hpp"
#include "moxname/serving_harness.hpp"
#include "mysql_fixture.hpp"
#include "namepb/moxname.hpp"
#include "tessel/client.hpp"

namespace {

using moxtest::Process;
using moxtest::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";

// A child process with arguments, its output in a file; killed (SIGTERM, then SIGKILL) when
// it goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
      }
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) {
      return;
    }
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {  // at most 5 s, then it is killed
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Runs `command` in a shell; its exit status and what it wrote.
int RunShell(const std::string& command, std::string& output) {
  output.clear();
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    return -1;
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    output.append(buf, n);
  }
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PrometheusTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { app::RegisterDefaultPlugins(); }

  void SetUp() override {
    if (!std::filesystem::exists(kPrometheus) || !std::filesystem::exists(kPromtool)) {
      if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
        FAIL() << "prometheus is not installed (scripts/install-deps installs it)";
      }
      GTEST_SKIP() << "prometheus is not installed (scripts/install-deps installs it)";
    }
  }

  void TearDown() override {
    if (client_) {
      (void)client_->Close();
    }
  }

  // Starts the service: application "game" with g_1..g_5 (IDs 101..105), "solo" with s_1 (201).
  void StartService() {
    ASSERT_TRUE(platform_.Start({"--beat-interval-ms", "200"})) << platform_.LastError();
    const auto& f = mox_test::Mysql();
    admin_.Exec("USE " + f.database + "; DROP TABLE IF EXISTS " + table_ + "; CREATE TABLE " +
                table_ + " (ID BIGINT PRIMARY KEY, ServerName VARCHAR(64)); INSERT INTO " + table_ +
                " VALUES (101, 'g_1'), (102, 'g_2'), (103, 'g_3'), (104, 'g_4'), (105, 'g_5'), "
                "(201, 's_1')");
    rpc_port_ = moxtest::FreePort();
    http_port_ = moxtest::FreePort();
    dir_.Write("config.yaml",
               fmt::format("name: moxname\nport: \"{}\"\nhttpport: \"127.0.0.1:{}\"\n"
                           "recycle_timeout: 4\nserver_table_name: {}\n"
                           "apps:\n  game: \"g_\"\n  solo: \"s_\"\n"
                           "maindb:\n  host: \"{}\"\n  port: \"{}\"\n  dbname: \"{}\"\n"
                           "  user: \"{}\"\n  pass: \"{}\"\n  charset: utf8mb4\n{}",
                           rpc_port_, http_port_, table_, f.host, f.port, f.database, f.user,
                           f.password, platform_.Yaml()));
    process_.emplace(MOXNAME_BINARY, dir_.path());
    ASSERT_TRUE(platform_.WaitRegistered("moxname")) << process_->err();
    ASSERT_TRUE(moxtest::WaitAccepts(rpc_port_)) << process_->err();
    tessel::ClientConfig config;
    config.service = "moxname";
    auto client = tessel::Client::Dial("127.0.0.1:" + std::to_string(rpc_port_), config);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = *client;
  }

  // Prometheus scraping the service's admin port every 100 ms.
  void StartPrometheus() {
    prom_port_ = moxtest::FreePort();
    prom_dir_.Write("prometheus.yml",
                    fmt::format("global:\n  scrape_interval: 100ms\n  scrape_timeout: 90ms\n"
                                "scrape_configs:\n  - job_name: moxname\n    static_configs:\n"
                                "      - targets: ['127.0.0.1:{}']\n",
                                http_port_));
    const auto dir = prom_dir_.path();
    prometheus_.emplace(
        std::vector<std::string>{kPrometheus, "--config.file=" + (dir / "prometheus.yml").string(),
                                 "--storage.tsdb.path=" + (dir / "data").string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(prom_port_),
                                 "--log.level=warn"},
        dir / "prometheus.log");
    ASSERT_TRUE(moxtest::WaitAccepts(prom_port_, 30s)) << Log();
    ASSERT_TRUE(WaitValue("up", 1, 30s)) << Log();
  }

  std::string Log() const {
    std::ifstream in(prom_dir_.path() / "prometheus.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The value of an instant query that gives one sample; nullopt for none (or several).
  std::optional<double> Query(const std::string& expr) {
    const auto body = moxtest::HTTPGet(prom_port_, "/api/v1/query?query=" + UrlEncode(expr));
    if (!body) {
      return std::nullopt;
    }
    const auto j = nlohmann::json::parse(*body, nullptr, false);
    if (!j.is_object() || j.value("status", "") != "success") {
      return std::nullopt;
    }
    const auto& result = j["data"]["result"];
    if (!result.is_array() || result.size() != 1) {
      return std::nullopt;
    }
    return std::stod(result[0]["value"][1].get<std::string>());
  }

  // Waits until the query gives `want`; the scrapes follow the service within a few intervals.
  bool WaitValue(const std::string& expr, double want, std::chrono::milliseconds limit = 15s) {
    const auto end = Clock::now() + limit;
    std::optional<double> got;
    for (;;) {
      got = Query(expr);
      if (got && std::fabs(*got - want) < 1e-9) {
        return true;
      }
      if (Clock::now() >= end) {
        ADD_FAILURE() << expr << ": " << (got ? std::to_string(*got) : "no sample") << ", want "
                      << want;
        return false;
      }
      if (!process_ || !process_->Pump(50ms)) {
        std::this_thread::sleep_for(50ms);
      }
    }
  }

  std::string GetName(const std::string& app, std::string* err = nullptr) {
    namepb::Data reply;
    namepb::Data arg{app, ""};
    const std::string e = client_->Call("GetName", &arg, &reply).Text();
    if (err != nullptr) {
      *err = e;
    } else {
      EXPECT_EQ(e, "") << app;
    }
    return reply.Name;
  }

  std::string Center(const std::string& command) { return platform_.Center().Command(command); }

  const std::string table_ = "prometheus_run";
  mox_test::Admin admin_;
  moxtest::Platform platform_;
  TempDir dir_;
  TempDir prom_dir_;
  std::optional<Process> process_;
  std::optional<Child> prometheus_;
  tessel::ClientPtr client_;
  int rpc_port_ = 0;
  int http_port_ = 0;
  int prom_port_ = 0;
};

// The whole run, each step followed by the series it moves.
TEST_F(PrometheusTest, ScrapedRunReadsBack) {
  const double started =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(StartPrometheus());

  // Loaded and idle.
  EXPECT_TRUE(WaitValue(R"(moxname_pool_names{app="game"})", 5));
  EXPECT_TRUE(WaitValue(R"(moxname_pool_free_names{app="game"})", 5));
  EXPECT_TRUE(WaitValue(R"(moxname_pool_names{app="solo"})", 1));
  EXPECT_TRUE(WaitValue("moxname_center_up", 1));
  EXPECT_TRUE(WaitValue("moxname_center_registered", 1));
  EXPECT_TRUE(WaitValue("moxname_nacos_registered", 1));
  EXPECT_TRUE(WaitValue("moxname_nacos_last_beat_answered", 1));
  EXPECT_TRUE(WaitValue("moxname_nacos_beats_failed_total", 0));
  EXPECT_TRUE(WaitValue("moxname_build_info", 1));
  const auto start = Query("moxname_process_start_time_seconds");
  ASSERT_TRUE(start.has_value());
  EXPECT_GE(*start, started - 1);
  EXPECT_LE(*start, started + 60);

  // Two hand-outs; g_1's server joins, g_2's never does.
  EXPECT_EQ(GetName("game"), "g_1");
  EXPECT_EQ(GetName("game"), "g_2");
  EXPECT_TRUE(WaitValue(R"(moxname_pool_assigning_names{app="game"})", 2));
  EXPECT_TRUE(WaitValue(R"(moxname_pool_used_names{app="game"})", 2));
  EXPECT_THAT(Center("join 101 4"), testing::HasSubstr("ok"));
  EXPECT_TRUE(WaitValue(R"(moxname_watch_joins_total{app="game"})", 1));
  EXPECT_TRUE(WaitValue(R"(moxname_handout_to_join_seconds_count{app="game"})", 1));
  EXPECT_TRUE(WaitValue(R"(moxname_handout_to_join_seconds_bucket{app="game",le="2.5"})", 1));
  // g_2's watch runs out 4 s after its hand-out.
  EXPECT_TRUE(WaitValue(R"(moxname_recycles_total{app="game"})", 1));
  EXPECT_TRUE(WaitValue(R"(moxname_pool_assigning_names{app="game"})", 0));
  EXPECT_TRUE(WaitValue(R"(moxname_pool_used_names{app="game"})", 1));

  // A third hand-out joins and leaves; a server of another type joins; g_5's server joins
  // without a hand-out.
  EXPECT_EQ(GetName("game"), "g_3");
  EXPECT_THAT(Center("join 103 9"), testing::HasSubstr("ok"));
  EXPECT_TRUE(WaitValue(R"(moxname_watch_joins_total{app="game"})", 2));
  EXPECT_THAT(Center("leave 103 9"), testing::HasSubstr("ok"));
  EXPECT_THAT(Center("join 104 6"), testing::HasSubstr("ok"));
  EXPECT_THAT(Center("join 105 4"), testing::HasSubstr("ok"));
  EXPECT_TRUE(WaitValue(R"(moxname_center_joins_total{type="4"})", 2));
  EXPECT_TRUE(WaitValue(R"(moxname_center_joins_total{type="9"})", 1));
  EXPECT_TRUE(WaitValue(R"(moxname_center_joins_total{type="6"})", 1));
  EXPECT_TRUE(WaitValue(R"(moxname_center_leaves_total{type="9"})", 1));

  // PutName of g_1; the errors of GetName; solo's only name, then none.
  namepb::Data put{"game", "g_1"};
  namepb::Data none;
  EXPECT_EQ(client_->Call("PutName", &put, &none).Text(), "");
  std::string err;
  GetName("nope", &err);
  EXPECT_EQ(err, "app not exist: nope");
  GetName("", &err);
  EXPECT_EQ(err, "app name empty");
  EXPECT_EQ(GetName("solo"), "s_1");
  GetName("solo", &err);
  EXPECT_EQ(err, "no name available");
  EXPECT_TRUE(WaitValue(R"(moxname_putname_requests_total{outcome="done"})", 1));
  EXPECT_TRUE(WaitValue(R"(moxname_getname_requests_total{outcome="handed_out"})", 4));
  EXPECT_TRUE(WaitValue(R"(moxname_getname_requests_total{outcome="app_not_exist"})", 1));
  EXPECT_TRUE(WaitValue(R"(moxname_getname_requests_total{outcome="app_name_empty"})", 1));
  EXPECT_TRUE(WaitValue(R"(moxname_getname_requests_total{outcome="no_name_available"})", 1));
  EXPECT_TRUE(WaitValue(R"(moxname_rpc_duration_seconds_count{method="GetName"})", 7));
  EXPECT_TRUE(WaitValue(R"(moxname_rpc_duration_seconds_count{method="PutName"})", 1));
  EXPECT_TRUE(WaitValue(R"(moxname_recycles_total{app="solo"})", 1));

  // A reload by RPC, one by HTTP.
  EXPECT_EQ(client_->Call("Reload", &none, &none).Text(), "");
  EXPECT_EQ(moxtest::HTTPGet(http_port_, "/reload"), "done");
  EXPECT_TRUE(WaitValue(R"(moxname_reloads_total{trigger="rpc",outcome="ok"})", 1));
  EXPECT_TRUE(WaitValue(R"(moxname_reloads_total{trigger="http",outcome="ok"})", 1));
  EXPECT_TRUE(WaitValue(R"(sum(moxname_reloads_total{outcome="failed"}))", 0));
  EXPECT_TRUE(WaitValue(R"(moxname_reloads_total{trigger="center",outcome="ok"})", 0));
  EXPECT_TRUE(WaitValue("moxname_reload_duration_seconds_count", 2));
  EXPECT_TRUE(WaitValue(R"(moxname_rpc_duration_seconds_count{method="Reload"})", 1));

  // The pool after the run: g_5 used by its server's join, the rest free.
  EXPECT_TRUE(WaitValue(R"(moxname_pool_used_names{app="game"})", 1));
  EXPECT_TRUE(WaitValue(R"(moxname_pool_free_names{app="game"})", 4));
  EXPECT_TRUE(WaitValue(R"(moxname_pool_assigning_names{app="game"})", 0));
  EXPECT_TRUE(WaitValue(R"(moxname_pool_free_names{app="solo"})", 1));
  EXPECT_TRUE(WaitValue(R"(max_over_time(moxname_pool_assigning_names{app="game"}[5m]))", 2));

  // The first keep-alive goes out 10 s after the registration; the center echoes it.
  EXPECT_TRUE(WaitValue("moxname_center_keepalives_answered_total >= bool 1", 1, 20s));
  const auto rtt = Query("moxname_center_keepalive_rtt_seconds");
  ASSERT_TRUE(rtt.has_value());
  EXPECT_GE(*rtt, 0);
  EXPECT_LT(*rtt, 1);

  // promtool accepts a scrape as it is.
  const auto scrape = moxtest::HTTPGet(http_port_, "/metrics");
  ASSERT_TRUE(scrape.has_value());
  prom_dir_.Write("scrape.txt", *scrape);
  std::string out;
  EXPECT_EQ(RunShell(fmt::format("{} check metrics < {}", kPromtool,
                                 (prom_dir_.path() / "scrape.txt").string()),
                     out),
            0)
      << out;

  // Nacos goes away: the beats fail and the registration counts as lost.
  platform_.Sim().Kill();
  EXPECT_TRUE(WaitValue("moxname_nacos_beats_failed_total >= bool 1", 1));
  EXPECT_TRUE(WaitValue("moxname_nacos_last_beat_answered", 0));
  EXPECT_TRUE(WaitValue("moxname_nacos_registered", 0));

  // The center link goes down: the service ends (status 0) and Prometheus sees its target down.
  EXPECT_THAT(Center("close"), testing::HasSubstr("ok"));
  EXPECT_EQ(process_->Exit(), 0) << process_->err();
  EXPECT_NE(process_->err().find("moxname center closed,exit"), std::string::npos);
  EXPECT_TRUE(WaitValue(R"(up{job="moxname"})", 0));
  process_.reset();
}

}  // namespace
