/*
 * Turns a long step's byte counts into throttled Stage events. Every call records the count, but
 * an event goes out only once 150 ms have passed since the last report. start and finish always
 * report. Each event carries the translated text and the source text.
 */
#include "client/core/stage_progress.h"

#include "client/core/engine_core.h"
#include "client/text/language.h"

namespace kestil::client {

namespace {

constexpr auto kReportEvery = std::chrono::milliseconds(150);

}  // namespace

StageProgress::StageProgress(const EngineCore& e, std::string_view text, int64_t total)
    : e_(e), source_(text), text_(Translate(text, e.language())), total_(total) {}

void StageProgress::operator()(int64_t done) {
  done_ = done;
  // done_ is kept even when no event is sent, so finish reports the latest count.
  if (std::chrono::steady_clock::now() - last_ >= kReportEvery) report(done);
}

void StageProgress::report(int64_t done) {
  last_ = std::chrono::steady_clock::now();
  Event ev;
  ev.Kind = EventKind::Stage;
  ev.Text = text_;
  ev.Source = source_;
  ev.Done = done;
  ev.Total = total_;
  e_.emit(std::move(ev));
}

}  // namespace kestil::client
