/*
 * Checks that an error built on another by Context or Wrap still answers Is for the errors beneath
 * it, while the text differs: Context puts its words before the cause's text, Wrap shows only its
 * own. The last test holds such errors in Result and Status.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, ContextChainsKeepTheCause) {
  Error root("connection reset");
  Error mid = root.Context("reading stdin");
  Error top = mid.Context("session");
  EXPECT_EQ(top.text(), "session: reading stdin: connection reset");
  EXPECT_TRUE(top.Is(mid));
  EXPECT_TRUE(top.Is(root));
  EXPECT_TRUE(top.Is(top));
  // Is searches from an error down to its causes, so the root does not match what was built on top
  // of it.
  EXPECT_FALSE(root.Is(top));
  ASSERT_TRUE(top.cause().has_value());
  EXPECT_EQ(top.cause()->text(), "reading stdin: connection reset");
  EXPECT_TRUE(top.cause()->Is(root));
  EXPECT_FALSE(root.cause().has_value());
}

TEST(Error, WrapKeepsItsOwnText) {
  Error w = Error::Wrap("browser stopped reading stdout", UnexpectedEndOfInput());
  EXPECT_EQ(w.text(), "browser stopped reading stdout");
  EXPECT_TRUE(w.Is(UnexpectedEndOfInput()));
  EXPECT_FALSE(w.Is(EndOfInput()));
  EXPECT_TRUE(w.Context("writing stdout").Is(UnexpectedEndOfInput()));
}

TEST(Error, SentinelsCompareByIdentity) {
  EXPECT_EQ(EndOfInput().text(), "EOF");
  EXPECT_EQ(UnexpectedEndOfInput().text(), "unexpected EOF");
  EXPECT_TRUE(EndOfInput().Is(EndOfInput()));
  // Equal text is not enough: a new error spelled "EOF" is a different error from the sentinel.
  EXPECT_FALSE(Error("EOF").Is(EndOfInput()));
  EXPECT_FALSE(EndOfInput().Is(Error("EOF")));
  Error copy = EndOfInput();  // a copy is the same error
  EXPECT_TRUE(copy.Is(EndOfInput()));
  EXPECT_FALSE(EndOfInput().Is(UnexpectedEndOfInput()));
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  Result<int> bad = EndOfInput().Context("reading frame");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(EndOfInput()));
  Status s = Ok();
  EXPECT_TRUE(s.ok());
  Status f = Error("x");
  EXPECT_EQ(f.error().text(), "x");
}

}  // namespace
}  // namespace base
