#include "clientcli/interrupts.h"

namespace kestil::clientcli {

void Interrupts::interrupt() {
  std::lock_guard lock(mu_);
  if (command_) {
    command_->cancel();
    // A second Ctrl+C while the command is still winding down ends nothing
    // more: the prompt comes back as soon as it has stopped.
    return;
  }
  session_.cancel();
}

Interrupts::Command::Command(Interrupts& owner) : owner_(owner), ctx_(owner.session_.child()) {
  std::lock_guard lock(owner_.mu_);
  owner_.command_ = ctx_;
}

Interrupts::Command::~Command() {
  std::lock_guard lock(owner_.mu_);
  owner_.command_.reset();
}

}  // namespace kestil::clientcli
