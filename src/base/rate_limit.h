// A speed limit shared by every connection of one transfer: a token bucket
// that each piece of a body passes through before it moves on. Small enough
// to live in its header.
#pragma once

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestil::base {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // What may pass at once after a pause: a tenth of a second's worth, so a
  // connection that waited does not then race ahead of the limit.
  static constexpr std::chrono::milliseconds kBurst{100};

  explicit RateLimiter(int64_t bytesPerSecond);

  // Waits until `n` more bytes fit under the limit (all callers together), or
  // the context ends, whose error it then returns.
  Status take(const Context& ctx, size_t n);
  int64_t bytesPerSecond() const { return rate_; }

 private:
  const int64_t rate_;
  std::mutex mu_;
  Clock::time_point due_{};  // when everything taken so far has been paid for
};

// "8M", "512K", "1.5G", "300000": bytes per second, with K, M or G as powers
// of 1024 as curl's --limit-rate reads them. Zero or anything else: nullopt.
std::optional<int64_t> parseRate(std::string_view text);
// The rate as the user typed it back: "8M", "512K", "1.5G", "300000".
std::string formatRate(int64_t bytesPerSecond);

// Implementation

inline RateLimiter::RateLimiter(int64_t bytesPerSecond) : rate_(std::max<int64_t>(bytesPerSecond, 1)) {}

inline Status RateLimiter::take(const Context& ctx, size_t n) {
  Clock::time_point wake;
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard lock(mu_);
    // Time not used while nobody sent is not saved up beyond the burst.
    due_ = std::max(due_, now - kBurst);
    due_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate_)));
    wake = due_ - kBurst;
  }
  // The wait happens outside the lock: other connections book their own
  // bytes after these meanwhile.
  if (wake <= now) return ctx.err();
  return ctx.wait(wake - now);
}

inline std::optional<int64_t> parseRate(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double unit = 1;
  switch (text.back()) {
    case 'k': case 'K': unit = 1024.0; break;
    case 'm': case 'M': unit = 1024.0 * 1024; break;
    case 'g': case 'G': unit = 1024.0 * 1024 * 1024; break;
    default: break;
  }
  if (unit > 1) text.remove_suffix(1);
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())))) return std::nullopt;
  // Digits and a decimal point only, as curl reads it: no exponent, no sign.
  if (text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const double bytes = std::floor(value * unit);
  // Below one byte a second, or beyond what any line carries, is a typing slip.
  if (!(bytes >= 1) || bytes > 1e15) return std::nullopt;
  return static_cast<int64_t>(bytes);
}

inline std::string formatRate(int64_t bytesPerSecond) {
  static constexpr std::pair<int64_t, char> kUnits[] = {{1LL << 30, 'G'}, {1LL << 20, 'M'}, {1LL << 10, 'K'}};
  for (auto [size, letter] : kUnits) {
    if (bytesPerSecond < size) continue;
    char buf[32];
    const double v = static_cast<double>(bytesPerSecond) / static_cast<double>(size);
    if (bytesPerSecond % size == 0) std::snprintf(buf, sizeof buf, "%lld%c", static_cast<long long>(bytesPerSecond / size), letter);
    else std::snprintf(buf, sizeof buf, "%.1f%c", v, letter);
    return buf;
  }
  return std::to_string(bytesPerSecond);
}

}  // namespace kestil::base
