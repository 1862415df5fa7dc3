// An instant in UTC with nanosecond precision that can also hold the zero
// time (the first instant of year 1), which std::chrono's nanosecond clock
// cannot reach.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::base {

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  static Time fromUnix(int64_t seconds, int32_t nanos = 0);
  static Time fromSystem(std::chrono::system_clock::time_point tp);
  static Time now() { return fromSystem(std::chrono::system_clock::now()); }
  // A UTC calendar date and time of day; the caller checks the ranges.
  static Time fromCivil(int64_t year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0);
  static unsigned daysInMonth(int64_t year, unsigned month);

  bool isZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  int64_t unixSeconds() const { return sec_; }
  int32_t nanos() const { return nsec_; }
  int64_t unixMillis() const { return sec_ * 1000 + nsec_ / 1000000; }

  Time add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds since(const Time& earlier) const;

  // RFC 3339 in UTC with fractional seconds trimmed of trailing zeros
  // ("2024-05-01T10:00:00.5Z", "0001-01-01T00:00:00Z").
  std::string rfc3339() const;
  // Accepts "Z" or a numeric offset and converts to UTC.
  static Result<Time> parseRfc3339(std::string_view text);

  friend constexpr auto operator<=>(const Time&, const Time&) = default;
  friend constexpr bool operator==(const Time&, const Time&) = default;

  static constexpr int64_t kZeroUnixSeconds = -62135596800;

 private:
  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
};

// Source of wall-clock and monotonic time, injected where a test needs to
// control deadlines or schedules.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time now() const override { return Time::now(); }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace tavix::base
