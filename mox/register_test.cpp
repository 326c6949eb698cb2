#include "mox/register.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mox/codec.hpp"

namespace mox {
namespace {

using ::testing::ElementsAre;

// Settings are read in their wire order: a string ends at its 0 unit, and a field past the end
// of the body reads as 0 without an error.
TEST(RegisterTest, ServerSettings) {
  ServerInfo full;
  full.CenterServerPass = ToUTF16("abc");
  full.DBServerIP = ToUTF16("10.0.0.1");
  full.ServerCommand = ToUTF16("run");
  full.IsChild = 1;
  full.ServerID = 42;
  full.KeepPingTimeOut = 30;
  full.MaxClient = 7;
  full.ParentServerPort = 9;
  full.LogServerIP = ToUTF16("log");
  full.LogServerPort = 514;
  const auto bytes = WriteServerSettings(full);
  const ServerInfo back = ReadServerSettings(bytes);
  EXPECT_EQ(back.CenterServerPass, full.CenterServerPass);
  EXPECT_EQ(back.DBServerIP, full.DBServerIP);
  EXPECT_EQ(back.ServerCommand, full.ServerCommand);
  EXPECT_EQ(back.ServerID, 42u);
  EXPECT_EQ(back.ParentServerPort, 9);
  EXPECT_EQ(back.LogServerIP, full.LogServerIP);
  EXPECT_EQ(back.LogServerPort, 514);

  // Three units and a 0: CenterServerPass holds the three, DBServerIP starts after the 0.
  const std::vector<std::uint8_t> three = {'x', 0, 'y', 0, 'z', 0, 0, 0, 'd', 0, 0, 0};
  const ServerInfo s = ReadServerSettings(three);
  EXPECT_THAT(s.CenterServerPass, ElementsAre('x', 'y', 'z'));
  EXPECT_THAT(s.DBServerIP, ElementsAre('d'));
  EXPECT_TRUE(s.ParentServerIP.empty());
  EXPECT_EQ(s.ServerID, 0u);

  // Cut inside ServerID: it and everything after read as 0.
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 40);
  const ServerInfo c = ReadServerSettings(cut);
  EXPECT_EQ(c.CenterServerPass, full.CenterServerPass);
  EXPECT_EQ(c.LogServerPort, 0);
  EXPECT_TRUE(ReadServerSettings({}).CenterServerPass.empty());
}

// Text becomes UTF-16 code units, with surrogate pairs above U+FFFF and U+FFFD for each invalid
// byte.
TEST(RegisterTest, UTF16) {
  EXPECT_THAT(ToUTF16("aé"), ElementsAre('a', 0xE9));
  EXPECT_THAT(ToUTF16("\xF0\x9F\x98\x80"), ElementsAre(0xD83D, 0xDE00));
  EXPECT_THAT(ToUTF16("a\xFF"
                      "b"),
              ElementsAre('a', 0xFFFD, 'b'));
  EXPECT_THAT(ToUTF16("\xE0\x80\x80"), ElementsAre(0xFFFD, 0xFFFD, 0xFFFD));
  EXPECT_THAT(ToUTF16("\xED\xA0\x80"), ElementsAre(0xFFFD, 0xFFFD, 0xFFFD));
  EXPECT_EQ(FromUTF16(ToUTF16("héllo \xF0\x9F\x98\x80")), "héllo \xF0\x9F\x98\x80");
}

// The registration record is 155 bytes and, with the default header, one 163-byte frame.
TEST(RegisterTest, RecordSizes) {
  EXPECT_EQ(moxsdk::protocol::SizeStruct<MsgRegisterServer>(), 155u);
  EXPECT_EQ(moxsdk::protocol::SizeStruct<MsgRegisterServerReply>(), 17u);
  MsgRegisterServer reg;
  reg.ServerType = 4;
  reg.NeedServerInfo = 1;
  const auto body = moxsdk::protocol::ToBytes(reg);
  ASSERT_EQ(body.size(), 155u);
  EXPECT_EQ(body[136], 4);
  EXPECT_EQ(body[154], 1);
}

}  // namespace
}  // namespace mox
