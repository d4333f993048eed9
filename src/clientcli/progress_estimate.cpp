/*
 * Turns progress events into a speed and time-left figure, using samples from a window about
 * twenty seconds wide.
 */
#include "clientcli/progress_estimate.h"

namespace kestil::clientcli {

using namespace std::chrono_literals;

Estimate ProgressEstimator::Observe(Clock::time_point now, const client::Event& e) {
  // A new total, a new skip count or a count that goes back starts the window afresh.
  if (e.Total != total || e.FilesSkipped != skipped || (!samples.empty() && e.Done < samples.back().done)) {
    samples.clear();
  }
  total = e.Total;
  skipped = e.FilesSkipped;
  if (samples.empty() || e.Done > samples.back().done) samples.push_back({e.Done, now});
  while (samples.size() > 2 && now - samples.front().at > 20s) samples.pop_front();
  if (samples.size() < 2) return {};
  const progressSample& first = samples.front();
  const progressSample& last = samples.back();
  double span = std::chrono::duration<double>(last.at - first.at).count();
  if (span < 1.0 || now - last.at > 15s || first.done >= last.done || last.done >= total) return {};
  // For example, 10 MB gained over 4 s is 2.5 MB/s; with 5 MB still to go, the estimate is 2 s.
  double speed = static_cast<double>(last.done - first.done) / span;
  double seconds = static_cast<double>(total - last.done) / speed;
  return Estimate{std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9)), true, speed};
}

}  // namespace kestil::clientcli
