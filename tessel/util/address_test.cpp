#include "tessel/util/address.hpp"

#include <gtest/gtest.h>

namespace tessel::util {
namespace {

struct PrepareCase {
  std::string in;
  std::string want;  // "*" stands for GetLocalIPv4()
  bool invalid;
};

// Empty and wildcard hosts are advertised with the local IPv4 address; other hosts stay; an
// address that is not exactly host:port is refused unchanged.
TEST(PrepareAddressTest, Table) {
  const std::string local = GetLocalIPv4();
  const std::vector<PrepareCase> cases = {
      {":8080", "*:8080", false},
      {"0.0.0.0:9000", "*:9000", false},
      {"127.0.0.1:5000", "127.0.0.1:5000", false},
      {"example.test:1", "example.test:1", false},
      {"8080", "8080", true},
      {"[::1]:8080", "[::1]:8080", true},
      {"a:b:c", "a:b:c", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    auto [addr, err] = PrepareAddress(c.in);
    std::string want = c.want;
    if (want.starts_with("*")) {
      want = local + want.substr(1);
    }
    EXPECT_EQ(addr, want) << c.in;
    if (c.invalid) {
      EXPECT_TRUE(err.Is(ErrServeAddrInvalid)) << c.in;
      EXPECT_EQ(err.Text(), "serve addr invalid");
    } else {
      EXPECT_FALSE(err) << c.in << ": " << err.Text();
    }
  }
}

struct PickCase {
  std::vector<InterfaceAddress> list;
  std::string want;
};

InterfaceAddress Mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

InterfaceAddress Loopback6() {
  InterfaceAddress v(16, 0);
  v[15] = 1;
  return v;
}

// The first IPv4 (mapped ones included) that is not loopback wins; IPv6 and loopback are
// skipped; nothing qualifying gives the empty text.
TEST(FirstNonLoopbackIPv4Test, Table) {
  InterfaceAddress v6(16, 0);
  v6[0] = 0xfe;
  v6[1] = 0x80;
  const std::vector<PickCase> cases = {
      {{}, ""},
      {{{127, 0, 0, 1}, Loopback6()}, ""},
      {{{127, 0, 0, 1}, {10, 1, 2, 3}, {192, 168, 0, 1}}, "10.1.2.3"},
      {{v6, {172, 16, 0, 9}}, "172.16.0.9"},
      {{Mapped(127, 0, 0, 1), Mapped(192, 0, 2, 7), {10, 0, 0, 1}}, "192.0.2.7"},
      {{{127, 255, 255, 254}, v6}, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(FirstNonLoopbackIPv4(cases[i].list), cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace tessel::util
