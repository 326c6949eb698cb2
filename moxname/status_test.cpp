// The moxname binary as an operator watches it: "/status" after a run of hand-outs, a join, a
// handshake and a PutName agrees with what the pool then hands out; the page a real headless
// Chromium renders from it shows the run's figures; "/readyz" follows Nacos going and coming
// back and the center link's end; the administration key guards the port. Against the
// throwaway MariaDB, the Nacos substitute and the center substitute.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/http_test_client.hpp"
#include "app/plugins.hpp"
#include "moxname/serving_harness.hpp"
#include "mysql_fixture.hpp"
#include "namepb/moxname.hpp"
#include "tessel/client.hpp"
#include "tests/support/chromium.hpp"

namespace {

using moxtest::Process;
using moxtest::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `f` every 20 ms, reading the service's output meanwhile, until it holds or `limit` ends.
template <class F>
bool Eventually(Process& p, F f, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!f()) {
    if (Clock::now() >= end) {
      return f();
    }
    p.Pump(20ms);
  }
  return true;
}

class StatusTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { app::RegisterDefaultPlugins(); }

  // Seeds five names of `game` and two of `web`, and starts the service with `extra`; it is
  // serving when this returns. Nacos asks for a beat every 200 ms.
  void StartService(const std::string& extra = "") {
    ASSERT_TRUE(platform_.Start({"--beat-interval-ms", "200", "--unhealthy-after-ms", "60000",
                                 "--delete-after-ms", "120000"}))
        << platform_.LastError();
    const auto& f = mox_test::Mysql();
    admin_.Exec("USE " + f.database + "; DROP TABLE IF EXISTS " + table_ + "; CREATE TABLE " +
                table_ + " (ID BIGINT PRIMARY KEY, ServerName VARCHAR(64)); INSERT INTO " + table_ +
                " VALUES (101, 'g_1'), (102, 'g_2'), (103, 'g_3'), (104, 'g_4'), (105, 'g_5'),"
                " (201, 'w_1'), (202, 'w_2')");
    rpc_port_ = moxtest::FreePort();
    http_port_ = moxtest::FreePort();
    dir_.Write("config.yaml", "name: moxname\nport: \"" + std::to_string(rpc_port_) +
                                  "\"\nhttpport: \"127.0.0.1:" + std::to_string(http_port_) +
                                  "\"\nrecycle_timeout: 60\nserver_table_name: " + table_ +
                                  "\napps:\n  game: \"g_\"\n  web: \"w_\"\nmaindb:\n  host: \"" +
                                  f.host + "\"\n  port: \"" + std::to_string(f.port) +
                                  "\"\n  dbname: \"" + f.database + "\"\n  user: \"" + f.user +
                                  "\"\n  pass: \"" + f.password + "\"\n  charset: utf8mb4\n" +
                                  extra + platform_.Yaml());
    process_.emplace(MOXNAME_BINARY, dir_.path());
    ASSERT_TRUE(platform_.WaitRegistered("moxname")) << process_->err();
    ASSERT_TRUE(moxtest::WaitAccepts(rpc_port_)) << process_->err();
    tessel::ClientConfig config;
    config.service = "moxname";
    auto client = tessel::Client::Dial("127.0.0.1:" + std::to_string(rpc_port_), config);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = *client;
  }

  void TearDown() override {
    if (client_) {
      (void)client_->Close();
    }
    if (process_ && !process_->Ended()) {
      process_->Signal(SIGTERM);
      EXPECT_EQ(process_->Exit(), 0) << process_->err();
    }
  }

  std::string Call(const std::string& method, const std::string& app, const std::string& name,
                   std::string& err) {
    namepb::Data arg{app, name};
    namepb::Data reply;
    err = client_->Call(method, &arg, &reply).Text();
    return reply.Name;
  }

  std::optional<app::test_support::Answer> Get(const std::string& path,
                                               const std::string& headers = "") {
    return app::test_support::Exchange(
        "127.0.0.1", http_port_, "GET " + path + " HTTP/1.1\r\nHost: a\r\n" + headers + "\r\n");
  }

  nlohmann::json Status(const std::string& query = "") {
    const auto a = Get("/status" + query);
    if (!a || a->status != 200) {
      ADD_FAILURE() << "status: " << (a ? a->head + a->body : std::string("no answer"));
      return {};
    }
    return nlohmann::json::parse(a->body);
  }

  // The answer of /readyz: its status and body; 0 when none came.
  std::pair<int, std::string> Ready() {
    const auto a = Get("/readyz");
    return a ? std::pair(a->status, a->body) : std::pair(0, std::string());
  }

  const std::string table_ = moxtest::TableOfThisTest("status");
  mox_test::Admin admin_;
  moxtest::Platform platform_;
  TempDir dir_;
  std::optional<Process> process_;
  tessel::ClientPtr client_;
  int rpc_port_ = 0;
  int http_port_ = 0;
};

std::map<std::string, nlohmann::json> ByApp(const nlohmann::json& status) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& a : status["apps"]) {
    out[a["app"].get<std::string>()] = a;
  }
  return out;
}

// The state of each used name of an application in /status, by name.
std::map<std::string, std::string> States(const nlohmann::json& app) {
  std::map<std::string, std::string> out;
  for (const auto& n : app["names"]) {
    out[n["name"].get<std::string>()] = n["state"].get<std::string>();
  }
  return out;
}

// The figure `key` of application `app` in a DOM Chromium built from the page.
std::string Figure(const std::string& dom, const std::string& app, const std::string& key) {
  const std::size_t at = dom.find("data-app=\"" + app + "\"");
  if (at == std::string::npos) {
    return "(no section of " + app + ")";
  }
  const std::regex re("data-figure=\"" + key + "\">([^<]*)<");
  std::smatch m;
  const std::string rest = dom.substr(at);
  return std::regex_search(rest, m, re) ? m[1].str() : "(no figure " + key + ")";
}

// After three hand-outs of `game`, a join of one, a PutName of another, a handshake of a `web`
// server, a join and leave of another and reloads over RPC and HTTP, /status counts and lists
// exactly those states; the pool then hands out as many
// names as /status calls free, and no more. The page Chromium renders from /status shows the
// same figures, the links up and the pending offer; its screenshot is kept as an artifact.
TEST_F(StatusTest, AgreesWithThePoolAndRendersInChromium) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::string err;
  const std::string joined = Call("GetName", "game", "", err);
  ASSERT_EQ(err, "");
  const std::string pending = Call("GetName", "game", "", err);
  ASSERT_EQ(err, "");
  const std::string returned = Call("GetName", "game", "", err);
  ASSERT_EQ(err, "");
  const auto id = [](const std::string& name) { return std::to_string(100 + (name.back() - '0')); };
  ASSERT_EQ(platform_.Center().Command("join " + id(joined) + " 4").rfind("ok", 0), 0u);
  ASSERT_TRUE(process_->WaitForStderr("game name: [" + id(joined) + "] " + joined +
                                      " successfully connected"))
      << process_->err();
  Call("PutName", "game", returned, err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(platform_.Center().Command("handshake 202 4").rfind("ok", 0), 0u);
  // A server of web joins without a hand-out and leaves: its name is free again.
  ASSERT_EQ(platform_.Center().Command("join 201 4").rfind("ok", 0), 0u);
  ASSERT_TRUE(Eventually(
      *process_, [&] { return ByApp(Status())["web"]["used"] == 2; }, 10s))
      << Status().dump(2);
  ASSERT_EQ(platform_.Center().Command("leave 201 4").rfind("ok", 0), 0u);
  ASSERT_TRUE(Eventually(
      *process_, [&] { return ByApp(Status())["web"]["used"] == 1; }, 10s))
      << Status().dump(2);
  // Reloads over RPC and HTTP keep what is used and how.
  Call("Reload", "", "", err);
  ASSERT_EQ(err, "");
  const auto reloaded = Get("/reload");
  ASSERT_TRUE(reloaded && reloaded->status == 200);

  const nlohmann::json status = Status();
  auto apps = ByApp(status);
  EXPECT_EQ(apps["game"]["total"], 5);
  EXPECT_EQ(apps["game"]["free"], 3);
  EXPECT_EQ(apps["game"]["used"], 2);
  EXPECT_EQ(apps["game"]["assigning"], 1);
  EXPECT_EQ(States(apps["game"]),
            (std::map<std::string, std::string>{{joined, "joined"}, {pending, "assigning"}}));
  EXPECT_EQ(apps["web"]["total"], 2);
  EXPECT_EQ(apps["web"]["free"], 1);
  EXPECT_EQ(States(apps["web"]), (std::map<std::string, std::string>{{"w_2", "marked"}}));
  for (const auto& n : apps["game"]["names"]) {
    EXPECT_EQ(n["id"], std::stoi(id(n["name"].get<std::string>())));
    if (n["state"] == "assigning") {
      EXPECT_TRUE(n.contains("since") && n.contains("deadline")) << n.dump();
    }
  }
  EXPECT_EQ(status["loaded"], true);
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(status["center"]["up"], true);
  EXPECT_EQ(status["center"]["registered"], true);
  EXPECT_EQ(status["nacos"]["registered"], true);
  EXPECT_EQ(status["config"]["name"], "moxname");
  EXPECT_EQ(status["config"]["recycle_timeout_s"], 60);
  const std::string body = status.dump();
  EXPECT_EQ(body.find(mox_test::Mysql().password), std::string::npos) << "the password shows";

  // ?app= narrows the document to one application.
  const nlohmann::json web = Status("?app=web");
  ASSERT_EQ(web["apps"].size(), 1u);
  EXPECT_EQ(web["apps"][0]["app"], "web");

  // The page, as a real browser builds and draws it.
  moxtest::Chromium chrome;
  if (!chrome.Found()) {
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
      FAIL() << chrome.Why();
    }
    GTEST_SKIP() << chrome.Why();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(http_port_) + "/status";
  const auto dom = chrome.DumpDom(url);
  ASSERT_TRUE(dom) << chrome.Log();
  EXPECT_EQ(Figure(*dom, "game", "total"), "5");
  EXPECT_EQ(Figure(*dom, "game", "free"), "3");
  EXPECT_EQ(Figure(*dom, "game", "used"), "2");
  EXPECT_EQ(Figure(*dom, "game", "assigning"), "1");
  EXPECT_EQ(Figure(*dom, "game", "confirmed"), "1");
  EXPECT_EQ(Figure(*dom, "web", "free"), "1");
  EXPECT_EQ(Figure(*dom, "web", "used"), "1");
  EXPECT_NE(dom->find("data-pending=\"" + id(pending) + "\""), std::string::npos) << *dom;
  EXPECT_NE(dom->find("data-figure=\"center-up\"><span class=\"ok\">up</span>"), std::string::npos);
  EXPECT_NE(dom->find("id=\"readiness\">ready<"), std::string::npos);
  const std::filesystem::path png = std::filesystem::path(MOX_ARTIFACT_DIR) / "status_page.png";
  std::filesystem::create_directories(png.parent_path());
  EXPECT_TRUE(chrome.Screenshot(url, png, 1100, 1400)) << chrome.Log();

  // The pool agrees: as many hand-outs as /status said were free, then none.
  for (int i = 0; i < 3; ++i) {
    Call("GetName", "game", "", err);
    EXPECT_EQ(err, "") << i;
  }
  Call("GetName", "game", "", err);
  EXPECT_EQ(err, "no name available");
  EXPECT_EQ(ByApp(Status())["game"]["free"], 0);
  EXPECT_EQ(ByApp(Status())["game"]["assigning"], 4);
}

// A hand-out whose server never joins is free again once recycle_timeout has passed: /status
// then lists it no more and counts nothing being assigned.
TEST_F(StatusTest, TimedOutOfferIsFreeAgain) {
  ASSERT_NO_FATAL_FAILURE(StartService("recycle_timeout: 1\n"));
  std::string err;
  const std::string name = Call("GetName", "game", "", err);
  ASSERT_EQ(err, "");
  auto game = ByApp(Status())["game"];
  // Within its second it is being assigned, unless a slow machine already recycled it.
  if (game["assigning"] == 1) {
    EXPECT_EQ(States(game), (std::map<std::string, std::string>{{name, "assigning"}}));
  }
  ASSERT_TRUE(process_->WaitForStderr("recycle game name: [")) << process_->err();
  game = ByApp(Status())["game"];
  EXPECT_EQ(game["free"], 5);
  EXPECT_EQ(game["used"], 0);
  EXPECT_EQ(game["assigning"], 0);
  EXPECT_TRUE(game["names"].empty()) << game.dump();
}

// /readyz is 200 while the service is registered everywhere; it turns 503 naming Nacos once
// Nacos stops answering beats and 200 again once it is back (the service registers again);
// once the center link's end is logged it is 503 naming the center link, if the port still
// answers.
// /healthz stays 200 throughout.
TEST_F(StatusTest, ReadyzFollowsNacosAndTheCenterLink) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_TRUE(Eventually(
      *process_, [&] { return Ready().first == 200; }, 10s))
      << Ready().second;
  EXPECT_EQ(Ready().second, "ready\n");

  platform_.Sim().Stop();
  ASSERT_TRUE(Eventually(
      *process_, [&] { return Ready().first == 503; }, 15s))
      << Ready().second << process_->err();
  EXPECT_NE(Ready().second.find("Nacos"), std::string::npos) << Ready().second;
  EXPECT_EQ(Get("/healthz")->status, 200);

  ASSERT_TRUE(platform_.Sim().Restart()) << platform_.Sim().LastError();
  ASSERT_TRUE(Eventually(
      *process_, [&] { return Ready().first == 200; }, 20s))
      << Ready().second << process_->err();
  EXPECT_TRUE(platform_.WaitRegistered("moxname"));

  // The center's end ends the process ("center closed,exit") within a few milliseconds, so
  // whether a /readyz still finds the port open is a race the test does not run: it takes either
  // outcome. What it never takes is a 200 once the service has logged the link's end (the link
  // is marked closed before that line): from then on an answer is a 503 naming the link, or no
  // answer at all. Nacos frozen mostly holds the deregistration, and so the port, for up to
  // 1.2 s, so that such answers are mostly seen; how many were is recorded, not required.
  platform_.Sim().Freeze();
  ASSERT_EQ(platform_.Center().Command("close").rfind("ok", 0), 0u);
  const bool ended = process_->WaitForStderr("moxname center closed,exit", 10s);
  std::string seen;  // every answer after the line, for the failure message
  int answers = 0;
  const auto logged_at = Clock::now();
  while (ended) {
    const auto [code, text] = Ready();
    if (code == 0) {
      break;  // the port is shut: the process is on its way out
    }
    ++answers;
    seen += std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - logged_at)
                    .count()) +
            " ms: " + std::to_string(code) + " " + text + "\n";
    if (code != 503 || text.find("center link down") == std::string::npos) {
      ADD_FAILURE() << "/readyz after the center's end:\n" << seen << process_->err();
      break;
    }
    if (Clock::now() - logged_at > 10s) {
      ADD_FAILURE() << "the port still answers 10 s after the center's end:\n" << seen;
      break;
    }
    process_->Pump(20ms);
  }
  RecordProperty("readyz_answers_after_the_center_end", answers);
  platform_.Sim().Thaw();
  EXPECT_TRUE(ended) << process_->err();
  EXPECT_EQ(process_->Exit(), 0) << process_->err();
}

// With a key file, /status and /reload need "Authorization: Bearer <key>" (401 otherwise) while
// /healthz, /readyz and /version answer without it; the key shows in no log line and in no
// answer.
TEST_F(StatusTest, KeyGuardsThePort) {
  dir_.Write("key.txt", "k3y-0f-th3-p0rt\n");
  ASSERT_EQ(::chmod((dir_.path() / "key.txt").c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(StartService("http_token_file: key.txt\n"));
  const std::string bearer = "Authorization: Bearer k3y-0f-th3-p0rt\r\n";
  struct Case {
    std::string path;
    std::string headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"/status", "", 401},     {"/status", bearer, 200}, {"/reload", "", 401},
      {"/reload", bearer, 200}, {"/loglevel", "", 401},   {"/loglevel", bearer, 200},
      {"/healthz", "", 200},    {"/readyz", "", 200},     {"/version", "", 200},
      {"/nope", "", 401},       {"/nope", bearer, 404},
  };
  ASSERT_TRUE(Eventually(
      *process_, [&] { return Ready().first == 200; }, 10s))
      << Ready().second;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.headers.empty() ? " without key" : " with key"));
    const auto a = Get(c.path, c.headers);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->head;
    EXPECT_EQ((a->head + a->body).find("k3y-0f"), std::string::npos);
  }
  process_->Pump(100ms);
  EXPECT_EQ(process_->err().find("k3y-0f"), std::string::npos);
  EXPECT_EQ(process_->out().find("k3y-0f"), std::string::npos);
}

}  // namespace
