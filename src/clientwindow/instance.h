// One chat window per user: the first window holds a lock in the
// configuration folder and a loopback endpoint where later starts hand over
// their launch link before they end.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "clientwindow/text_queue.h"

namespace kestil::clientwindow {

inline constexpr size_t kActivationCapacity = 16;

class WindowInstance {
 public:
  struct Impl;
  explicit WindowInstance(std::unique_ptr<Impl> impl);
  ~WindowInstance();
  WindowInstance(const WindowInstance&) = delete;
  WindowInstance& operator=(const WindowInstance&) = delete;

  // Targets handed over by later starts; an empty one only asks for the front.
  TextQueue& activations();
  // Stops the endpoint, removes window-instance.json and releases the lock.
  // Later calls do nothing.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// The instance, or nullptr without an error when a running window accepted
// `target` and this process should end.
base::Result<std::unique_ptr<WindowInstance>> claimWindowInstance(const std::string& configDir,
                                                                  std::string_view target);
// True when the window recorded in `metadataPath` accepted the target.
bool forwardWindowActivation(const std::string& metadataPath, std::string_view target);

}  // namespace kestil::clientwindow
