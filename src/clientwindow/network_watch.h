// What the desktop says about the way to the service: the network came back,
// or the machine woke from sleep. Either makes a transfer's pause before its
// next attempt pointless, so the window retries at once instead of waiting
// out its backoff.
#pragma once

#include <functional>
#include <memory>

namespace kestil::clientwindow {

// Watching lasts as long as the handle; it ends before the handle is gone.
class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
};

// Calls `onBack` on the UI loop whenever the network comes back or the
// machine has woken up. Null when the system tells neither; the transfers
// then keep their own backoff.
std::unique_ptr<NetworkWatch> watchNetwork(std::function<void()> onBack);

}  // namespace kestil::clientwindow
