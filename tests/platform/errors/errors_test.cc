/*
 * Exercises errors and Result. An empty Error means success, and wrapping with %w in
 * strfmt::Errorf keeps the wrapped error reachable to errors::Is and errors::As. Join merges
 * several errors and drops the empty ones. Result<T> holds either a value or an Error, and KR_TRY
 * returns early when a Result holds an error.
 */
#include <gtest/gtest.h>

#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/strfmt/strfmt.h"

namespace {

// Is matches by identity, so only this object counts as the sentinel; a second New with the same
// text is a different error.
const errors::Error kSentinel = errors::New("given file path is a directory");

struct StatusDetail : errors::Detail {
  int code = 0;
};

TEST(ErrorsTest, SuccessIsEmpty) {
  errors::Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(errors::Is(ok, kSentinel));
}

TEST(ErrorsTest, SentinelSurvivesWrappingAndTextEqualityIsNotIdentity) {
  errors::Error wrapped = strfmt::Errorf("copy %s: %w", "a", strfmt::Errorf("stat: %w", kSentinel));
  EXPECT_EQ(wrapped.Message(), "copy a: stat: given file path is a directory");
  EXPECT_TRUE(errors::Is(wrapped, kSentinel));
  EXPECT_FALSE(errors::Is(wrapped, errors::New("given file path is a directory")));
  // %v formats the text but does not keep the cause reachable.
  EXPECT_FALSE(errors::Is(strfmt::Errorf("x: %v", kSentinel), kSentinel));
}

TEST(ErrorsTest, DetailIsFoundThroughTheChain) {
  auto d = std::make_shared<StatusDetail>();
  d->code = 404;
  errors::Error e = strfmt::Errorf("get: %w", errors::WithDetail("not found", d));
  const StatusDetail* got = errors::As<StatusDetail>(e);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->code, 404);
  EXPECT_EQ(errors::As<StatusDetail>(errors::New("x")), nullptr);
}

TEST(ErrorsTest, JoinSkipsSuccessAndKeepsEachReachable) {
  errors::Error a = errors::New("first");
  errors::Error joined = errors::Join({a, errors::Error(), errors::New("second")}, "; ");
  EXPECT_EQ(joined.Message(), "first; second");
  EXPECT_TRUE(errors::Is(joined, a));
  EXPECT_FALSE(errors::Join({errors::Error(), errors::Error()}));
}

Result<int> half(int v) {
  if (v % 2) return strfmt::Errorf("%d is odd", v);
  return v / 2;
}

errors::Error quarter(int v, int* out) {
  auto h = half(v);
  // For quarter(6, ...), half(6) gives 3 and then half(3) fails. KR_TRY returns that error, so out
  // is never written.
  KR_TRY(h);
  auto q = half(*h);
  KR_TRY(q);
  *out = *q;
  return {};
}

TEST(ResultTest, ValueOrError) {
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  EXPECT_EQ(half(3).error().Message(), "3 is odd");
  int out = 0;
  EXPECT_FALSE(quarter(8, &out));
  EXPECT_EQ(out, 2);
  EXPECT_EQ(quarter(6, &out).Message(), "3 is odd");
}

}  // namespace
