// Child processes: run to their end under a Context (no console or terminal
// input reaches them, their standard output can be streamed to the caller,
// and when the context ends the child and everything it started are killed),
// or started to outlive the caller; and finding programs, our own included.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestil::base {

struct ProcessSpec {
  // argv[0] is the program's path, run as given (see lookPath).
  std::vector<std::string> argv;
  // Receives standard output piece by piece. An error stops the run: the
  // child is killed and the error returned. Empty: output is discarded.
  std::function<Status(std::string_view)> onOutput;
  // Keeps the child in the caller's process group instead of a group of its
  // own, so that whoever ends the caller's group ends the child and all it
  // started too. The end of the context then kills the child alone; what it
  // started goes with the caller's group.
  bool inCallerGroup = false;
};

// Starts the program with standard input and standard error on /dev/null,
// in a process group of its own, and waits for it. The answer is its exit
// status; a start failure, a death by signal, a refused piece of output or
// the end of the context is an error. The whole group is killed before this
// returns, so nothing the child left running outlives the call (see
// ProcessSpec::inCallerGroup for the one exception).
Result<int> runProcess(const Context& ctx, const ProcessSpec& spec);

// True while a process with this id exists (it may belong to another user).
bool processRunning(int pid);

// The first executable regular file called `name` in the folders of PATH;
// empty when there is none.
std::string lookPath(std::string_view name);

// The command line of this process as it was started, program name first.
std::vector<std::string> commandLine();

// This process's id, as other processes and the task records name it.
int processID();

// The absolute path of the running program's file.
Result<std::string> selfExecutable();

// Starts `program` with `args` (without the program name) in a session of its
// own, standard streams on /dev/null, and does not wait for it. The answer is
// its process id, or the start error; the program's own outcome is its business.
Result<int> startDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace kestil::base
