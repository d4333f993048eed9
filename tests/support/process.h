// Running the real programs from tests: start with a log file, wait for a
// condition or for the end, both with a bound so a hang fails instead of
// stalling the run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestil::testsupport {

// Waits until `cond` holds or the bound passes; the answer is the condition's.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Starts `program` with `args` (without the program name), standard input from
// `input` (/dev/null unless given) and both outputs appended to `log`. The
// child inherits this process's environment, where TempHome put the test's
// own folders.
inline pid_t startProgram(const std::string& program, const std::vector<std::string>& args, const std::string& log,
                          const std::string& input = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The wait status once the child has ended within the bound; otherwise the
// child is killed and the answer is -1.
inline int waitExit(pid_t pid, std::chrono::milliseconds bound) {
  int status = 0;
  bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, bound);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return status;
}

}  // namespace kestil::testsupport
