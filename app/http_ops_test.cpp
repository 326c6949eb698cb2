// The operator's paths of the administration port on real sockets: the key and which paths ask
// for it, "/status" as JSON and as a page, "/readyz" and "/healthz", "/loglevel"; and the pure
// pieces behind them (the record's JSON, the page, readiness, the query, the Bearer check).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/http_admin.hpp"
#include "app/http_admin_request.hpp"
#include "app/http_status.hpp"
#include "app/http_test_client.hpp"
#include "app/status_sources.hpp"
#include "config/config.hpp"
#include "xlog/xlog.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using test_support::Answer;
using test_support::Exchange;
using test_support::GetRequest;
using UsedState = status::UsedName::State;

const status::SystemTime kNow = status::SystemTime(std::chrono::milliseconds(1'798'838'400'123));

// A pool of two applications, both links up: what a healthy process reports.
status::Report HealthyReport() {
  status::Report r;
  r.version = "Build time: t, Git branch: b, Git commit hash: c, Toolchain version: v";
  r.started = kNow - 90s;
  r.now = kNow;
  r.loaded = true;
  r.config.name = "moxname";
  r.config.port = "9000";
  r.config.recycle_timeout = 15;
  r.config.maindb = "db:3306/game";
  r.center = {.up = true, .registered = true, .keepalive_rtt = 3ms};
  r.nacos = {.registered = true, .last_beat_answered = true, .beats_failed = 2};
  status::AppStatus game;
  game.app = "game";
  game.prefix = "g_";
  game.total = 5;
  game.free = 2;
  game.used = 3;
  game.assigning = 2;
  game.names = {
      {101, "g_1", UsedState::kJoined, {}, {}},
      {102, "g_2", UsedState::kAssigning, kNow - 4s, kNow + 11s},
      {103, "g_3", UsedState::kAssigning, kNow - 9s, kNow + 6s},
  };
  status::AppStatus web;
  web.app = "web";
  web.prefix = "w_";
  web.total = 1;
  web.free = 0;
  web.used = 1;
  web.names = {{201, "w_1", UsedState::kMarked, {}, {}}};
  r.apps = {game, web};
  return r;
}

// The JSON names every count and every used name with its state; a name being assigned carries
// when it was handed out, its deadline and how long it has waited.
TEST(StatusJSON, CountsAndEveryUsedName) {
  const nlohmann::json j = nlohmann::json::parse(status::JSON(HealthyReport()));
  EXPECT_EQ(j["started"], "2027-01-01T21:18:30.123Z");
  EXPECT_EQ(j["uptime_s"], 90);
  EXPECT_EQ(j["ready"], true);
  EXPECT_EQ(j["loaded"], true);
  EXPECT_EQ(j["center"],
            (nlohmann::json{{"up", true}, {"registered", true}, {"keepalive_rtt_ms", 3}}));
  EXPECT_EQ(
      j["nacos"],
      (nlohmann::json{{"registered", true}, {"last_beat_answered", true}, {"beats_failed", 2}}));
  EXPECT_EQ(j["config"]["maindb"], "db:3306/game");
  EXPECT_EQ(j["config"]["http_token"], false);
  ASSERT_EQ(j["apps"].size(), 2u);
  const auto& game = j["apps"][0];
  EXPECT_EQ(game["app"], "game");
  EXPECT_EQ(game["prefix"], "g_");
  EXPECT_EQ(game["total"], 5);
  EXPECT_EQ(game["free"], 2);
  EXPECT_EQ(game["used"], 3);
  EXPECT_EQ(game["assigning"], 2);
  ASSERT_EQ(game["names"].size(), 3u);
  EXPECT_EQ(game["names"][0], (nlohmann::json{{"id", 101}, {"name", "g_1"}, {"state", "joined"}}));
  EXPECT_EQ(game["names"][2], (nlohmann::json{{"id", 103},
                                              {"name", "g_3"},
                                              {"state", "assigning"},
                                              {"since", "2027-01-01T21:19:51.123Z"},
                                              {"deadline", "2027-01-01T21:20:06.123Z"},
                                              {"waited_ms", 9000}}));
  EXPECT_EQ(j["apps"][1]["names"][0]["state"], "marked");
}

// A link without a keep-alive answered yet has no round trip (null, not 0); a name from the
// database that is not UTF-8 still gives a valid document.
TEST(StatusJSON, NoRoundTripYetAndBadBytes) {
  status::Report r = HealthyReport();
  r.center.keepalive_rtt.reset();
  r.apps[0].names[0].Name = "g_\xff";
  const nlohmann::json j = nlohmann::json::parse(status::JSON(r));
  EXPECT_TRUE(j["center"]["keepalive_rtt_ms"].is_null());
  EXPECT_EQ(j["apps"][0]["names"][0]["name"], "g_\xef\xbf\xbd");
}

// The page carries each application's figures and bar widths, the links' state, and the pending
// offers that waited longest first; texts from the database and the file are escaped.
TEST(StatusHTML, FiguresBarsLinksAndSlowestOffers) {
  status::Report r = HealthyReport();
  r.apps[1].app = "<web&>";
  r.apps[0].names[2].Name = "<b>g_3</b>";  // the slowest offer's name, shown on the page
  const std::string page = status::HTML(r, 1);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.find("data-figure=\"free\">2<"), std::string::npos);
  EXPECT_NE(page.find("data-figure=\"used\">3<"), std::string::npos);
  EXPECT_NE(page.find("data-figure=\"confirmed\">1<"), std::string::npos);
  EXPECT_NE(page.find("data-figure=\"assigning\">2<"), std::string::npos);
  EXPECT_NE(page.find("data-figure=\"total\">5<"), std::string::npos);
  // 2 free, 1 joined, 2 being assigned of 5.
  EXPECT_NE(page.find("seg-free\" style=\"width:40.0%\""), std::string::npos);
  EXPECT_NE(page.find("seg-used\" style=\"width:20.0%\""), std::string::npos);
  EXPECT_NE(page.find("seg-assigning\" style=\"width:40.0%\""), std::string::npos);
  EXPECT_NE(page.find("data-figure=\"center-rtt\">3 ms<"), std::string::npos);
  EXPECT_NE(page.find("data-figure=\"nacos-beats-failed\">2<"), std::string::npos);
  // One offer shown: the one handed out 9 s ago, not the one of 4 s.
  EXPECT_NE(page.find("data-pending=\"103\""), std::string::npos);
  EXPECT_EQ(page.find("data-pending=\"102\""), std::string::npos);
  EXPECT_NE(page.find("&lt;web&amp;&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<web&>"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;g_3&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<b>g_3"), std::string::npos);
  // Self-contained and readable without a script.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);
}

// The configuration summary carries the addresses and whether a key is asked for, never the
// database password, the center password or the key; nor does the JSON built from it.
TEST(StatusSummary, NoSecret) {
  config::Config cfg;
  cfg.Name = "moxname";
  cfg.MainDB.emplace();
  cfg.MainDB->Host = "db";
  cfg.MainDB->Port = "3306";
  cfg.MainDB->Dbname = "game";
  cfg.MainDB->User = "u";
  cfg.MainDB->Pass = "pa55w0rd";
  cfg.Center.emplace();
  cfg.Center->IP = "10.0.0.1";
  cfg.Center->Port = 7000;
  cfg.Center->Name = "c";
  cfg.Center->Password = "c3nt3rpw";
  cfg.Nacos.emplace();
  cfg.Nacos->NamesapceID = "public";
  cfg.Nacos->IP = "10.0.0.2";
  cfg.Nacos->Port = 8848;
  cfg.HTTPToken = "t0k3n";
  status::Report r = HealthyReport();
  r.config = SummaryOf(cfg);
  EXPECT_EQ(r.config.maindb, "db:3306/game");
  EXPECT_EQ(r.config.center, "10.0.0.1:7000 as c");
  EXPECT_EQ(r.config.nacos, "10.0.0.2:8848 (public)");
  EXPECT_TRUE(r.config.http_token);
  for (const std::string& text : {status::JSON(r), status::HTML(r)}) {
    EXPECT_EQ(text.find("pa55w0rd"), std::string::npos);
    EXPECT_EQ(text.find("c3nt3rpw"), std::string::npos);
    EXPECT_EQ(text.find("t0k3n"), std::string::npos);
  }
}

struct ReadyCase {
  const char* name;
  void (*change)(status::Report&);
  const char* reasons;  // empty: ready
};

void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

class ReadyTest : public testing::TestWithParam<ReadyCase> {};

// Ready needs the names loaded, the center link up and registered, the endpoint in Nacos and
// its last beat answered; otherwise each missing piece is a line of the reason.
TEST_P(ReadyTest, ReasonsOfEachMissingPiece) {
  status::Report r = HealthyReport();
  GetParam().change(r);
  const status::Readiness got = status::Ready(r);
  EXPECT_EQ(got.ready, std::string(GetParam().reasons).empty());
  EXPECT_EQ(got.reasons, GetParam().reasons);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadyTest,
    testing::Values(
        ReadyCase{"Healthy", [](status::Report&) {}, ""},
        ReadyCase{"NotLoaded", [](status::Report& r) { r.loaded = false; }, "names not loaded\n"},
        ReadyCase{"CenterDown",
                  [](status::Report& r) {
                    r.center.up = false;
                    r.center.registered = false;
                  },
                  "center link down\n"},
        ReadyCase{"CenterNotRegistered", [](status::Report& r) { r.center.registered = false; },
                  "not registered on the center\n"},
        ReadyCase{"NacosNotRegistered", [](status::Report& r) { r.nacos.registered = false; },
                  "not registered in Nacos\n"},
        ReadyCase{"BeatNotAnswered", [](status::Report& r) { r.nacos.last_beat_answered = false; },
                  "last Nacos beat not answered\n"},
        ReadyCase{"Stopping", [](status::Report& r) { r.stopping = true; }, "stopping\n"},
        ReadyCase{"Everything", [](status::Report& r) { r = status::Report{}; },
                  "names not loaded\ncenter link down\nnot registered in Nacos\n"}),
    [](const auto& p) { return p.param.name; });

// A query's value by its key, percent and plus decoded; an absent key is none, a key without a
// value is empty.
TEST(FormValue, Table) {
  struct Case {
    const char* form;
    const char* key;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"app=game", "app", "game"},
      {"x=1&app=g%5F+1", "app", "g_ 1"},
      {"level=debug", "level", "debug"},
      {"apps=game", "app", std::nullopt},
      {"", "app", std::nullopt},
      {"app", "app", ""},
      {"app=", "app", ""},
      {"app=%zz%4", "app", "%zz%4"},
      {"a%70p=x", "app", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(status::FormValue(c.form, c.key), c.want);
  }
}

// Only "Bearer" (any case), blanks, then exactly the key opens the port: a prefix, a longer
// text, another scheme or no key at all do not.
TEST(BearerMatches, Table) {
  struct Case {
    const char* header;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"Bearer s3cr3t", true},
      {"bearer s3cr3t", true},
      {"BEARER  s3cr3t", true},
      {"Bearer\ts3cr3t", true},
      {"Bearer s3cr3", false},
      {"Bearer s3cr3t2", false},
      {"Bearer s3cr3ts3cr3t", false},
      {"Bearer S3CR3T", false},
      {"Bearer ", false},
      {"Bearer", false},
      {"", false},
      {"Basic s3cr3t", false},
      {"Bearers3cr3t", false},
      {"s3cr3t", false},
      {"Token s3cr3t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(http_admin::BearerMatches(c.header, "s3cr3t"), c.opens);
  }
}

// The administration port with a status record the test controls.
class HTTPOpsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    admin_http.reset();
    xlog::SetLevel(xlog::InfoLevel);
  }

  int Start(std::string token = "") {
    HTTPAdmin::Options options;
    options.runtime = &rt;
    options.version = [] { return std::string("v1"); };
    options.reload = [this] { ++reloads; };
    options.token = std::move(token);
    options.status = [this](const status::Query& q) {
      if (before_status) {
        before_status();
      }
      std::lock_guard lock(mu);
      queries.push_back(q);
      status::Report r = report;
      if (!q.apps) {
        r.apps.clear();
      } else if (q.app) {
        std::erase_if(r.apps, [&](const status::AppStatus& a) { return a.app != *q.app; });
      }
      return r;
    };
    admin_http = std::make_unique<HTTPAdmin>(std::move(options));
    auto port = admin_http->Start("127.0.0.1:0");
    EXPECT_TRUE(port.has_value()) << port.error().Text();
    return port.value_or(0);
  }

  std::optional<Answer> Get(int port, const std::string& path, const std::string& headers = "") {
    return Exchange("127.0.0.1", port,
                    "GET " + path + " HTTP/1.1\r\nHost: a\r\n" + headers + "\r\n");
  }

  base::Runtime rt{base::Runtime::Options{.loops = 2}};
  std::mutex mu;
  status::Report report = HealthyReport();
  std::vector<status::Query> queries;
  std::atomic<int> reloads{0};
  std::function<void()> before_status;  // runs at the start of every render
  std::unique_ptr<HTTPAdmin> admin_http;
};

struct TokenCase {
  const char* name;
  std::string request;
  int status;  // with the key set
};

// With a key set, every path but /healthz, /readyz, /metrics and /version answers 401 (with
// the Bearer challenge and without the key in it) unless the request carries the key; a reload
// without the key never runs. Without a key the same requests answer as they always did.
TEST_F(HTTPOpsTest, TokenTable) {
  const std::string key = "Authorization: Bearer s3cr3t\r\n";
  const std::string wrong = "Authorization: Bearer s3cr3T\r\n";
  const std::vector<TokenCase> cases = {
      {"reload without key", GetRequest("/reload"), 401},
      {"reload wrong key", "POST /reload HTTP/1.1\r\nHost: a\r\n" + wrong + "\r\n", 401},
      {"reload with key", "POST /reload HTTP/1.1\r\nHost: a\r\n" + key + "\r\n", 200},
      {"reload basic", "GET /reload HTTP/1.1\r\nHost: a\r\nAuthorization: Basic czNjcjN0\r\n\r\n",
       401},
      {"reload key as query", GetRequest("/reload?token=s3cr3t"), 401},
      {"status without key", GetRequest("/status"), 401},
      {"status with key", "GET /status HTTP/1.1\r\nHost: a\r\n" + key + "\r\n", 200},
      {"loglevel without key", GetRequest("/loglevel"), 401},
      {"loglevel put without key",
       "PUT /loglevel HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nlevel=debug", 401},
      {"loglevel with key", "GET /loglevel HTTP/1.1\r\nHost: a\r\n" + key + "\r\n", 200},
      {"unknown path without key", GetRequest("/nope"), 401},
      {"unknown path with key", "GET /nope HTTP/1.1\r\nHost: a\r\n" + key + "\r\n", 404},
      {"version open", GetRequest("/version"), 200},
      {"version with wrong key", "GET /version HTTP/1.1\r\nHost: a\r\n" + wrong + "\r\n", 200},
      {"healthz open", GetRequest("/healthz"), 200},
      {"readyz open", GetRequest("/readyz?verbose=1"), 200},
      // Not served here (another handler's path), but open without the key.
      {"metrics open", GetRequest("/metrics"), 404},
      {"status prefix not open", GetRequest("/versionx"), 401},
  };
  const int with_key = Start("s3cr3t");
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = Exchange("127.0.0.1", with_key, c.request);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->head;
    EXPECT_EQ(a->head.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(a->body.find("s3cr3t"), std::string::npos);
    if (c.status == 401) {
      EXPECT_EQ(a->Header("WWW-Authenticate"), "Bearer realm=\"moxname\"");
      EXPECT_EQ(a->body, "unauthorized\n");
    }
  }
  EXPECT_EQ(reloads.load(), 1);  // the one with the key

  admin_http.reset();
  reloads = 0;
  const int without_key = Start();
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(std::string("no key set: ") + c.name);
    const auto a = Exchange("127.0.0.1", without_key, c.request);
    ASSERT_TRUE(a);
    EXPECT_NE(a->status, 401) << a->head;
  }
  EXPECT_EQ(reloads.load(), 5);  // every reload request
}

// /status answers the JSON document, or the page when the client asks for HTML; ?app= narrows
// it to one application (404 for one the pool does not have), ?format= overrides the Accept.
TEST_F(HTTPOpsTest, StatusJSONOrPage) {
  const int port = Start();
  auto a = Get(port, "/status");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->Header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(a->body)["apps"].size(), 2u);

  a = Get(port, "/status?app=web");
  ASSERT_TRUE(a);
  const nlohmann::json web = nlohmann::json::parse(a->body);
  ASSERT_EQ(web["apps"].size(), 1u);
  EXPECT_EQ(web["apps"][0]["app"], "web");

  a = Get(port, "/status?app=none");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 404);
  EXPECT_EQ(a->body, "app not exist\n");

  a = Get(port, "/status",
          "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(a->body.starts_with("<!DOCTYPE html>"));

  a = Get(port, "/status?format=json", "Accept: text/html\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Header("Content-Type"), "application/json");
  a = Get(port, "/status?format=html");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Header("Content-Type"), "text/html; charset=utf-8");
}

// /readyz is 200 "ready" while every piece is there and 503 with the reasons when one goes; it
// asks the record for no application. /healthz is 200 whatever the record says.
TEST_F(HTTPOpsTest, ReadyzAndHealthz) {
  const int port = Start();
  auto a = Get(port, "/readyz");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "ready\n");
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(queries.back().apps);
    report.nacos.last_beat_answered = false;
    report.center.up = false;
  }
  a = Get(port, "/readyz");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 503);
  EXPECT_EQ(a->body, "center link down\nlast Nacos beat not answered\n");
  a = Get(port, "/healthz");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "ok\n");
}

struct LevelCase {
  const char* name;
  std::string request;
  int status;
  std::string body;
  std::int8_t after;  // the threshold after the request
};

// GET answers the threshold; PUT level=... (form body or query) sets it at once; a missing or
// unknown level is 400 and another method 405, the threshold unchanged.
TEST_F(HTTPOpsTest, LogLevel) {
  const int port = Start();
  const auto put = [](std::string body) {
    return "PUT /loglevel HTTP/1.1\r\nHost: a\r\nContent-Type: "
           "application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::vector<LevelCase> cases = {
      {"get", GetRequest("/loglevel"), 200, "info\n", xlog::InfoLevel},
      {"put debug", put("level=debug"), 200, "debug\n", xlog::DebugLevel},
      {"get debug", GetRequest("/loglevel"), 200, "debug\n", xlog::DebugLevel},
      {"put error in query", "PUT /loglevel?level=error HTTP/1.1\r\nHost: a\r\n\r\n", 200,
       "error\n", xlog::ErrorLevel},
      {"put warn", put("level=warn"), 200, "warn\n", xlog::WarnLevel},
      {"put unknown", put("level=verbose"), 400,
       "unknown level \"verbose\": want debug, info, warn or error\n", xlog::WarnLevel},
      {"put panic refused", put("level=panic"), 400,
       "unknown level \"panic\": want debug, info, warn or error\n", xlog::WarnLevel},
      {"put nothing", put(""), 400, "missing level: want level=debug|info|warn|error\n",
       xlog::WarnLevel},
      {"post", "POST /loglevel HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nlevel=info", 405,
       "GET or PUT level=debug|info|warn|error\n", xlog::WarnLevel},
      {"put info", put("level=info"), 200, "info\n", xlog::InfoLevel},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = Exchange("127.0.0.1", port, c.request);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->head;
    EXPECT_EQ(a->body, c.body);
    EXPECT_EQ(xlog::GetLevel(), c.after);
    if (c.status == 405) {
      EXPECT_EQ(a->Header("Allow"), "GET, HEAD, PUT");
    }
  }
}

// Renders of /status run one at a time: a burst of slow ones holds one thread of the short lane,
// and the recycles and center messages queued there meanwhile still run.
TEST_F(HTTPOpsTest, StatusRendersHoldOneShortLaneThread) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  int rendering = 0;
  int most = 0;
  before_status = [&] {
    std::unique_lock lock(gate_mu);
    ++rendering;
    most = std::max(most, rendering);
    gate_cv.notify_all();
    gate_cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    --rendering;
  };
  const int port = Start();
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      if (auto a = Get(port, "/status"); a && a->status == 200) {
        ++answered;
      }
    });
  }
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(5), [&] { return rendering > 0; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a second render
  std::promise<void> ran;
  asio::post(rt.Short(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
  {
    std::lock_guard lock(gate_mu);
    EXPECT_EQ(most, 1);
    open = true;
  }
  gate_cv.notify_all();
  for (auto& t : callers) {
    t.join();
  }
  EXPECT_EQ(answered.load(), 3);
}

}  // namespace
}  // namespace app
