#include "tessel/context.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tessel {
namespace {

struct OtherKey {
  std::string name;
  friend bool operator==(const OtherKey&, const OtherKey&) = default;
};

// A lookup finds the newest equal key; keys of different types never match, even with the
// same text.
TEST(ContextTest, ValueLookupByTypeAndValue) {
  Context root;
  Context a = root.WithValue(ContextKey{"k"}, 1);
  Context b = a.WithValue(std::string("k"), 2);
  Context c = b.WithValue(ContextKey{"k"}, 3);

  EXPECT_EQ(root.Value(ContextKey{"k"}), nullptr);
  EXPECT_EQ(*a.ValueAs<int>(ContextKey{"k"}), 1);
  EXPECT_EQ(*b.ValueAs<int>(ContextKey{"k"}), 1);
  EXPECT_EQ(*b.ValueAs<int>(std::string("k")), 2);
  EXPECT_EQ(*c.ValueAs<int>(ContextKey{"k"}), 3);
  EXPECT_EQ(*c.ValueAs<int>(std::string("k")), 2);
  EXPECT_EQ(c.Value(OtherKey{"k"}), nullptr);
  EXPECT_EQ(c.Value(ContextKey{"other"}), nullptr);
  EXPECT_EQ(c.ValueAs<std::string>(ContextKey{"k"}), nullptr);  // holds an int
}

// Cancelling marks the context and everything derived from it, not its parent or siblings;
// cancelling twice does nothing more.
TEST(ContextTest, CancelReachesDescendantsOnly) {
  Context root = Context::Background().WithValue(ContextKey{"k"}, 1);
  auto [ctx, cancel] = WithCancel(root);
  Context child = ctx.WithValue(ContextKey{"c"}, 2);
  auto [sibling, cancelSibling] = WithCancel(root);
  auto [grandchild, cancelGrandchild] = WithCancel(child);

  EXPECT_FALSE(ctx.IsCancelled());
  EXPECT_FALSE(grandchild.IsCancelled());
  cancel();
  cancel();
  Context later = ctx.WithValue(ContextKey{"l"}, 3);
  EXPECT_TRUE(ctx.IsCancelled());
  EXPECT_TRUE(child.IsCancelled());
  EXPECT_TRUE(grandchild.IsCancelled());
  EXPECT_TRUE(later.IsCancelled());
  EXPECT_FALSE(root.IsCancelled());
  EXPECT_FALSE(sibling.IsCancelled());
  EXPECT_EQ(*grandchild.ValueAs<int>(ContextKey{"k"}), 1);
}

// A cancel made on one thread is seen by another.
TEST(ContextTest, CancelAcrossThreads) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] { c(); });
  t.join();
  EXPECT_TRUE(ctx.IsCancelled());
}

// SetMeta makes a map once; later calls on that context store into it in place and return the
// same context, so repeated keys replace.
TEST(ContextTest, SetMetaInPlace) {
  Context root;
  Context first = SetMeta(root, "a", "1");
  EXPECT_EQ(GetMetaData(root), nullptr);
  MetaPtr meta = GetMetaData(first);
  ASSERT_NE(meta, nullptr);

  Context second = SetMeta(first, "b", "2");
  Context third = SetMeta(second, "c", "3");
  EXPECT_FALSE(first == root);
  EXPECT_TRUE(second == first);
  EXPECT_TRUE(third == first);
  EXPECT_EQ(GetMetaData(second), meta);
  EXPECT_EQ(GetMetaData(third), meta);
  EXPECT_EQ(*meta, (MetaMap{{"a", "1"}, {"b", "2"}, {"c", "3"}}));

  SetMeta(third, "a", "9");
  EXPECT_EQ(meta->size(), 3u);
  EXPECT_EQ(GetMetaData(first)->at("a"), "9");
}

// SetMetaData holds the caller's map itself: pairs added through the context show in it.
TEST(ContextTest, SetMetaDataSharesTheMap) {
  auto meta = std::make_shared<MetaMap>(MetaMap{{"app", "demo"}});
  Context ctx = SetMetaData(Context(), meta);
  EXPECT_EQ(GetMetaData(ctx), meta);
  SetMeta(ctx, "reply", "yes");
  EXPECT_EQ(meta->at("reply"), "yes");
  // A plain string key of the same text is another key.
  EXPECT_EQ(ctx.Value(std::string("tessel_meta_data")), nullptr);
}

}  // namespace
}  // namespace tessel
