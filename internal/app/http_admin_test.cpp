#include "internal/app/http_admin.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/app/name_pool_test_support.hpp"
#include "internal/pkg/manager/manager.hpp"

namespace app {
namespace {

using test_support::Logs;
using test_support::Row;

class HTTPAdminTest : public test_support::NamePoolFixture {
 protected:
  void TearDown() override {
    admin_http.reset();
    NamePoolFixture::TearDown();
  }

  // Serves the fixture's pool on 127.0.0.1 and a free port.
  int Start() {
    admin_http = std::make_unique<HTTPAdmin>([this] { pool->InitNames(); });
    auto port = admin_http->Start("127.0.0.1:0");
    EXPECT_TRUE(port.has_value()) << port.error().Text();
    return port.value_or(0);
  }

  // Sends raw request bytes and reads the answer until the server closes.
  static std::string RawRequest(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      char buf[1024];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) {
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return answer;
  }

  std::unique_ptr<HTTPAdmin> admin_http;
};

// "/reload" answers "done" for any method after the pool has been reloaded; "/version" answers
// the build line without a line end.
TEST_F(HTTPAdminTest, ReloadAndVersion) {
  Seed({{"1", "h-1"}});
  Configure({{"t", "h-"}}, 3600);
  const int port = Start();
  httplib::Client client("127.0.0.1", port);

  auto get = client.Get("/reload");
  ASSERT_TRUE(get) << httplib::to_string(get.error());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "done");
  EXPECT_THAT(Table("t"), ::testing::ElementsAre(Row{1, "h-1", false}));

  Seed({{"2", "h-2"}});
  auto post = client.Post("/reload");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "done");
  EXPECT_EQ(Table("t").size(), 2u);

  // A POST without Content-Length has no body; it is answered at once.
  const std::string raw =
      RawRequest(port, "POST /reload HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\ndone")) << raw;

  auto version = client.Get("/version");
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
  httplib::Client client("127.0.0.1", port);
  auto dropped = client.Get("/reload");
  EXPECT_FALSE(dropped);
  EXPECT_TRUE(logs.HasPrefix("panic", "failed to query t (h-) names: "));

  auto next = httplib::Client("127.0.0.1", port).Get("/version");
  ASSERT_TRUE(next) << httplib::to_string(next.error());
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, manager::GetBuildInfo());
}

// Without an httpport the task logs "http disable" at warn and opens nothing; a port that cannot
// be listened on is reported with the listener's error.
TEST_F(HTTPAdminTest, DisabledAndListenFailure) {
  Configure({}, 15);
  {
    Logs logs;
    StartHTTPAdmin();
    EXPECT_TRUE(logs.Has("warn", "http disable"));
  }
  const int port = Start();
  HTTPAdmin second;
  const base::Error err = second.ListenAndServe(fmt::format("127.0.0.1:{}", port));
  EXPECT_EQ(err.Text(), fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", port));
  EXPECT_EQ(second.ListenAndServe("127.0.0.1:x").Text(), "listen tcp 127.0.0.1:x: unknown port x");
}

}  // namespace
}  // namespace app
