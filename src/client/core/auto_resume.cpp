// The automatic resume around one transfer's dispatch: the attempts, the
// pauses between them and what carries over from one attempt to the next
// (the answers the user gave; the task record is the caller's and stays one).
#include "client/core/auto_resume.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "client/core/engine_core.h"

namespace kestil::client {

bool transientError(const base::Error& e) {
  if (e.cancelled() || e.is(base::ErrorKind::CertificateRefused)) return false;
  if (e.is(base::ErrorKind::NameLookup) || e.is(base::ErrorKind::ConnectFailed) ||
      e.is(base::ErrorKind::ConnectionLost) || e.is(base::ErrorKind::Stalled)) {
    return true;
  }
  const base::APIErrorInfo* api = e.api();
  if (api == nullptr) return false;
  return (api->status >= 500 && api->status <= 599) || api->status == 408 || api->status == 429;
}

std::optional<std::chrono::milliseconds> ResumePolicy::next(const base::Error& error, Clock::time_point now,
                                                            double jitter) {
  using std::chrono::milliseconds;
  if (!transientError(error)) return std::nullopt;
  const auto idle = std::chrono::duration_cast<milliseconds>(now - lastProgress_);
  const milliseconds left = std::chrono::duration_cast<milliseconds>(patience_) - idle;
  if (left <= milliseconds::zero()) return std::nullopt;
  ++retries_;
  // 1, 2, 4 ... s from the last time the transfer moved, spread so that
  // many clients cut off together do not come back together.
  const int doublings = std::min(streak_, 6);
  ++streak_;
  const milliseconds base = std::min<milliseconds>(milliseconds(1000LL << doublings), kMaxResumeWait);
  milliseconds pause(static_cast<int64_t>(static_cast<double>(base.count()) * (0.8 + 0.4 * jitter)));
  pause = std::min<milliseconds>(pause, kMaxResumeWait);
  if (const base::APIErrorInfo* api = error.api(); api != nullptr && api->retryAfterSeconds >= 0) {
    pause = std::max<milliseconds>(pause, std::chrono::seconds(api->retryAfterSeconds));
  }
  // The last attempt comes when the patience ends, not after it.
  return std::min(pause, left);
}

RetryBell::Listening RetryBell::listen(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const uint64_t id = ++next_;
  listeners_.emplace(id, std::move(fn));
  return Listening(*this, id);
}

void RetryBell::ring() {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, fn] : listeners_) now.push_back(fn);
  }
  for (const auto& fn : now) fn();
}

void RetryBell::forget(uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

namespace {

// Passes every event on and notes when the figures pass their best so far:
// a resumed attempt starts by reporting what was already done, which is not
// progress.
class ProgressWatch : public EventSink {
 public:
  explicit ProgressWatch(EngineCore forward) : forward_(std::move(forward)) {}

  void emit(Event e) override {
    if (e.Kind == EventKind::Progress || e.Kind == EventKind::Skip) {
      std::lock_guard lock(mu_);
      reached_ = true;
      if (e.Done > bestDone_ || e.FilesDone > bestFiles_) {
        bestDone_ = std::max(bestDone_, e.Done);
        bestFiles_ = std::max(bestFiles_, e.FilesDone);
        moved_ = true;
      }
    }
    forward_.emit(std::move(e));
  }

  // True once the transfer reported any figures: the service answered it.
  bool reached() {
    std::lock_guard lock(mu_);
    return reached_;
  }

  // True once after the figures moved.
  bool takeMoved() {
    std::lock_guard lock(mu_);
    return std::exchange(moved_, false);
  }

 private:
  const EngineCore forward_;
  std::mutex mu_;  // guards the figures and moved_
  int64_t bestDone_ = 0;
  int bestFiles_ = 0;
  bool moved_ = false;
  bool reached_ = false;
};

// The front end with a memory: the answers of earlier attempts are given
// again, in the order they were asked for each question, so a retry never asks
// the user for a password they already typed. Everything else is passed on.
class RememberingFrontEnd : public FrontEnd {
 public:
  explicit RememberingFrontEnd(EngineCore inner) : inner_(std::move(inner)) {}
  RememberingFrontEnd(const RememberingFrontEnd&) = delete;
  RememberingFrontEnd& operator=(const RememberingFrontEnd&) = delete;
  ~RememberingFrontEnd() override {
    for (auto& [question, answers] : answers_) {
      for (auto& a : answers) std::fill(a.begin(), a.end(), '\0');
    }
  }

  // A new attempt hears the same answers from the first question again.
  void restart() {
    std::lock_guard lock(mu_);
    asked_.clear();
  }

  void emit(Event e) override { inner_.frontEnd().emit(std::move(e)); }
  bool canPrompt() const override { return inner_.frontEnd().canPrompt(); }
  base::Result<std::string> prompt(const base::Context& ctx, const Prompt& question) override {
    const auto key = std::pair(static_cast<int>(question.kind), question.label);
    {
      std::lock_guard lock(mu_);
      size_t& n = asked_[key];
      auto it = answers_.find(key);
      if (it != answers_.end() && n < it->second.size()) return it->second[n++];
    }
    auto answer = inner_.frontEnd().prompt(ctx, question);
    if (answer) {
      std::lock_guard lock(mu_);
      answers_[key].push_back(*answer);
      ++asked_[key];
    }
    return answer;
  }
  base::Status wait(const base::Context& ctx, std::chrono::nanoseconds d) override {
    return inner_.frontEnd().wait(ctx, d);
  }
  std::chrono::system_clock::time_point now() const override { return inner_.frontEnd().now(); }

 private:
  const EngineCore inner_;
  std::mutex mu_;  // guards answers_, asked_
  std::map<std::pair<int, std::string>, std::vector<std::string>> answers_;
  std::map<std::pair<int, std::string>, size_t> asked_;
};

std::chrono::minutes patienceOf(const EngineCore& engine) {
  const int minutes = engine.configStore().profile().ResumeMinutes;
  return std::chrono::minutes(minutes >= 1 && minutes <= kMaxResumeMinutes ? minutes : kDefaultResumeMinutes);
}

}  // namespace

base::Status runWithResume(const EngineCore& engine, const base::Context& ctx,
                           const std::function<base::Status(EngineCore&)>& attempt) {
  auto watch = std::make_shared<ProgressWatch>(engine);
  auto answers = std::make_shared<RememberingFrontEnd>(engine);
  EngineCore run = engine.withSink(watch).withFrontEnd(answers);
  ResumePolicy policy(patienceOf(engine), ResumePolicy::Clock::now());
  std::mt19937 random{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  for (;;) {
    base::Status result = attempt(run);
    if (result || ctx.done()) return result;
    // A server that could not be found or reached before the transfer ever
    // got an answer is most likely a wrong address, not an outage: the
    // person is told at once rather than after ten minutes of retries.
    if (!watch->reached() &&
        (result.error().is(base::ErrorKind::NameLookup) || result.error().is(base::ErrorKind::ConnectFailed))) {
      return result;
    }
    const auto now = ResumePolicy::Clock::now();
    if (watch->takeMoved()) policy.progressed(now);
    auto pause = policy.next(result.error(), now, jitter(random));
    if (!pause) return result;
    const auto seconds = std::max<int64_t>(1, (pause->count() + 999) / 1000);
    engine.stage(base::format("连接中断，%s 秒后重试（第 %s 次）…",
                              {std::to_string(seconds), std::to_string(policy.attempt())}));
    // The bell cuts only this pause short; a pause or cancel ends the context.
    const base::Context pauseCtx = ctx.child();
    {
      auto listening = engine.retryBell().listen([pauseCtx] { pauseCtx.cancel(); });
      (void)engine.waitFor(pauseCtx, *pause);
    }
    if (ctx.done()) return std::unexpected(ctx.err().error());
    answers->restart();
  }
}

}  // namespace kestil::client
