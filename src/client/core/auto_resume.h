// A transfer that rides through an outage: when it fails for a reason that
// passes by itself (the service or the network away for a while, a server
// that asks us to come back later), the engine waits and runs the same
// resume "继续" runs, with the same state files, until the transfer ends,
// fails for good, is paused, or stops making progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace kestil::client {

class EngineCore;

// The longest pause between two attempts, and the default time without
// progress after which a transfer gives up and stays paused.
inline constexpr std::chrono::seconds kMaxResumeWait{60};
inline constexpr int kDefaultResumeMinutes = 10;
inline constexpr int kMaxResumeMinutes = 24 * 60;

// True for an error that another attempt may not meet: the connection or the
// name lookup failed, the connection broke or stalled, or the server said
// 5xx, 408 or 429. Anything else (another 4xx, a changed file, a checksum,
// the disk, a refused certificate, a cancellation) is for good.
bool transientError(const base::Error& e);

// When to try again, from the attempts so far and the time without progress.
// Pure, so its rules are tested without a clock.
class ResumePolicy {
 public:
  using Clock = std::chrono::steady_clock;
  ResumePolicy(std::chrono::minutes patience, Clock::time_point start) : patience_(patience), lastProgress_(start) {}

  // The transfer moved: the time without progress starts again.
  void progressed(Clock::time_point now) {
    lastProgress_ = now;
    streak_ = 0;
  }
  // The pause before the next attempt after `error`, or nullopt to stop.
  // `jitter` in [0, 1) spreads the pause over ±20 %.
  std::optional<std::chrono::milliseconds> next(const base::Error& error, Clock::time_point now, double jitter);
  // The attempt the next run will be (2 for the first retry).
  int attempt() const { return retries_ + 1; }

 private:
  std::chrono::minutes patience_;
  Clock::time_point lastProgress_;
  int retries_ = 0;
  int streak_ = 0;  // failures since the transfer last moved
};

// Cuts the current waits short: the window rings it when the network comes
// back or the machine wakes. One per engine, shared by every core.
class RetryBell {
 public:
  class Listening {
   public:
    Listening(RetryBell& bell, uint64_t id) : bell_(bell), id_(id) {}
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    ~Listening() { bell_.forget(id_); }

   private:
    RetryBell& bell_;
    uint64_t id_;
  };
  [[nodiscard]] Listening listen(std::function<void()> fn);
  void ring();

 private:
  void forget(uint64_t id);
  std::mutex mu_;  // guards next_, listeners_
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> listeners_;
};

// Runs `attempt` on `engine`, and again after a pause while it fails with a
// transient error; says each pause as a stage line. Questions answered in
// one attempt are answered the same way in the next, so the user is asked
// once. Returns the last attempt's result.
base::Status runWithResume(const EngineCore& engine, const base::Context& ctx,
                           const std::function<base::Status(EngineCore&)>& attempt);

}  // namespace kestil::client
