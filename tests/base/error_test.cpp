/*
 * Checks that an error keeps its identity, not just its text, as it is passed outward. Kinds and a
 * payload set on an inner error stay reachable after wrapping, and the message reads from the
 * outermost prefix inwards.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tavix::base {
namespace {

inline constexpr ErrorKind kErrFirst{"first failure"};
inline constexpr ErrorKind kErrSecond{"second failure"};

struct Detail : ErrorPayload {
  int code = 0;
};

TEST(Error, KindSurvivesWrappingAndPrintsGoStyle) {
  Error e = Error::wrap("listen on launcher address: ", Error::of(kErrFirst, "port taken"));
  EXPECT_EQ(e.message(), "listen on launcher address: first failure: port taken");
  EXPECT_TRUE(e.is(kErrFirst));
  EXPECT_FALSE(e.is(kErrSecond));
}

TEST(Error, CarriesTwoKindsAndAPayload) {
  auto payload = std::make_shared<Detail>();
  payload->code = 7;
  Error e = Error::of(kErrFirst);
  // The result of the chain is dropped, so both calls have to change `e` itself.
  e.also(kErrSecond).withPayload(payload);
  Error wrapped = Error::wrap("outer: ", e);
  EXPECT_TRUE(wrapped.is(kErrFirst));
  EXPECT_TRUE(wrapped.is(kErrSecond));
  ASSERT_NE(wrapped.as<Detail>(), nullptr);
  EXPECT_EQ(wrapped.as<Detail>()->code, 7);
  EXPECT_FALSE(Error::msg("first failure").is(kErrFirst));  // same text is not the same value
}

}  // namespace
}  // namespace tavix::base
