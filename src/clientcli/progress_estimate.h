// Speed and time-left estimate for the console's progress line.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "client/core/engine.h"

namespace kestil::clientcli {

// When `valid` is false, the other fields keep their zero defaults.
struct Estimate {
  std::chrono::nanoseconds remaining{0};
  bool valid = false;
  double bytesPerSecond = 0;
};

class ProgressEstimator {
 public:
  using Clock = std::chrono::steady_clock;
  Estimate Observe(Clock::time_point now, const client::Event& e);

 private:
  struct progressSample {
    int64_t done;
    Clock::time_point at;
  };
  // Oldest first, with `done` strictly rising from front to back; a window that starts afresh is
  // cleared.
  std::deque<progressSample> samples;
  int64_t total = 0;
  int skipped = 0;
};

}  // namespace kestil::clientcli
