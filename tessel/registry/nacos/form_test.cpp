#include "tessel/registry/nacos/form.hpp"

#include <gtest/gtest.h>

namespace tessel::nacos {
namespace {

// Unreserved bytes stay, everything else is %XX; decoding takes '+' as a blank and leaves a
// broken escape as it is.
TEST(FormTest, EncodeAndDecode) {
  EXPECT_EQ(UrlEncode("DEFAULT_GROUP@@svc-a.b~"), "DEFAULT_GROUP%40%40svc-a.b~");
  EXPECT_EQ(UrlEncode("{\"k\":\"v w\"}"), "%7B%22k%22%3A%22v%20w%22%7D");
  EXPECT_EQ(UrlEncode("\xff&="), "%FF%26%3D");
  EXPECT_EQ(UrlDecode("a+b%20c%2Fd%2f"), "a b c/d/");
  EXPECT_EQ(UrlDecode("100%"), "100%");
  EXPECT_EQ(UrlDecode("%zz%4"), "%zz%4");
  const Params p{{"serviceName", "G@@s"}, {"beat", "{\"ip\":\"1.2.3.4\"}"}, {"empty", ""}};
  EXPECT_EQ(DecodeForm(EncodeForm(p)), p);
  EXPECT_EQ(DecodeForm("a=1&&b&c=x=y"), (Params{{"a", "1"}, {"b", ""}, {"c", "x=y"}}));
}

}  // namespace
}  // namespace tessel::nacos
