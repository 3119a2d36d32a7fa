/*
 * Tests the error type and its helpers. These cover wrapping into "step: cause" messages with the
 * kind and code kept, joining several errors, TRY's early return, errno mapping and quoting.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// quarter(8) halves 8 to 4 and then 2; quarter(6) halves to 3, and the second half fails with "odd
// value".
Result<int> half(int v) {
  if (v % 2) return fail("odd value");
  return v / 2;
}

Result<int> quarter(int v) {
  int h = TRY(half(v));
  return TRY(half(h));
}

Result<void> checkEven(int v) {
  TRY(half(v));
  return {};
}

TEST(Error, WrappedMessagesReadStepColonCause) {
  Error inner("file does not exist", ErrorKind::NotExist, ENOENT);
  // The kind and errno of the innermost error remain visible through two wraps.
  Error e = Error::wrap("download a/b", Error::wrap("open", inner));
  EXPECT_EQ(e.message(), "download a/b: open: file does not exist");
  EXPECT_TRUE(e.is(ErrorKind::NotExist));
  EXPECT_FALSE(e.is(ErrorKind::FileChanged));
  EXPECT_EQ(e.code(), ENOENT);
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "open: file does not exist");
}

TEST(Error, JoinPutsOneMessagePerLineAndKeepsIdentities) {
  // is() finds the kind of any joined member, even after the join is wrapped again.
  Error j = join({Error("a: one"), Error("b: two", ErrorKind::ManyDeletes)});
  EXPECT_EQ(j.message(), "a: one\nb: two");
  EXPECT_TRUE(j.is(ErrorKind::ManyDeletes));
  EXPECT_TRUE(Error::wrap("pass", j).is(ErrorKind::ManyDeletes));
}

TEST(Error, TryReturnsEarlyAndUnwraps) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message(), "odd value");
  EXPECT_TRUE(checkEven(4).has_value());
  EXPECT_FALSE(checkEven(3).has_value());
}

TEST(Error, ErrnoErrorsKeepTheCodeAndNotExist) {
  Error e = errnoError("open x", ENOENT);
  EXPECT_TRUE(e.is(ErrorKind::NotExist));
  EXPECT_EQ(e.code(), ENOENT);
  // Of these codes only ENOENT maps to NotExist.
  EXPECT_EQ(errnoError("open x", EACCES).code(), EACCES);
  EXPECT_FALSE(errnoError("open x", EACCES).is(ErrorKind::NotExist));
}

TEST(Error, QuoteEscapesLikePercentQ) {
  EXPECT_EQ(quote("a b"), "\"a b\"");
  EXPECT_EQ(quote("say \"hi\"\\\n"), "\"say \\\"hi\\\"\\\\\\n\"");
  // Control bytes become \x escapes.
  EXPECT_EQ(quote(std::string("\x01", 1)), "\"\\x01\"");
}

}  // namespace
}  // namespace tarnwell
