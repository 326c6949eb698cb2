#include "base/error.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

// Wrapping reads "message: cause", keeps the kind, and the cause stays recognisable.
TEST(ErrorTest, WrapKeepsCauseAndKind) {
  const Error sentinel("no name available");
  Error wrapped = Error::Wrap("outer", Error::Wrap("inner", sentinel));
  EXPECT_EQ(wrapped.Text(), "outer: inner: no name available");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error("no name available")));  // same text, other value

  Error eof = Error::Wrap("failed to read tcp message prefix", ErrUnexpectedEOF);
  EXPECT_TRUE(eof.IsKind(ErrorKind::kUnexpectedEof));
  EXPECT_EQ(eof.Cause().Text(), "unexpected EOF");
}

// An empty error is success; every made error is a failure, even with an empty text.
TEST(ErrorTest, EmptyMeansSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Text(), "");
  EXPECT_TRUE(Error(""));
  EXPECT_EQ(Error::Wrap("only message", Error()).Text(), "only message");
}

}  // namespace
}  // namespace base
