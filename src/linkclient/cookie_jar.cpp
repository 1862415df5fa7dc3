/*
 * Turns Set-Cookie lines into stored cookies and picks the ones that go with a request. A line
 * passes through parseSetCookie into setCookie, which works out expiry, domain scope and path from
 * the response URL before it touches the shared list. cookiesFor later drops what has expired,
 * filters by host, path and scheme, and returns copies, which cookieHeader joins into one string.
 * One mutex guards the list and the creation counter; parsing and date formatting use no shared
 * state.
 */
#include "linkclient/cookie_jar.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>

#include "base/text.h"
#include "route/dialer.h"

namespace tavix::linkclient {

namespace {

// Linear white space as RFC 6265 trims it from names, values and attributes.
std::string_view trimWsp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Tab is let through, so a value may hold one inside, and bytes from 0x80 up pass as well. The
// cast matters: with a signed char those high bytes would compare as below 0x20.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}


bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table directly; parseCookieDate takes it from a position
// in kMonths, which guarantees that.
unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The colon (0x3a) and the digits are left out of these ranges on purpose, so that "08:49:37"
// reaches parseTime as one token.
bool isDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

// Leading 1..maxDigits digits of a token; the rest must not be a digit.
std::optional<int> leadingNumber(std::string_view token, size_t minDigits, size_t maxDigits) {
  size_t n = 0;
  while (n < token.size() && std::isdigit(static_cast<unsigned char>(token[n]))) ++n;
  // A run of digits that is too long fails instead of being cut: "1994" asked for as a day of at
  // most 2 digits gives none, and so is still free to be taken as the year.
  if (n < minDigits || n > maxDigits) return std::nullopt;
  int v = 0;
  std::from_chars(token.data(), token.data() + n, v);
  return v;
}

// Reads three fields of one or two digits each, so "8:05:30" gives {8, 5, 30}. Ranges are not
// checked here: "99:00:00" parses and is refused at the end of parseCookieDate.
std::optional<std::array<int, 3>> parseTime(std::string_view token) {
  std::array<int, 3> hms{};
  size_t field = 0;
  size_t pos = 0;
  while (field < 3) {
    size_t n = 0;
    while (pos + n < token.size() && std::isdigit(static_cast<unsigned char>(token[pos + n]))) ++n;
    if (n < 1 || n > 2) return std::nullopt;
    std::from_chars(token.data() + pos, token.data() + pos + n, hms[field]);
    pos += n;
    ++field;
    if (field < 3) {
      if (pos >= token.size() || token[pos] != ':') return std::nullopt;
      ++pos;
    }
  }
  if (pos < token.size() && std::isdigit(static_cast<unsigned char>(token[pos]))) return std::nullopt;
  return hms;
}

constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};

// RFC 6265 5.1.3.
bool domainMatch(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && base::endsWith(host, domain) && host[host.size() - domain.size() - 1] == '.' &&
         !route::isIPLiteral(host);
}

// RFC 6265 5.1.4.
std::string defaultPath(std::string_view uriPath) {
  // "/a/b" gives "/a", while "/a" and an empty path give "/". The result is never empty, which
  // pathMatch relies on.
  if (uriPath.empty() || uriPath.front() != '/') return "/";
  const auto slash = uriPath.rfind('/');
  if (slash == 0) return "/";
  return std::string(uriPath.substr(0, slash));
}

bool pathMatch(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath) return true;
  if (!base::startsWith(requestPath, cookiePath)) return false;
  // The prefix has to end at a segment border: "/docs" covers "/docs/x" but not "/docsearch". The
  // index is in range because a prefix that is not equal is shorter, and back() needs cookiePath
  // to be non-empty, which setCookie sees to.
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

std::string httpDate(const base::Time& t) {
  static constexpr std::array<std::string_view, 7> kDays{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<std::string_view, 12> kMon{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t secs = t.unixSeconds();
  // Rounds down for times before 1970, where plain division would round towards zero: -1 second
  // gives day -1 and rem 86399, that is 23:59:59 of the day before.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const int64_t rem = secs - days * 86400;
  // Day 0, 1 January 1970, was a Thursday, hence the order of kDays. The second modulo keeps the
  // index from 0 to 6 when days is negative.
  const std::string_view weekday = kDays[static_cast<size_t>(((days % 7) + 7) % 7)];
  // civil from days
  days += 719468;
  // Days now count from 1 March of year 0, in eras of 400 years or 146097 days. Starting the year
  // in March puts the leap day last, so month lengths follow one formula. Day 0 of 1970 becomes
  // 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which is 1 January.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next civil year:
  // 1969 becomes 1970 in the example above.
  y += m <= 2;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*s, %02u %.*s %04lld %02lld:%02lld:%02lld GMT", 3, weekday.data(), d, 3,
                kMon[m - 1].data(), static_cast<long long>(y), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem % 3600 / 60), static_cast<long long>(rem % 60));
  return buf;
}

}  // namespace

// Each token goes to the first field still open that accepts it, in the order time, day, month,
// year; others, such as a weekday or "GMT", are skipped. "Sun, 06 Nov 1994 08:49:37 GMT" fills day
// 6, month 11, year 1994 and then the time.
std::optional<base::Time> parseCookieDate(std::string_view text) {
  std::optional<std::array<int, 3>> time;
  std::optional<int> day, month, year;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !isDelimiter(static_cast<unsigned char>(text[j]))) ++j;
    const std::string_view token = text.substr(i, j - i);
    i = j;
    if (token.empty()) continue;
    if (!time) {
      if (auto t = parseTime(token)) {
        time = t;
        continue;
      }
    }
    if (!day) {
      if (auto d = leadingNumber(token, 1, 2)) {
        day = d;
        continue;
      }
    }
    if (!month && token.size() >= 3) {
      // Three letters decide, so "November" counts as "nov".
      const std::string lower = base::toLowerAscii(token.substr(0, 3));
      const auto it = std::find(kMonths.begin(), kMonths.end(), lower);
      if (it != kMonths.end()) {
        month = static_cast<int>(it - kMonths.begin()) + 1;
        continue;
      }
    }
    if (!year) {
      if (auto y = leadingNumber(token, 2, 4)) {
        year = y;
        continue;
      }
    }
  }
  if (!time || !day || !month || !year) return std::nullopt;
  int y = *year;
  // Two-digit years are spread over two centuries: 94 becomes 1994 and 37 becomes 2037.
  if (y >= 70 && y <= 99) y += 1900;
  if (y >= 0 && y <= 69) y += 2000;
  const auto [h, mi, s] = *time;
  if (*day < 1 || *day > 31 || y < 1601 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // The day is checked against the real month length, so 30 February gives none and does not reach
  // fromCivil. The range check before it has already made sure the day is positive, as the cast
  // needs.
  if (static_cast<unsigned>(*day) > daysInMonth(y, static_cast<unsigned>(*month))) return std::nullopt;
  return base::Time::fromCivil(y, static_cast<unsigned>(*month), static_cast<unsigned>(*day), h, mi, s);
}

std::optional<SetCookie> parseSetCookie(std::string_view line) {
  const auto semi = line.find(';');
  const std::string_view pair = line.substr(0, semi);
  // Only the first "=" separates, so "sid=a=b" has the value "a=b". The search stays within the
  // part before the first ";", so an "=" in an attribute cannot stand in for a missing one.
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SetCookie c;
  c.name = std::string(trimWsp(pair.substr(0, eq)));
  c.value = std::string(trimWsp(pair.substr(eq + 1)));
  if (c.name.empty() || hasControl(c.name) || hasControl(c.value) ||
      c.name.find_first_of(" \t\"(),/:;<=>?@[\\]{}") != std::string::npos)
    return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const std::string_view av = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const auto aeq = av.find('=');
    const std::string attr = base::toLowerAscii(trimWsp(av.substr(0, aeq)));
    const std::string_view value = aeq == std::string_view::npos ? std::string_view() : trimWsp(av.substr(aeq + 1));
    if (attr == "expires") {
      // A date that cannot be read leaves an earlier Expires of the same line in place.
      if (auto t = parseCookieDate(value)) c.expires = t;
    } else if (attr == "max-age") {
      std::string_view digits = value;
      const bool negative = !digits.empty() && digits.front() == '-';
      if (negative) digits.remove_prefix(1);
      if (!allDigits(digits)) continue;
      int64_t v = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // from_chars leaves v at 0 when the number is too large, and 0 would mean delete; the huge
      // value keeps the cookie long-lived instead.
      if (r.ec == std::errc::result_out_of_range) v = std::numeric_limits<int64_t>::max() / 2;
      c.maxAge = negative ? 0 : v;
    } else if (attr == "domain") {
      std::string_view d = value;
      if (!d.empty() && d.front() == '.') d.remove_prefix(1);
      if (!d.empty()) c.domain = base::toLowerAscii(d);
    } else if (attr == "path") {
      // A Path without a leading "/" also clears one given earlier in the line, so that setCookie
      // falls back to the default path.
      c.path = !value.empty() && value.front() == '/' ? std::string(value) : std::string();
    } else if (attr == "secure") {
      c.secure = true;
    } else if (attr == "httponly") {
      c.httpOnly = true;
    } else if (attr == "partitioned") {
      c.partitioned = true;
    } else if (attr == "samesite") {
      const std::string v = base::toLowerAscii(value);
      if (v == "lax")
        c.sameSite = SameSite::Lax;
      else if (v == "strict")
        c.sameSite = SameSite::Strict;
      else if (v == "none")
        c.sameSite = SameSite::None;
    }
  }
  return c;
}

std::string SetCookie::serialize() const {
  std::string out = name + "=" + value;
  if (!path.empty()) out += "; Path=" + path;
  if (expires) out += "; Expires=" + httpDate(*expires);
  if (maxAge) out += "; Max-Age=" + std::to_string(*maxAge > 0 ? *maxAge : 0);
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (sameSite) {
    case SameSite::Lax:
      out += "; SameSite=Lax";
      break;
    case SameSite::Strict:
      out += "; SameSite=Strict";
      break;
    case SameSite::None:
      out += "; SameSite=None";
      break;
    case SameSite::Unset:
      break;
  }
  if (partitioned) out += "; Partitioned";
  return out;
}

CookieJar::CookieJar(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}

base::Time CookieJar::now() const { return clock_ ? clock_->now() : base::Time::now(); }

// The caller must hold mu_. Cookies with neither Max-Age nor Expires are not persistent and stay,
// whatever their expiry field holds.
void CookieJar::purgeExpiredLocked(const base::Time& t) {
  std::erase_if(cookies_, [&](const Stored& s) { return s.persistent && s.expiry <= t; });
}

void CookieJar::setCookies(const HttpUrl& url, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    // A line that does not parse is skipped without affecting the others.
    if (auto c = parseSetCookie(line)) setCookie(url, *c);
  }
}

void CookieJar::setCookie(const HttpUrl& url, const SetCookie& c) {
  const base::Time t = now();
  Stored s;
  s.name = c.name;
  s.value = c.value;
  // Max-Age wins over Expires when both are given. A value of 0 or less yields an expiry long
  // past, so the check at the end of this method removes the cookie.
  if (c.maxAge) {
    s.persistent = true;
    constexpr int64_t kMaxSeconds = int64_t{400} * 365 * 86400;  // far enough, no overflow
    s.expiry = *c.maxAge <= 0 ? base::Time::fromUnix(base::Time::kZeroUnixSeconds)
                              : base::Time::fromUnix(t.unixSeconds() + std::min(*c.maxAge, kMaxSeconds));
  } else if (c.expires) {
    s.persistent = true;
    s.expiry = *c.expires;
  }
  if (!c.domain.empty()) {
    // No public-suffix list: a single-label domain counts as one, so only the
    // host itself may name it.
    const bool singleLabel = c.domain.find('.') == std::string::npos;
    if (c.domain == url.host) {
      // "localhost" naming itself stays bound to that host, while "example.com" naming itself also
      // reaches its subdomains. The comparison is case-sensitive: parseSetCookie lower-cases the
      // domain, so a SetCookie filled in by other means needs the same.
      s.hostOnly = singleLabel;
    } else if (singleLabel || !domainMatch(url.host, c.domain)) {
      return;
    } else {
      s.hostOnly = false;
    }
    s.domain = c.domain;
  } else {
    s.domain = url.host;
  }
  s.path = c.path.empty() ? defaultPath(url.path) : c.path;
  s.secureOnly = c.secure;

  std::lock_guard lock(mu_);
  auto it = std::find_if(cookies_.begin(), cookies_.end(),
                         [&](const Stored& o) { return o.name == s.name && o.domain == s.domain && o.path == s.path; });
  // A replacement keeps the creation number of the cookie it replaces, so updating a value does
  // not move it in the order sent. The number must be read before the erase, which invalidates the
  // iterator.
  s.created = it != cookies_.end() ? it->created : ++counter_;
  if (it != cookies_.end()) cookies_.erase(it);
  if (s.persistent && s.expiry <= t) return;  // an expiry in the past deletes
  cookies_.push_back(std::move(s));
}

std::vector<CookieJar::Pair> CookieJar::cookiesFor(const HttpUrl& url) {
  const base::Time t = now();
  std::vector<const Stored*> matches;
  std::vector<Pair> out;
  std::lock_guard lock(mu_);
  // Must run before pointers are collected, as erasing moves the elements they would point to. The
  // lock is held until the pairs are copied out for the same reason.
  purgeExpiredLocked(t);
  for (const auto& s : cookies_) {
    if (s.hostOnly ? s.domain != url.host : !domainMatch(url.host, s.domain)) continue;
    if (!pathMatch(url.path, s.path)) continue;
    if (s.secureOnly && !url.secure()) continue;
    matches.push_back(&s);
  }
  // created breaks ties between paths of equal length, the lower number being the older cookie.
  std::stable_sort(matches.begin(), matches.end(), [](const Stored* a, const Stored* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  out.reserve(matches.size());
  for (const auto* s : matches) out.push_back({s->name, s->value});
  return out;
}

std::string CookieJar::cookieHeader(const HttpUrl& url) {
  std::string out;
  // cookiesFor takes mu_ itself, so this method must not hold it: the mutex is not recursive.
  for (const auto& p : cookiesFor(url)) {
    if (!out.empty()) out += "; ";
    out += p.name + "=" + p.value;
  }
  return out;
}

// May count cookies that have expired, since they are purged only by cookiesFor or when setCookie
// replaces them.
size_t CookieJar::size() const {
  std::lock_guard lock(mu_);
  return cookies_.size();
}

}  // namespace tavix::linkclient
