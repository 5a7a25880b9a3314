/*
 * Checks that a named error is matched by identity while its text may change, and that wrapping, a
 * new message or an attached detail record leaves that identity in place. Lookup is the source of
 * the failure; Twice, WithContext and Check pass it on through the TRY macros to the tests.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace common {
namespace {

const Error kNotFound = Error::Named("not found");
const Error kAlsoNotFound = Error::Named("not found");

Result<int> Lookup(int key) {
  if (key < 0) return Fail(kNotFound);
  return key * 2;
}

Result<int> Twice(int key) {
  int v = TRY(Lookup(key));
  return v * 2;
}

Result<int> WithContext(int key) {
  return TRY_WRAP(Lookup(key), "lookup " + std::to_string(key));
}

Status Check(int key) {
  // As a bare statement TRY drops the value and just forwards the failure, which lets a
  // Result<int> feed a Status.
  TRY(Lookup(key));
  return Ok();
}

TEST(Error, NamedErrorsCompareByIdentityNotText) {
  EXPECT_TRUE(kNotFound.Is(kNotFound));
  EXPECT_FALSE(kNotFound.Is(kAlsoNotFound));
  EXPECT_FALSE(Error("not found").Is(kNotFound));
  EXPECT_FALSE(Error("x").Is(Error("x")));  // anonymous errors have no identity
}

TEST(Error, WrapReadsContextColonCauseAndKeepsIdentity) {
  auto r = WithContext(-3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "lookup -3: not found");
  EXPECT_TRUE(r.error().Is(kNotFound));
  // Each Wrap puts its context in front of the text so far, so the last one applied reads first.
  EXPECT_EQ(Error("cause").Wrap("a").Wrap("b").Message(), "b: a: cause");
}

TEST(Error, WithMessageKeepsIdentityUnderANewText) {
  Error refusal = kNotFound.WithMessage("key 7: not there");
  EXPECT_EQ(refusal.Message(), "key 7: not there");
  EXPECT_TRUE(refusal.Is(kNotFound));
  EXPECT_FALSE(refusal.Is(kAlsoNotFound));
  EXPECT_FALSE(Error("x").WithMessage("y").Is(kNotFound));
}

struct Offset final : ErrorDetail {
  explicit Offset(int64_t o) : off(o) {}
  int64_t off;
};

TEST(Error, ADetailRecordSurvivesWrappingAndNewTexts) {
  Error err = kNotFound.WithDetail(std::make_shared<const Offset>(112));
  EXPECT_EQ(Error("x").Detail(), nullptr);
  // The original, a wrapped error and a retitled one must all still lead to the same record.
  for (const Error& e : {err, err.Wrap("page"), err.WithMessage("other")}) {
    auto* d = dynamic_cast<const Offset*>(e.Detail());
    ASSERT_NE(d, nullptr) << e.Message();
    EXPECT_EQ(d->off, 112);
    EXPECT_TRUE(e.Is(kNotFound));
  }
}

TEST(Error, TryPropagatesErrorsAndYieldsValues) {
  EXPECT_EQ(Twice(5).value(), 20);
  EXPECT_TRUE(Twice(-1).error().Is(kNotFound));
  EXPECT_TRUE(Check(1).has_value());
  EXPECT_EQ(Check(-1).error().Message(), "not found");
}

}  // namespace
}  // namespace common
