#include "base/time.h"

#include "base/time_text.h"

#include <gtest/gtest.h>

namespace tavix::base {
namespace {

TEST(Time, ZeroTimeIsYearOne) {
  EXPECT_EQ(Time().rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().isZero());
  auto parsed = Time::parseRfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isZero());
}

TEST(Time, FormatsWithTrimmedFraction) {
  struct Case {
    int64_t sec;
    int32_t nanos;
    const char* text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1714557600, 500000000, "2024-05-01T10:00:00.5Z"},
      {1714557600, 123456789, "2024-05-01T10:00:00.123456789Z"},
      {951782400, 1000, "2000-02-29T00:00:00.000001Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    Time t = Time::fromUnix(c.sec, c.nanos);
    EXPECT_EQ(t.rfc3339(), c.text);
    auto back = Time::parseRfc3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, t) << c.text;
  }
}

// Years of other than four digits keep at least four places, a minus sign
// taking one; the text written into a buffer is always the same text.
TEST(Time, FormatsEveryYearTheSameWayIntoABuffer) {
  struct Case {
    Time at;
    const char* text;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::fromCivil(0, 1, 1), "0000-01-01T00:00:00Z"},
      {Time::fromCivil(-1, 12, 31, 23, 59, 59), "-001-12-31T23:59:59Z"},
      {Time::fromCivil(-12345, 2, 3), "-12345-02-03T00:00:00Z"},
      {Time::fromCivil(9999, 12, 31, 23, 59, 59).add(std::chrono::nanoseconds(999999999)),
       "9999-12-31T23:59:59.999999999Z"},
      {Time::fromCivil(10000, 1, 1), "10000-01-01T00:00:00Z"},
      {Time::fromCivil(123456789, 6, 7, 8, 9, 10).add(std::chrono::nanoseconds(120)),
       "123456789-06-07T08:09:10.00000012Z"},
      {Time::fromUnix(1714557600 + 86399, 10), "2024-05-02T09:59:59.00000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.at.rfc3339(), c.text);
    char buf[kRfc3339MaxBytes];
    EXPECT_EQ(std::string(buf, writeRfc3339(c.at, buf)), c.text);
  }
}

TEST(Time, ParsesOffsetsToUtcAndRefusesJunk) {
  auto t = Time::parseRfc3339("2024-05-01T18:00:00+08:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rfc3339(), "2024-05-01T10:00:00Z");
  for (const char* bad : {"", "2024-05-01", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2024-05-01T10:00:00",
                          "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00Zx", "2024-05-01T24:00:00Z"}) {
    EXPECT_FALSE(Time::parseRfc3339(bad)) << bad;
  }
}

TEST(Time, AddAndSince) {
  Time a = Time::fromUnix(10, 900000000);
  Time b = a.add(std::chrono::milliseconds(200));
  EXPECT_EQ(b, Time::fromUnix(11, 100000000));
  EXPECT_EQ(b.since(a), std::chrono::milliseconds(200));
  EXPECT_LT(a, b);
}

}  // namespace
}  // namespace tavix::base
