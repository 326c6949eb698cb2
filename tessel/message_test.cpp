#include "tessel/message.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "tessel/codec/proto/header.hpp"

namespace tessel {
namespace {

// A body that views a shared frame keeps the frame alive and sees its bytes without a copy.
TEST(PayloadTest, ViewIntoFrame) {
  auto frame = std::make_shared<const Bytes>(Bytes{0, 1, 2, 3, 4, 5});
  const std::uint8_t* start = frame->data();
  Payload p(frame, 2, 3);
  frame.reset();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p.View().data(), start + 2);
  EXPECT_EQ(Bytes(p.View().begin(), p.View().end()), (Bytes{2, 3, 4}));

  Payload empty(std::make_shared<const Bytes>(Bytes{9}), 1, 0);
  EXPECT_TRUE(empty.empty());
}

// Assigning owned bytes replaces a frame view; Clear empties the body but keeps owned storage.
TEST(PayloadTest, AssignAndClear) {
  Payload p(std::make_shared<const Bytes>(Bytes{7, 7}), 0, 2);
  p.Assign(Bytes(100, 1));
  EXPECT_EQ(p.size(), 100u);
  const std::uint8_t* storage = p.View().data();
  p.Clear();
  EXPECT_TRUE(p.empty());
  const Bytes two = {4, 5};
  p.Assign(std::span<const std::uint8_t>(two));
  EXPECT_EQ(p.View().data(), storage);
  EXPECT_EQ(Bytes(p.View().begin(), p.View().end()), two);
}

// A message forwards header operations and Reset clears header and body.
TEST(MessageTest, ForwardsAndResets) {
  Message m(std::make_unique<proto::Header>());
  m.SetService("names");
  m.SetMethod("GetName");
  m.SetSeq(7);
  m.SetType(TypeReply);
  m.SetStatus(StatusCallError);
  m.SetError("boom");
  m.SetMeta("app", "demo");
  m.Data().Assign(Bytes{1, 2, 3});
  EXPECT_EQ(m.GetHeader().GetService(), "names");
  EXPECT_EQ(m.GetMethod(), "GetName");
  EXPECT_EQ(m.GetSeq(), 7u);
  EXPECT_EQ(m.GetType(), 12u);
  EXPECT_EQ(m.GetStatus(), 2u);
  EXPECT_EQ(m.GetError(), "boom");
  EXPECT_TRUE(m.MetaIsExist("app"));
  auto clone = m.Clone();
  EXPECT_EQ(clone->GetMetaData(), m.GetMetaData());

  m.Reset();
  EXPECT_EQ(m.GetService(), "");
  EXPECT_EQ(m.GetSeq(), 0u);
  EXPECT_EQ(m.GetMetaData(), nullptr);
  EXPECT_TRUE(m.Data().empty());
  EXPECT_EQ(clone->GetService(), "names");
}

// The pooling pool hands a record back reset and keeps no more than its bound.
TEST(DefaultMessagePoolTest, ReusesUpToItsBound) {
  int made = 0;
  DefaultMessagePool pool(
      [&made] {
        ++made;
        return std::make_unique<Message>(std::make_unique<proto::Header>());
      },
      1);
  auto a = pool.Get();
  auto b = pool.Get();
  EXPECT_EQ(made, 2);
  a->SetSeq(5);
  Message* kept = a.get();
  pool.Put(std::move(a));
  pool.Put(std::move(b));  // over the bound: dropped
  auto c = pool.Get();
  EXPECT_EQ(c.get(), kept);
  EXPECT_EQ(c->GetSeq(), 0u);
  auto d = pool.Get();
  EXPECT_EQ(made, 3);
  pool.Put(nullptr);
}

}  // namespace
}  // namespace tessel
