#include "app/center_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/names/name_pool_fixture_test.hpp"
#include "xlog/xlog.hpp"

namespace app {
namespace {

using test_support::Logs;
using test_support::Row;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The handler decides which servers hold names: a join or handshake of a login (4) or web (9)
// server marks its free name used, one of any other type leaves the pool alone and logs
// nothing, although its ID is in the pool; a leave frees the name whatever the type.
TEST(CenterHandleTest, OnlyLoginAndWebServersTakeTheirNames) {
  base::Runtime rt({.loops = 1, .workers = 1});
  NamePool::Options o;
  o.recycle_timeout = std::chrono::hours(1);
  o.apps = {{"t", "c-"}};
  o.source = [](const std::string&, const std::string&) -> std::expected<NameRows, base::Error> {
    return NameRows(1, NameRow{7, "c-7"});
  };
  const auto pool = NamePool::Create(rt, std::move(o));
  ASSERT_FALSE(pool->InitNames());
  CenterHandle center(pool);
  xlog::SetLevel(xlog::DebugLevel);

  struct Case {
    std::uint32_t type;
    bool handshake;  // OnHandshake instead of OnJoin
    bool takes;
  };
  for (const Case& c :
       {Case{4, false, true}, Case{9, false, true}, Case{4, true, true}, Case{9, true, true},
        Case{0, false, false}, Case{1, false, false}, Case{6, false, false}, Case{6, true, false},
        Case{5, true, false}, Case{0xffffffff, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << (c.handshake ? " handshake" : ""));
    const mox::CommonServer server{7, c.type, 0x7f000001, 9000};
    Logs logs;
    ASSERT_FALSE(c.handshake ? center.OnHandshake(nullptr, server)
                             : center.OnJoin(nullptr, server));
    EXPECT_THAT(pool->Names("t"), ElementsAre(Row{7, "c-7", c.takes}));
    if (c.takes) {
      EXPECT_TRUE(logs.Has("debug", fmt::format("typeid: {}, serverid: 7, serverip: 2130706433, "
                                                "serverport: 9000 join",
                                                c.type)));
      EXPECT_TRUE(logs.Has("info", "t server [7]c-7 join"));
    } else {
      EXPECT_THAT(logs.Lines(), IsEmpty());
    }
    // A leave of a type that cannot join frees it all the same.
    ASSERT_FALSE(center.OnLeave(nullptr, {7, 6}));
    EXPECT_THAT(pool->Names("t"), ElementsAre(Row{7, "c-7", false}));
  }
  xlog::SetLevel(xlog::InfoLevel);
  pool->Close();
}

}  // namespace
}  // namespace app
