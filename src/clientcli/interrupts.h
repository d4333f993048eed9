// Where Ctrl+C goes: to the command running at the prompt when there is one,
// which then stops and leaves the prompt waiting, otherwise to the session.
#pragma once

#include <mutex>
#include <optional>

#include "base/context.h"

namespace kestil::clientcli {

class Interrupts {
 public:
  explicit Interrupts(base::Context session) : session_(std::move(session)) {}
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // Cancels the command that runs, or the session when none does.
  void interrupt();
  const base::Context& session() const { return session_; }

  // While alive, interrupts cancel this command's context (a child of the
  // session) instead of the session.
  class Command {
   public:
    explicit Command(Interrupts& owner);
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    const base::Context& ctx() const { return ctx_; }

   private:
    Interrupts& owner_;
    base::Context ctx_;
  };

 private:
  base::Context session_;
  std::mutex mu_;
  std::optional<base::Context> command_;
};

}  // namespace kestil::clientcli
