#include "tessel/errors.hpp"

#include <gtest/gtest.h>

#include "tessel/balancer.hpp"

namespace tessel {
namespace {

// A system-level error keeps its text and is told apart from every other error.
TEST(ErrorsTest, SystemLevelErrorIsRecognised) {
  base::Error err = NewSystemLevelError("can not find service: x");
  EXPECT_EQ(err.Text(), "can not find service: x");
  EXPECT_TRUE(IsSystemLevelError(err));
  EXPECT_FALSE(IsSystemLevelError(base::Error("can not find service: x")));
  EXPECT_FALSE(IsSystemLevelError(base::ErrEOF));
  EXPECT_FALSE(IsSystemLevelError(base::Error()));
  EXPECT_EQ(ErrConnIsClosed.Text(), "connection is closed");
  EXPECT_EQ(ErrServiceListEmpty.Text(), "service list is empty");
}

// The default balancer: no entries is an error, one entry is that entry, more are picked by the
// clock in microseconds, so both of two entries come up.
TEST(DefaultBalancerTest, Picks) {
  defaultBalancer b;
  EXPECT_TRUE(b.Next(Context(), {}, "").error().Is(ErrServiceListEmpty));
  const ServiceInfo one{"a@1.1.1.1:1", "a", "1.1.1.1:1", std::nullopt};
  EXPECT_EQ(b.Next(Context(), {one}, "")->Addr, "1.1.1.1:1");
  const ServiceInfo two{"a@1.1.1.1:2", "a", "1.1.1.1:2", std::nullopt};
  bool sawFirst = false;
  bool sawSecond = false;
  for (int i = 0; i < 100000 && !(sawFirst && sawSecond); ++i) {
    const std::string addr = b.Next(Context(), {one, two}, "")->Addr;
    (addr == one.Addr ? sawFirst : sawSecond) = true;
  }
  EXPECT_TRUE(sawFirst);
  EXPECT_TRUE(sawSecond);
}

}  // namespace
}  // namespace tessel
