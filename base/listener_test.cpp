#include "base/listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

struct AddressCase {
  std::string address;
  bool names;
  std::string ip;    // the literal found, "" for none
  std::string name;  // the name kept, "" for none
  int port;
  std::string error;  // the whole error text; "" for success
};

// Every form of listen address, taken apart or refused with the text both servers report.
TEST(ListenerTest, AddressForms) {
  const std::vector<AddressCase> cases = {
      {":8080", false, "", "", 8080, ""},
      {"0.0.0.0:9000", false, "0.0.0.0", "", 9000, ""},
      {"127.0.0.1:0", false, "127.0.0.1", "", 0, ""},
      {"[::1]:65535", false, "::1", "", 65535, ""},
      {"[::]:1", false, "::", "", 1, ""},
      {"8090", false, "", "", 0, "listen tcp 8090: missing port in address"},
      {"127.0.0.1:", false, "", "", 0, "listen tcp 127.0.0.1:: unknown port "},
      {"127.0.0.1:65536", false, "", "", 0, "listen tcp 127.0.0.1:65536: unknown port 65536"},
      {"127.0.0.1:-1", false, "", "", 0, "listen tcp 127.0.0.1:-1: unknown port -1"},
      {"127.0.0.1:80x", false, "", "", 0, "listen tcp 127.0.0.1:80x: unknown port 80x"},
      {"::1:0", false, "", "", 0, "listen tcp ::1:0: too many colons in address"},
      {"[127.0.0.1]:0", false, "", "", 0,
       "listen tcp [127.0.0.1]:0: host 127.0.0.1 is not an IP address"},
      {"localhost:0", false, "", "", 0,
       "listen tcp localhost:0: host localhost is not an IP address"},
      {"localhost:0", true, "", "localhost", 0, ""},
      // A bracketed host is a literal or nothing, names allowed or not.
      {"[localhost]:0", true, "", "", 0,
       "listen tcp [localhost]:0: host localhost is not an IP address"},
  };
  for (const auto& c : cases) {
    const auto r = ParseListenAddress("tcp", c.address, c.names);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.address << ": " << r.error().Text();
    EXPECT_EQ(r->ip ? r->ip->to_string() : "", c.ip) << c.address;
    EXPECT_EQ(r->name, c.name) << c.address;
    EXPECT_EQ(r->port, c.port) << c.address;
  }
}

// Temporary errors wait 5, 10, 20, ... 640 ms, then 1 s every time; a reset starts again.
TEST(ListenerTest, BackoffSequence) {
  AcceptBackoff b;
  std::vector<std::chrono::milliseconds> got;
  for (int i = 0; i < 11; ++i) {
    got.push_back(b.Next());
  }
  EXPECT_EQ(got, (std::vector<std::chrono::milliseconds>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms,
                                                         640ms, 1000ms, 1000ms, 1000ms}));
  b.Reset();
  EXPECT_EQ(b.Next(), 5ms);
}

bool Reaches(const std::string& host, unsigned short port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), port), ec);
  return !ec;
}

// An empty host takes IPv4 and IPv6 on one socket ("tcp"), or one family ("tcp4"); a port held
// by another listener fails with the bind step's text; an unknown network is refused.
TEST(ListenerTest, DualStackAndFailures) {
  asio::io_context io;
  auto both = Listen(io, "tcp", ":0");
  ASSERT_TRUE(both) << both.error().Text();
  const auto port = both->local_endpoint().port();
  EXPECT_TRUE(Reaches("127.0.0.1", port));
  const bool v6 = [] {
    asio::io_context probe;
    asio::ip::tcp::acceptor a(probe);
    error_code ec;
    a.open(asio::ip::tcp::v6(), ec);
    return !ec;
  }();
  if (v6) {
    EXPECT_TRUE(Reaches("::1", port));
  }
  auto four = Listen(io, "tcp4", ":0");
  ASSERT_TRUE(four) << four.error().Text();
  EXPECT_TRUE(Reaches("127.0.0.1", four->local_endpoint().port()));
  if (v6) {
    EXPECT_FALSE(Reaches("::1", four->local_endpoint().port()));
  }
  const std::string taken = "127.0.0.1:" + std::to_string(port);
  auto again = Listen(io, "tcp", taken);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "listen tcp " + taken + ": bind: Address already in use");
  auto udp = Listen(io, "udp", ":0");
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Text(), "listen udp :0: unknown network udp");
  EXPECT_EQ(FormatEndpoint(both->local_endpoint()), "[::]:" + std::to_string(port));
}

// Accept errors that pass by themselves, told apart from those that end a listener.
TEST(ListenerTest, TemporaryAcceptErrors) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO, EINTR, EAGAIN}) {
    EXPECT_TRUE(IsTemporaryAcceptError(error_code(e, boost::system::system_category()))) << e;
  }
  for (int e : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP}) {
    EXPECT_FALSE(IsTemporaryAcceptError(error_code(e, boost::system::system_category()))) << e;
  }
  EXPECT_FALSE(IsTemporaryAcceptError(asio::error::operation_aborted));
}

}  // namespace
}  // namespace base
