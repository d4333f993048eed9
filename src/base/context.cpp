/*
 * Cancellation state lives in one reference-counted State that every copy of a Context shares;
 * child() creates a new State and links it to its parent by a weak pointer. cancel() marks the
 * State, wakes waiters, runs the registered callbacks one at a time and then cancels the children
 * still alive. Deadlines are stored and inherited, but only checked when err() or wait() is
 * called. onCancel() and Registration work as a pair: destroying the handle removes the callback,
 * and waits if another thread is running it at that moment.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kestil::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  // Weak, so a child that all its copies have dropped is not kept alive by its parent; emptied by
  // cancel().
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1 so that 0 can mean no callback is firing.
  uint64_t nextID = 1;
  // The callback being run by cancel(), so that ending its registration from
  // another thread waits for it instead of freeing what it still uses.
  uint64_t firing = 0;
  std::thread::id firingThread;
};

Error cancelledError() { return Error("context canceled", ErrorKind::Cancelled); }
Error deadlineError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

namespace {

void cancelState(const std::shared_ptr<Context::State>& s) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard lock(s->mu);
    // A second cancel() returns here, so callbacks and children are handled only once.
    if (s->cancelled) return;
    s->cancelled = true;
    // Taking the list out under the lock means a later child() sees cancelled and links nothing.
    children.swap(s->children);
  }
  s->cv.notify_all();
  // One callback at a time, each outside the lock (it may touch this context
  // again); registrations still present when their turn comes are run.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s->mu);
      if (s->callbacks.empty()) break;
      auto first = s->callbacks.begin();
      // Recorded so a Registration released on another thread can wait until this callback
      // returns.
      s->firing = first->first;
      s->firingThread = std::this_thread::get_id();
      fn = std::move(first->second);
      // Erased before it runs, so a release during the call finds nothing to remove and only waits
      // on firing.
      s->callbacks.erase(first);
    }
    fn();
    {
      std::lock_guard lock(s->mu);
      s->firing = 0;
    }
    s->cv.notify_all();
  }
  // Children are cancelled last, after every callback of this context has returned; children
  // already destroyed are skipped.
  for (auto& weak : children) {
    if (auto c = weak.lock()) cancelState(c);
  }
}

}  // namespace

Context::Context() : state_(std::make_shared<State>()) {}

// A child made from an already cancelled context starts cancelled and is not linked, because the
// parent's cancel has already run.
Context Context::child() const {
  auto s = std::make_shared<State>();
  bool parentCancelled = false;
  {
    std::lock_guard lock(state_->mu);
    s->deadline = state_->deadline;
    if (state_->cancelled) {
      parentCancelled = true;
    } else {
      // Drop entries of children that are gone, so a long-lived parent does not grow.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(s);
    }
  }
  // Written without the lock: no other thread can reach s yet.
  if (parentCancelled) s->cancelled = true;
  return Context(s);
}

Context Context::withTimeout(Clock::duration limit) const {
  Context c = child();
  auto at = Clock::now() + limit;
  std::lock_guard lock(c.state_->mu);
  // The deadline can only get earlier: with an inherited deadline 5 s away, withTimeout(10 s)
  // keeps 5 s and withTimeout(2 s) moves it to 2 s.
  if (!c.state_->deadline || at < *c.state_->deadline) c.state_->deadline = at;
  return c;
}

void Context::cancel() const { cancelState(state_); }

bool Context::done() const { return !err().has_value(); }

Status Context::err() const {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return fail(cancelledError());
  if (state_->deadline && Clock::now() >= *state_->deadline) return fail(deadlineError());
  return {};
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Status Context::wait(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  // The sleep ends at the earlier of now+d and the deadline; a deadline 1 s away with d = 5 s
  // wakes after 1 s and returns the deadline error.
  bool byDeadline = state_->deadline && *state_->deadline < until;
  auto end = byDeadline ? *state_->deadline : until;
  // The predicate covers spurious wakeups; cancelState's notify_all ends the wait early on cancel.
  state_->cv.wait_until(lock, end, [&] { return state_->cancelled; });
  if (state_->cancelled) return fail(cancelledError());
  if (state_->deadline && Clock::now() >= *state_->deadline) return fail(deadlineError());
  return {};
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      uint64_t id = state_->nextID++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  // Already cancelled: fn runs here on the caller's thread, outside the lock, and the empty handle
  // returned removes nothing.
  fn();
  return {};
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // The registration held so far is released first, possibly waiting for its callback, before
    // this one takes over the other's.
    release();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

Context::Registration::~Registration() { release(); }

void Context::Registration::release() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    state_->callbacks.erase(id_);
    // A callback already running elsewhere must finish before its owner goes.
    if (state_->firing == id_ && state_->firingThread != std::this_thread::get_id()) {
      state_->cv.wait(lock, [&] { return state_->firing != id_; });
    }
  }
  // Clearing the State reference makes any later release() a no-op.
  state_.reset();
}

}  // namespace kestil::base
