#include "tessel/codec/proto/codec.hpp"

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include "tessel/codec/proto/descriptor.hpp"
#include "tessel/codec/proto/header.hpp"
#include "tessel/plugins.hpp"

namespace tessel::proto {
namespace {

namespace pb = google::protobuf;

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Register()); }

  // A Protocol Buffers message without an encoder of its own: the header's dynamic form.
  std::unique_ptr<pb::Message> dynamicHeader() {
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(HeaderDescriptor())->New());
  }

  codec c_;
  pb::DynamicMessageFactory factory_;
};

// The codec uses a message's own encoder and decoder, resetting the target first.
TEST_F(CodecTest, MarshalerRoundTrip) {
  Header h;
  h.SetService("names");
  h.SetMeta("app", "demo");
  h.SetSeq(7);
  auto bytes = c_.Encode(&h);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, *h.Marshal());

  Header target;
  target.SetMethod("stale");
  target.SetMeta("stale", "1");
  ASSERT_FALSE(c_.Decode(*bytes, &target));
  EXPECT_EQ(target.GetService(), "names");
  EXPECT_EQ(target.GetMethod(), "");
  EXPECT_FALSE(target.MetaIsExist("stale"));
  EXPECT_EQ(target.GetMeta("app"), "demo");

  // Through the interface pointer, as the frame protocol calls it.
  tessel::Header& base = target;
  auto again = c_.Encode(&base);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *bytes);
}

// Messages without their own encoder go through the Protocol Buffers runtime.
TEST_F(CodecTest, RuntimeRoundTrip) {
  auto message = dynamicHeader();
  const pb::Descriptor* d = HeaderDescriptor();
  message->GetReflection()->SetString(message.get(), d->FindFieldByName("Service"), "names");
  message->GetReflection()->SetUInt64(message.get(), d->FindFieldByName("Seq"), 7);
  auto bytes = c_.Encode(message.get());
  ASSERT_TRUE(bytes.has_value());
  const Bytes want = {0x0A, 0x05, 'n', 'a', 'm', 'e', 's', 0x28, 0x07};
  EXPECT_EQ(*bytes, want);

  auto target = dynamicHeader();
  target->GetReflection()->SetString(target.get(), d->FindFieldByName("Method"), "stale");
  ASSERT_FALSE(c_.Decode(*bytes, target.get()));
  EXPECT_EQ(target->GetReflection()->GetString(*target, d->FindFieldByName("Method")), "");
  EXPECT_EQ(target->GetReflection()->GetUInt64(*target, d->FindFieldByName("Seq")), 7u);

  const Bytes broken = {0x0A, 0x05, 'n'};
  EXPECT_TRUE(c_.Decode(broken, target.get()));
}

// Values that are not messages fail and are left unchanged; a const value cannot be decoded.
TEST_F(CodecTest, RejectsNonMessages) {
  int number = 5;
  EXPECT_EQ(c_.Encode(&number).error().Text(),
            "proto: value of type int is not a protocol buffers message");
  EXPECT_TRUE(c_.Decode(Bytes{0x08, 0x01}, &number));
  EXPECT_EQ(number, 5);

  Header h;
  Header* pointer = &h;
  EXPECT_EQ(c_.Encode(&pointer).error().Text(),
            "proto: value of type tessel::proto::Header* is not a protocol buffers message");

  const Header constant;
  EXPECT_TRUE(c_.Encode(&constant).has_value());
  EXPECT_EQ(c_.Decode(Bytes{0x0A, 0x01, 's'}, &constant).Text(),
            "proto: cannot decode into a read-only value of type tessel::proto::Header");
}

// EncodeAppend writes the same bytes as Encode after what the buffer holds, for both kinds of
// message, and leaves the buffer alone on failure.
TEST_F(CodecTest, EncodeAppendAppends) {
  Header h;
  h.SetService("names");
  h.SetSeq(7);
  auto dynamic = dynamicHeader();
  ASSERT_TRUE(dynamic->ParseFromArray(h.Marshal()->data(), static_cast<int>(h.Size())));

  for (CodecValue value : {CodecValue(&h), CodecValue(dynamic.get())}) {
    Bytes out = {0xAC, 0xDF};
    ASSERT_FALSE(c_.EncodeAppend(value, out));
    Bytes want = {0xAC, 0xDF};
    const Bytes encoded = *c_.Encode(value);
    want.insert(want.end(), encoded.begin(), encoded.end());
    EXPECT_EQ(out, want);
  }
  int number = 1;
  Bytes out = {1, 2};
  EXPECT_TRUE(c_.EncodeAppend(&number, out));
  EXPECT_EQ(out, (Bytes{1, 2}));
}

// NewMessage gives an empty message with a proto header and no body.
TEST_F(CodecTest, NewMessageIsEmpty) {
  auto m = c_.NewMessage();
  ASSERT_NE(dynamic_cast<Header*>(&m->GetHeader()), nullptr);
  EXPECT_TRUE(m->Data().empty());
  EXPECT_EQ(m->GetService(), "");
  EXPECT_EQ(m->GetMetaData(), nullptr);
}

// Registration is idempotent and makes "proto" with its pooling message pool.
TEST_F(CodecTest, RegisteredUnderProto) {
  EXPECT_FALSE(Register());
  ASSERT_NE(GetCodec("proto"), nullptr);
  EXPECT_NE(getMessagePool("proto"), nullptr);
  EXPECT_EQ(RegisterCodec("proto", std::make_unique<codec>()).Text(), "codec proto already exist");
}

// The descriptor carries the names of the header file, message and map entry.
TEST_F(CodecTest, DescriptorNames) {
  const pb::Descriptor* d = HeaderDescriptor();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->full_name(), "proto.Header");
  EXPECT_EQ(d->file()->name(), "header.proto");
  const pb::FieldDescriptor* meta = d->FindFieldByNumber(4);
  ASSERT_NE(meta, nullptr);
  EXPECT_TRUE(meta->is_map());
  EXPECT_EQ(meta->message_type()->full_name(), "proto.Header.MetaDataEntry");
  EXPECT_NE(HeaderDescriptorPool().FindMessageTypeByName("proto.Header"), nullptr);

  Header h;
  h.SetService("names");
  h.SetSeq(7);
  EXPECT_EQ(HeaderText(h), "Service: \"names\"\nSeq: 7\n");
}

// A pooled message comes back reset and may be handed out again; Clone shares the source's
// meta data and carries no body.
TEST_F(CodecTest, DefaultMessagePoolReuses) {
  MessagePool* pool = getMessagePool("proto");
  ASSERT_NE(pool, nullptr);
  auto m = pool->Get();
  m->SetService("names");
  m->SetMeta("app", "demo");
  m->Data().Assign(Bytes(64, 1));
  Message* record = m.get();
  pool->Put(std::move(m));
  auto again = pool->Get();
  EXPECT_EQ(again.get(), record);
  EXPECT_EQ(again->GetService(), "");
  EXPECT_EQ(again->GetMetaData(), nullptr);
  EXPECT_TRUE(again->Data().empty());

  again->SetSeq(9);
  again->SetMeta("k", "v");
  again->Data().Assign(Bytes{1, 2});
  auto reply = pool->Clone(*again);
  EXPECT_EQ(reply->GetSeq(), 9u);
  EXPECT_TRUE(reply->Data().empty());
  reply->SetMeta("back", "1");
  EXPECT_EQ(again->GetMeta("back"), "1");
  pool->Put(std::move(reply));
  pool->Put(std::move(again));
}

// The non-pooling pool makes a new message every time and drops what is put back.
TEST_F(CodecTest, FakedMessagePoolMakesNew) {
  auto pool = newFakedMessagePool("proto");
  ASSERT_NE(pool, nullptr);
  auto a = pool->Get();
  a->SetMeta("k", "v");
  auto b = pool->Clone(*a);
  EXPECT_NE(a.get(), b.get());
  b->SetMeta("k", "w");
  EXPECT_EQ(a->GetMeta("k"), "w");
  pool->Put(std::move(b));
  auto c = pool->Get();
  EXPECT_EQ(c->GetMetaData(), nullptr);
  EXPECT_EQ(newFakedMessagePool("nope"), nullptr);
}

}  // namespace
}  // namespace tessel::proto
