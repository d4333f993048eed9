// The processes of this machine that could still be running a transfer, so a
// task history record left "running" by a process that died can be told from
// one another client is working on right now.
#pragma once

#include <vector>

#include "base/time.h"

namespace kestil::client {

struct LiveProcess {
  int pid = 0;
  base::SystemTime started;
};

// Every process this user can see, with its start time; empty when the
// system does not tell.
std::vector<LiveProcess> liveProcesses();

}  // namespace kestil::client
