// A shared cancellation token. Everything that may block takes a Context, so a
// pause in the window or Ctrl+C at the console reaches the operation at its next
// check. Copies share state; children are cancelled with their parent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace kestil::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // A root context that is never cancelled unless cancel() is called on it.
  Context();

  Context child() const;
  Context withTimeout(Clock::duration limit) const;

  void cancel() const;
  bool done() const;
  // Empty status while live; the cancellation or deadline error once done.
  Status err() const;
  // Sleeps for `d` or until the context ends; returns err() at the end.
  Status wait(Clock::duration d) const;
  std::optional<Clock::time_point> deadline() const;

  // Runs `fn` once when the context is cancelled (at once if it already is).
  // The registration ends with the returned handle, so a callback never
  // outlives the operation that installed it. Deadlines are not pushed through
  // callbacks: long operations poll done().
  class Registration {
   public:
    Registration() = default;
    Registration(std::shared_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    void release();
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

Error cancelledError();
Error deadlineError();

}  // namespace kestil::base
