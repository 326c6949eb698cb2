#include "app/http_admin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/http_test_client.hpp"
#include "app/metrics.hpp"
#include "app/names/name_pool_fixture_test.hpp"
#include "manager/manager.hpp"
#include "xlog/xlog.hpp"

namespace app {
namespace {

using test_support::Exchange;
using test_support::GetRequest;
using test_support::Logs;
using test_support::ReadAnswer;
using test_support::Row;
using test_support::Socket;

class HTTPAdminTest : public test_support::NamePoolFixture {
 protected:
  void TearDown() override {
    admin_http.reset();
    NamePoolFixture::TearDown();
  }

  // Serves the fixture's pool on 127.0.0.1 and a free port.
  int Start() {
    admin_http = std::make_unique<HTTPAdmin>(
        HTTPAdmin::Options{.runtime = &rt, .reload = [this] { InitNames(*pool); }});
    auto port = admin_http->Start("127.0.0.1:0");
    EXPECT_TRUE(port.has_value()) << port.error().Text();
    return port.value_or(0);
  }

  base::Runtime rt{base::Runtime::Options{.loops = 2}};
  std::unique_ptr<HTTPAdmin> admin_http;
};

// "/reload" answers "done" for any method after the pool has been reloaded; "/version" answers
// the build line without a line end.
TEST_F(HTTPAdminTest, ReloadAndVersion) {
  Seed({{"1", "h-1"}});
  Configure({{"t", "h-"}}, 3600);
  const int port = Start();
  const Socket client = Socket::Connect("127.0.0.1", port);
  std::string buffered;

  ASSERT_TRUE(client.Send(GetRequest("/reload")));
  auto get = ReadAnswer(client, buffered);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "done");
  EXPECT_THAT(Table("t"), ::testing::ElementsAre(Row{1, "h-1", false}));

  Seed({{"2", "h-2"}});
  ASSERT_TRUE(client.Send("POST /reload HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"));
  auto post = ReadAnswer(client, buffered);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "done");
  EXPECT_EQ(Table("t").size(), 2u);

  // A POST without Content-Length has no body; it is answered at once.
  const Socket raw = Socket::Connect("127.0.0.1", port);
  ASSERT_TRUE(raw.Send("POST /reload HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const auto answer = raw.ReadToEnd(std::chrono::seconds(10));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  EXPECT_TRUE(answer->ends_with("\r\n\r\ndone")) << *answer;

  ASSERT_TRUE(client.Send(GetRequest("/version")));
  auto version = ReadAnswer(client, buffered);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, manager::GetBuildInfo());
  EXPECT_TRUE(version->body.starts_with("Build time: "));
  EXPECT_FALSE(version->body.ends_with("\n"));
}

// A reload whose names query fails drops that request without an answer (its panic record is
// written) and the server serves the next request.
TEST_F(HTTPAdminTest, FailedReloadDropsRequestOnly) {
  Seed({{"1", "h-1"}});
  Configure({{"t", "h-"}}, 3600);
  const int port = Start();
  admin->Exec("DROP TABLE " + table);

  Logs logs;
  const Socket dropped = Socket::Connect("127.0.0.1", port);
  ASSERT_TRUE(dropped.Send(GetRequest("/reload")));
  EXPECT_EQ(dropped.ReadToEnd(std::chrono::seconds(10)), "");
  EXPECT_TRUE(logs.HasPrefix("panic", "failed to query t (h-) names: "));

  auto next = Exchange("127.0.0.1", port, GetRequest("/version"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, manager::GetBuildInfo());
}

// "/metrics" answers a scrape in the text format's content type, for any method, when the port
// has metrics; without them it is an unknown path (404), as before. Through the start-up step,
// "/reload" is counted and timed as a reload by HTTP.
TEST_F(HTTPAdminTest, MetricsRoute) {
  Seed({{"1", "h-1"}});
  Configure({{"t", "h-"}}, 3600, "127.0.0.1:0");
  ASSERT_FALSE(pool->InitNames());
  {
    const int port = Start();
    auto none = Exchange("127.0.0.1", port, GetRequest("/metrics"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404);
  }
  auto metrics = std::make_shared<Metrics>(std::vector<std::string>{"t"});
  metrics->SetSources(Metrics::Sources{
      .census = [p = pool](const std::function<void(const AppCensus&)>& v) { p->Census(v); },
      .center = {},
      .nacos = {},
  });
  auto served = StartHTTPAdmin(rt, pool, metrics);
  ASSERT_NE(served, nullptr);
  const int port = served->Port();
  auto reload = Exchange("127.0.0.1", port, GetRequest("/reload"));
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->body, "done");
  for (const char* request :
       {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n",
        "POST /metrics?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"}) {
    auto got = Exchange("127.0.0.1", port, request);
    ASSERT_TRUE(got) << request;
    EXPECT_EQ(got->status, 200) << request;
    EXPECT_EQ(got->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_THAT(got->body, ::testing::HasSubstr("\nmoxname_pool_free_names{app=\"t\"} 1\n"));
    EXPECT_THAT(got->body, ::testing::HasSubstr(
                               "\nmoxname_reloads_total{outcome=\"ok\",trigger=\"http\"} 1\n"));
  }
  served->Stop();
}

// Without an httpport the task logs "http disable" at warn and opens nothing; a port that cannot
// be listened on is reported with the listener's error.
TEST_F(HTTPAdminTest, DisabledAndListenFailure) {
  Configure({}, 15);
  {
    Logs logs;
    EXPECT_EQ(StartHTTPAdmin(rt, pool), nullptr);
    EXPECT_TRUE(logs.Has("warn", "http disable"));
  }
  const int port = Start();
  HTTPAdmin second({.runtime = &rt});
  auto err = second.Start(fmt::format("127.0.0.1:{}", port));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", port));
  HTTPAdmin third({.runtime = &rt});
  EXPECT_EQ(third.Start("127.0.0.1:x").error().Text(), "listen tcp 127.0.0.1:x: unknown port x");
}

}  // namespace
}  // namespace app
