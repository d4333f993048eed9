// Which failures a transfer rides through by itself, and how long it waits
// between attempts: the rules alone, without a clock or a service.
#include <gtest/gtest.h>

#include "base/error.h"
#include "client/core/api_requests.h"
#include "client/core/auto_resume.h"

using namespace kestil;
using namespace kestil::client;
using namespace std::chrono_literals;

namespace {

// Builds an error with a fixed message and the given kind, for rows where only the kind matters.
base::Error kind(base::ErrorKind k) { return base::Error("transport", k); }

}  // namespace

TEST(AutoResume, PassingFailuresAreToldFromLastingOnes) {
  struct Row {
    const char* what;
    base::Error error;
    bool transient;
  } rows[] = {
      {"name lookup", kind(base::ErrorKind::NameLookup), true},
      {"refused", kind(base::ErrorKind::ConnectFailed), true},
      {"reset", kind(base::ErrorKind::ConnectionLost), true},
      {"stalled", kind(base::ErrorKind::Stalled), true},
      {"stall as the user reads it", transportError(kind(base::ErrorKind::Stalled), 60s), true},
      {"wrapped reset", base::Error::wrap("GET x: %w", kind(base::ErrorKind::ConnectionLost)), true},
      {"500", base::Error::apiError(500, "Internal Server Error"), true},
      {"503", base::Error::apiError(503, "Service Unavailable"), true},
      {"507", base::Error::apiError(507, "Insufficient Storage"), true},
      {"408", base::Error::apiError(408, "Request Timeout"), true},
      {"429", base::Error::apiError(429, "Too Many Requests"), true},
      {"probe 502 behind its own text",
       base::Error::withCause("下载检查失败：HTTP 502", base::Error::apiError(502, "Bad Gateway")), true},
      {"400", base::Error::apiError(400, "Bad Request"), false},
      {"401", base::Error::apiError(401, "Unauthorized"), false},
      {"403", base::Error::apiError(403, "Forbidden"), false},
      {"404", base::Error::apiError(404, "Not Found"), false},
      {"409", base::Error::apiError(409, "Conflict"), false},
      {"413", base::Error::apiError(413, "Content Too Large"), false},
      {"certificate", kind(base::ErrorKind::CertificateRefused), false},
      {"cancelled", base::cancelledError(), false},
      {"deadline", base::deadlineError(), false},
      {"cancelled while reconnecting",
       base::Error::wrap("%w", base::Error::withCause("x", base::cancelledError())), false},
      {"checksum", base::Error("下载文件校验失败"), false},
      {"changed file", base::Error("上传时文件发生变化，请重新上传"), false},
      {"task locked", kind(base::ErrorKind::TaskLocked), false},
      {"unsafe storage", kind(base::ErrorKind::UnsafeStorageURL), false},
      {"plain", base::Error("磁盘空间不足"), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The following count as passing: transport failures, 5xx, 408 and 429, also when wrapped or
    // behind translated text. Other 4xx responses, certificate refusal, cancellation, deadlines,
    // task locks, unsafe storage and plain-message errors do not.
    EXPECT_EQ(transientError(r.error), r.transient);
  }
}

TEST(AutoResume, PausesDoubleUpToAMinuteAndStartAgainAfterProgress) {
  const auto start = ResumePolicy::Clock::time_point{};
  // The patience is 10 minutes from start, and the start is the clock's zero time point.
  ResumePolicy policy(10min, start);
  const base::Error lost = kind(base::ErrorKind::ConnectionLost);
  // A jitter of one half is the pause itself; the ends are ±20 %.
  std::vector<int64_t> got;
  // A jitter of 0.5 returns the base pause: 1000 ms doubling each attempt. The seventh attempt
  // would be 64000 and is capped at 60000.
  for (int i = 0; i < 8; ++i) got.push_back(policy.next(lost, start, 0.5)->count());
  EXPECT_EQ(got, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
  // attempt() counts from 1, so eight calls leave it at 9.
  EXPECT_EQ(policy.attempt(), 9);
  // A jitter of 0 scales the 60000 cap by 0.8, giving 48000. A jitter of 0.999 scales by about
  // 1.1996, giving roughly 71976, which the cap holds at 60000.
  EXPECT_EQ(policy.next(lost, start, 0.0)->count(), 48000);
  EXPECT_EQ(policy.next(lost, start, 0.999)->count(), 60000) << "never above a minute";

  // Movement starts the pauses from one second again; the attempts go on counting.
  policy.progressed(start + 1min);
  // After progress the base is 1000 again, and 0.8 × 1000 = 800. The next base is 2000, and 2000 ×
  // 1.1996 = 2399.2, which becomes 2399.
  EXPECT_EQ(policy.next(lost, start + 1min, 0.0)->count(), 800);
  EXPECT_EQ(policy.next(lost, start + 1min, 0.999)->count(), 2399);
  // Four more calls after attempt 9 give 13.
  EXPECT_EQ(policy.attempt(), 13);
}

TEST(AutoResume, StopsForALastingErrorAndWhenNothingMovedForItsPatience) {
  const auto start = ResumePolicy::Clock::time_point{};
  ResumePolicy policy(10min, start);
  // Lasting errors return no pause and do not advance the attempt count.
  EXPECT_FALSE(policy.next(base::Error::apiError(404, "Not Found"), start, 0.5));
  EXPECT_FALSE(policy.next(base::Error("下载文件校验失败"), start, 0.5));
  EXPECT_EQ(policy.attempt(), 1) << "a lasting error is not an attempt";

  const base::Error refused = kind(base::ErrorKind::ConnectFailed);
  // The last pause ends with the patience, and after it there is none.
  EXPECT_EQ(policy.next(refused, start + 10min - 300ms, 0.5)->count(), 300);
  EXPECT_FALSE(policy.next(refused, start + 10min, 0.5));
  policy.progressed(start + 10min);
  // Progress at 10 minutes restarts the patience from there, so 19 minutes is still inside it and
  // 20 minutes is not.
  EXPECT_TRUE(policy.next(refused, start + 19min, 0.5));
  EXPECT_FALSE(policy.next(refused, start + 20min, 0.5));
}

TEST(AutoResume, AServersRetryAfterIsHonouredBeyondTheUsualPause) {
  const auto start = ResumePolicy::Clock::time_point{};
  ResumePolicy policy(10min, start);
  auto busy = responseError(429, "", {{"Retry-After", "120"}});
  ASSERT_NE(busy.api(), nullptr);
  EXPECT_EQ(busy.api()->retryAfterSeconds, 120);
  // 120 s exceeds both the first usual pause and the one-minute cap, and it is taken as given. The
  // next call is the second attempt, whose usual pause is 2000. A Retry-After of 0, with a
  // lowercase header name and spaces around the value, falls below that, so 2000 is used.
  EXPECT_EQ(policy.next(busy, start, 0.5)->count(), 120000);
  // Shorter than the usual pause: the usual pause.
  EXPECT_EQ(policy.next(responseError(503, "", {{"retry-after", " 0 "}}), start, 0.5)->count(), 2000);
  // A date, or anything but seconds, is not read.
  for (const char* value : {"Wed, 21 Oct 2015 07:28:00 GMT", "-5", "5s", ""}) {
    SCOPED_TRACE(value);
    // -1 marks a header value that is not a plain non-negative number of seconds.
    EXPECT_EQ(responseError(503, "", {{"Retry-After", value}}).api()->retryAfterSeconds, -1);
  }
  // Never past the patience.
  ResumePolicy shortPatience(1min, start);
  // 3600 s is clipped to the one-minute patience, giving 60000.
  EXPECT_EQ(shortPatience.next(responseError(503, "", {{"Retry-After", "3600"}}), start, 0.5)->count(), 60000);
}

TEST(AutoResume, TheBellEndsOnlyTheWaitsListeningNow) {
  RetryBell bell;
  int rung = 0;
  {
    auto listening = bell.listen([&] { ++rung; });
    bell.ring();
    bell.ring();
  }
  bell.ring();
  // Only the two rings made while the handle from listen was alive reach the callback. The ring
  // after the scope ends does not.
  EXPECT_EQ(rung, 2);
}
