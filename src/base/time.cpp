/*
 * Converts between instants, held as seconds since 1970 plus nanoseconds, and RFC 3339 text in
 * UTC. Writing splits the seconds into days and a time of day, and civilFromDays turns the days
 * into a date; parsing checks the fields and goes back through daysFromCivil. The functions that
 * build a Time end in fromUnix, which brings the nanoseconds into the range of 0 to 999,999,999.
 * Divisions round down, so instants before 1970 follow the same path.
 */
#include "base/time.h"

#include <algorithm>
#include <cstdio>

#include "base/time_text.h"

namespace tavix::base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month, counted from March: 0 for March, 155 / 5 = 31 for April, 308 / 5 = 61
  // for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 itself, era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365, so the last day of a leap year does not spill
  // into the next. For doe 135080: (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero. One second before 1970 must be day -1, second 86399, not
  // day 0 with a negative time.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // The bounds check lets callers pass positions beyond the end of a short text.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

unsigned Time::daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, as it indexes the table.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

Time Time::fromCivil(int64_t year, unsigned month, unsigned day, int hour, int minute, int second) {
  return fromUnix(daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second);
}

Time Time::fromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  // Carries whole seconds out of nanos, in either direction: 5 seconds and -1 nanosecond become 4
  // seconds and 999,999,999.
  int64_t extra = floorDiv(nanos, kNanosPerSecond);
  t.sec_ = seconds + extra;
  t.nsec_ = static_cast<int32_t>(nanos - extra * kNanosPerSecond);
  return t;
}

Time Time::fromSystem(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  const int64_t s = floorDiv(ns, kNanosPerSecond);
  return fromUnix(s, static_cast<int32_t>(ns - s * kNanosPerSecond));
}

Time Time::add(std::chrono::nanoseconds d) const {
  const int64_t whole = d.count() / kNanosPerSecond;
  const int64_t rest = d.count() % kNanosPerSecond;
  // Both parts are below one second in size, so their sum fits 32 bits; fromUnix then carries or
  // borrows the second.
  return fromUnix(sec_ + whole, static_cast<int32_t>(nsec_ + rest));
}

std::chrono::nanoseconds Time::since(const Time& earlier) const {
  return std::chrono::nanoseconds((sec_ - earlier.sec_) * kNanosPerSecond + (nsec_ - earlier.nsec_));
}

std::string Time::rfc3339() const {
  char buf[kRfc3339MaxBytes];
  return std::string(buf, writeRfc3339(*this, buf));
}

// Returns the end of the text and writes no terminating null. buf needs room for kRfc3339MaxBytes.
char* writeRfc3339(const Time& t, char* buf) {
  // Records hold the zero time for "never": half the times of a reply.
  if (t.isZero()) {
    static constexpr std::string_view kZero = "0001-01-01T00:00:00Z";
    return std::copy(kZero.begin(), kZero.end(), buf);
  }
  const int64_t sec = t.unixSeconds();
  const int64_t days = floorDiv(sec, 86400);
  const int64_t secOfDay = sec - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char* p = buf;
  auto two = [&p](int64_t v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  if (y >= 0 && y <= 9999) {
    two(y / 100);
    two(y % 100);
  } else {
    // At least four places, a sign counted as one of them.
    p += std::snprintf(p, 24, "%04lld", static_cast<long long>(y));
  }
  *p++ = '-';
  two(m);
  *p++ = '-';
  two(d);
  *p++ = 'T';
  two(secOfDay / 3600);
  *p++ = ':';
  two(secOfDay / 60 % 60);
  *p++ = ':';
  two(secOfDay % 60);
  if (int32_t nanos = t.nanos(); nanos != 0) {
    char frac[9];
    // Filled from the right so that leading zeros survive: 5,000,000 gives 005000000, written as
    // .005 once the trailing zeros are dropped.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    int digits = 9;
    while (frac[digits - 1] == '0') --digits;
    *p++ = '.';
    for (int i = 0; i < digits; ++i) *p++ = frac[i];
  }
  *p++ = 'Z';
  return p;
}

Result<Time> Time::parseRfc3339(std::string_view s) {
  auto bad = [&] { return failMsg("parsing time \"" + std::string(s) + "\": not RFC 3339"); };
  int year, mon, day, hh, mm, ss;
  // The order matters: digits checks its own bounds, and the size test must come before s[4] and
  // the later direct reads. 20 bytes are the 19 of date and time plus at least a zone letter.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hh) || s[13] != ':' ||
      !digits(s, 14, 2, mm) || s[16] != ':' || !digits(s, 17, 2, ss)) {
    return bad();
  }
  // The month is checked before daysInMonth uses it. A leap second, :60, is refused.
  if (mon < 1 || mon > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, mon) || hh > 23 ||
      mm > 59 || ss > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = kNanosPerSecond;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are accepted but dropped, not rounded. For .5, scale falls to
      // 100,000,000 and nanos becomes 500,000,000.
      if (pos - start < 9) {
        scale /= 10;
        nanos += (s[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Local time is ahead of UTC by the offset, so it is subtracted: 08:00:00+08:00 is 00:00:00Z.
  // The offset itself is not kept.
  const int64_t secs = daysFromCivil(year, mon, day) * 86400 + hh * 3600 + mm * 60 + ss - offset;
  return fromUnix(secs, static_cast<int32_t>(nanos));
}

}  // namespace tavix::base
