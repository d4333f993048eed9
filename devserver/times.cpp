/*
 * Reads the clock as Unix seconds and converts between those seconds and RFC 3339 text in UTC. It
 * also derives a new share's expiry from the flags' hour limits and an optional requested time,
 * refusing past times or times beyond the limit.
 */
#include "devserver/times.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>

#include "devserver/call.h"

namespace kestil::devserver {

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string rfc3339(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<int64_t> parseRFC3339(const std::string& text) {
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|([+-])(\d{2}):(\d{2}))$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  int64_t t = timegm(&tm);
  if (m[9].matched) {
    int64_t off = std::stoi(m[10]) * 3600 + std::stoi(m[11]) * 60;
    // The offset is removed to reach UTC: "+02:00" gives off 7200 and moves t back two hours. With
    // "Z", group 9 is unmatched, and fractional seconds are matched but dropped.
    t += m[9] == "+" ? -off : off;
  }
  return t;
}

base::Result<int64_t> shareExpiry(const Flags& fl, bool registered, const std::string& expiresAt) {
  const int64_t now = nowUnix();
  const int hours = registered ? fl.registeredHours : fl.anonymousHours;
  int64_t expires = now + int64_t(hours) * 3600;
  if (expiresAt.empty()) return expires;
  auto t = parseRFC3339(expiresAt);
  if (!t || *t <= now) return invalid("expiresAt must be a future RFC 3339 time.", "invalid_expiry");
  // A minute of slack for clocks that disagree slightly.
  if (*t > expires + 60)
    return invalid("有效期超出服务器允许的范围（最多 " + std::to_string(hours) + " 小时）。", "expiry_too_long");
  // Example with 24 policy hours: expires is now+86400. A request for expires+30 is accepted and
  // clamped to expires, while expires+61 is refused. A time at or before now is refused as
  // invalid.
  return std::min(*t, expires);
}

}  // namespace kestil::devserver
