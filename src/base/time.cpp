/*
 * Converts system_clock time points to and from RFC 3339 text. Each formatter splits the point
 * into whole seconds and a nanosecond remainder. It turns the seconds into calendar fields with
 * gmtime_r or localtime_r and prints them through one shared date-time pattern. The parser works
 * the other way: it checks the fixed-width fields with sscanf, reads the fraction and the offset
 * by hand, and rebuilds the point with timegm.
 */
#include "base/time.h"

#include <cstdio>
#include <limits>
#include <ctime>

namespace kestil::base {

namespace {

struct Split {
  std::time_t seconds;
  int64_t nanos;
};

// Floors rather than truncates, so the fraction always lies in [0, 1e9). For −1.5 s, ns / 1e9
// gives −1 and ns % 1e9 gives −500000000. The fix-up turns that into 500000000 with seconds −2,
// the calendar second that contains the instant.
Split split(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --s;
  }
  return {static_cast<std::time_t>(s), frac};
}

std::string dateTime(const std::tm& tm) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::string formatRFC3339Nano(SystemTime t) {
  Split s = split(t);
  std::tm tm{};
  gmtime_r(&s.seconds, &tm);
  std::string out = dateTime(tm);
  if (s.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(s.nanos));
    // nanos lies in (0, 1e9), so the text is a point and exactly nine digits, which fits the 16
    // bytes. Some digit is non-zero, so stripping zeros never reaches the point: 120000000 prints
    // ".120000000" and leaves ".12".
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string formatRFC3339(SystemTime t) {
  Split s = split(t);
  std::tm tm{};
  gmtime_r(&s.seconds, &tm);
  return dateTime(tm) + "Z";
}

std::string formatLocalRFC3339(SystemTime t) {
  Split s = split(t);
  std::tm tm{};
  localtime_r(&s.seconds, &tm);
  // tm_gmtoff is seconds east of UTC. For −16200, a is 16200, which gives 4 hours and 30 minutes,
  // printed as "-04:30". An offset of zero prints "Z", never "+00:00".
  long off = tm.tm_gmtoff;
  if (off == 0) return dateTime(tm) + "Z";
  char zone[32];
  long a = off < 0 ? -off : off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return dateTime(tm) + zone;
}

std::string formatLocalClock(SystemTime t) {
  Split s = split(t);
  std::tm tm{};
  localtime_r(&s.seconds, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Result<SystemTime> parseRFC3339(std::string_view text) {
  auto bad = [&] { return fail("parsing time \"" + std::string(text) + "\" as RFC 3339"); };
  int Y, M, D, h, m, sec;
  int consumed = 0;
  std::string s(text);
  // %n stores how many characters were read. Demanding 19 forces every field to its full width, so
  // a one-digit month is refused even when all six conversions succeed.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &consumed) != 6 || consumed != 19) {
    return bad();
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 60) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, which truncates to nanoseconds. Short
      // fractions are scaled up below, so ".5" gives 5 and then 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    // This branch needs the offset to be exactly the last six characters: a sign, two digits, a
    // colon and two digits.
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return bad();
    // The offset is subtracted below. "+02:00" gives 7200, so a wall time of 10:00 becomes 08:00
    // UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC and normalizes out-of-range ones, so a second of 60 rolls into
  // the next minute.
  std::time_t secs = timegm(&tm) - offset;
  // The clock counts nanoseconds in 64 bits: about 1677 to 2262. A stamp
  // outside that cannot be held, and a file may carry any year.
  constexpr std::time_t kReach = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // Taking one off the quotient leaves room for the added nanoseconds, always under one second,
  // without overflowing int64.
  if (secs > kReach || secs < -kReach) return bad();
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(secs) +
                                                                     std::chrono::nanoseconds(nanos)));
}

}  // namespace kestil::base
