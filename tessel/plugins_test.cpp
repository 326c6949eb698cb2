#include "tessel/plugins.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tessel/codec/proto/codec.hpp"
#include "tessel/options.hpp"

namespace tessel {
namespace {

class NullProtocol : public Protocol {
 public:
  base::Error DecodeMessage(Reader&, Message&) override { return {}; }
  Decoded DecodeFrame(std::span<const std::uint8_t>, Message&, std::size_t) override { return {}; }
  base::Error DecodeEnd(std::span<const std::uint8_t>, const base::Error& end) override {
    return end;
  }
  base::Error EncodeMessage(const Message&, Bytes&) override { return {}; }
  void SetCodec(const Codec*) override {}
};

class NullListener : public ServerTransporter {
 public:
  asio::awaitable<std::expected<std::shared_ptr<Transporter>, base::Error>> Accept(
      asio::io_context&) override {
    co_return std::unexpected(base::Error("no connections"));
  }
  base::Error Close() override { return {}; }
  base::Error Listen(std::string_view, std::string_view) override { return {}; }
  std::string Addr() const override { return ""; }
};

ServerTransporterCreator listenerCreator() {
  return [](asio::io_context&) { return std::make_unique<NullListener>(); };
}

// The plug-ins of this system, registered in start-up order into registries of the test's own.
class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(p_.RegisterCodec("proto", std::make_unique<proto::codec>()));
    ASSERT_FALSE(p_.RegisterProtocol("tcp", std::make_unique<NullProtocol>()));
    ASSERT_FALSE(p_.RegisterTransporter("socket", nullptr, listenerCreator()));
  }

  Plugins p_;
};

// A second plug-in under a taken name fails with its kind's text and changes nothing: the first
// object, the codec's message pool and the default name stay.
TEST_F(PluginsTest, RegisteringATakenNameFails) {
  const Codec* codec = p_.GetCodec("proto");
  Protocol* protocol = p_.GetProtocol("tcp");
  MessagePool* pool = p_.getMessagePool("proto");
  ASSERT_NE(codec, nullptr);
  ASSERT_NE(protocol, nullptr);
  ASSERT_NE(pool, nullptr);

  EXPECT_EQ(p_.RegisterCodec("proto", std::make_unique<proto::codec>()).Text(),
            "codec proto already exist");
  EXPECT_EQ(p_.RegisterProtocol("tcp", std::make_unique<NullProtocol>()).Text(),
            "protocol tcp already exist");
  EXPECT_EQ(p_.RegisterTransporter("socket", nullptr, nullptr).Text(),
            "transporter socket already exist");

  EXPECT_EQ(p_.GetCodec("proto"), codec);
  EXPECT_EQ(p_.GetProtocol("tcp"), protocol);
  EXPECT_EQ(p_.getMessagePool("proto"), pool);
  asio::io_context io;
  EXPECT_NE(p_.GetServerTransporter("socket", io), nullptr);
  EXPECT_EQ(p_.firstCodecName(), "proto");
  EXPECT_EQ(p_.firstProtocolName(), "tcp");
  EXPECT_EQ(p_.firstTransporterName(), "socket");
}

// Later plug-ins of a kind are found by name but do not become the default.
TEST_F(PluginsTest, FirstRegisteredIsTheDefault) {
  ASSERT_FALSE(p_.RegisterCodec("other", std::make_unique<proto::codec>()));
  ASSERT_FALSE(p_.RegisterProtocol("other", std::make_unique<NullProtocol>()));
  ASSERT_FALSE(p_.RegisterTransporter("other", nullptr, listenerCreator()));
  EXPECT_NE(p_.GetCodec("other"), nullptr);
  EXPECT_NE(p_.getMessagePool("other"), p_.getMessagePool("proto"));
  Options o = NewOptions(p_, {});
  EXPECT_EQ(o.GetCodecName(), "proto");
  EXPECT_EQ(o.GetProtocolName(), "tcp");
  EXPECT_EQ(o.GetTransporterName(), "socket");
}

// Unknown names give nothing; each listener request makes a new listener.
TEST_F(PluginsTest, LookupsByName) {
  EXPECT_EQ(p_.GetCodec("json"), nullptr);
  EXPECT_EQ(p_.GetProtocol("udp"), nullptr);
  asio::io_context io;
  EXPECT_EQ(p_.GetServerTransporter("quic", io), nullptr);
  EXPECT_EQ(p_.GetTransporter("quic", io), nullptr);
  EXPECT_EQ(p_.GetTransporter("socket", io), nullptr);  // registered without a client creator
  EXPECT_EQ(p_.getMessagePool("json"), nullptr);
  EXPECT_EQ(p_.newFakedMessagePool("json"), nullptr);
  auto a = p_.GetServerTransporter("socket", io);
  auto b = p_.GetServerTransporter("socket", io);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a.get(), b.get());
}

// Default options name the first plug-ins and carry the documented values.
TEST_F(PluginsTest, NewOptionsDefaults) {
  Options o = NewOptions(p_, {});
  EXPECT_EQ(o.GetProtocolName(), "tcp");
  EXPECT_EQ(o.GetCodecName(), "proto");
  EXPECT_EQ(o.GetTransporterName(), "socket");
  EXPECT_EQ(o.GetHeartbeatInterval(), 60);
  EXPECT_EQ(o.GetMaxConcurrentRequests(), 1024);
  EXPECT_FALSE(o.GetEnableMessagePool());
  EXPECT_NE(std::dynamic_pointer_cast<DefaultRegistry>(o.GetRegistry()), nullptr);
  EXPECT_NE(o.GetBalancer(), nullptr);
}

// Options read the names when they are built, so registrations made later show in later
// records only.
TEST(OptionsTest, NamesAreReadWhenBuilt) {
  Plugins p;
  Options before = NewOptions(p, {});
  ASSERT_FALSE(p.RegisterCodec("proto", std::make_unique<proto::codec>()));
  EXPECT_EQ(before.GetCodecName(), "");
  EXPECT_EQ(NewOptions(p, {}).GetCodecName(), "proto");
}

// Options apply in order, so a second WithRegistry wins.
TEST(OptionsTest, LaterOptionWins) {
  auto first = NewDefaultRegistry();
  auto second = NewDefaultRegistry();
  Options o = NewOptions({WithRegistry(first), WithRegistry(second)});
  EXPECT_EQ(o.GetRegistry(), second);
  Options changed = NewOptions({newFuncOption([](Options& x) { x.SetEnableMessagePool(true); })});
  EXPECT_TRUE(changed.GetEnableMessagePool());
}

// Each record gets a registry of its own: what one records, the other does not see.
TEST(OptionsTest, SeparateDefaultRegistries) {
  Options a = NewOptions();
  Options b = NewOptions();
  ASSERT_NE(a.GetRegistry(), b.GetRegistry());
  std::dynamic_pointer_cast<DefaultRegistry>(a.GetRegistry())->AddService("svc", "1.2.3.4:5");
  EXPECT_EQ(a.GetRegistry()->GetServices("svc").size(), 1u);
  EXPECT_TRUE(b.GetRegistry()->GetServices("svc").empty());
}

// The process-wide registries hold the proto codec once registered; registering again through
// the plug-in's own function is harmless.
TEST(GlobalPluginsTest, ProtoRegistersOnce) {
  ASSERT_FALSE(proto::Register());
  ASSERT_FALSE(proto::Register());
  EXPECT_NE(GetCodec("proto"), nullptr);
  EXPECT_EQ(plugins().firstCodecName(), "proto");
  EXPECT_EQ(RegisterCodec("proto", std::make_unique<proto::codec>()).Text(),
            "codec proto already exist");
  EXPECT_EQ(NewOptions().GetCodecName(), "proto");
}

// A registration error stops the process with its text and status 2; success does nothing.
TEST(GlobalPluginsTest, MustRegisterStopsOnError) {
  MustRegister(base::Error());
  EXPECT_EXIT(MustRegister(base::Error("codec proto already exist")), ::testing::ExitedWithCode(2),
              "codec proto already exist");
}

}  // namespace
}  // namespace tessel
