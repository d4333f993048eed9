/*
 * Starts a program detached from the caller, in a new session, with all three standard streams on
 * /dev/null, and finds this program's own path through /proc/self/exe. The child starts with no
 * blocked signals, and SIGINT, SIGTERM and SIGPIPE are reset to their default action.
 */
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/spawn.h"

extern char** environ;

namespace kestil::base {

Result<std::string> selfExecutable() {
  char buf[PATH_MAX];
  // readlink does not write a terminating NUL; the returned length builds the string instead.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(systemError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

Result<int> startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // `all` is not const, so data() gives the non-const char* that posix_spawn's argv takes.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 0 is opened for reading, and 1 and 2 for writing.
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: a closing terminal or our own end does not take it down.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Signals the caller ignores would stay ignored across exec; putting these three back to default
  // lets them end the child as usual.
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  // An empty mask keeps signals blocked in the calling thread from staying blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  // Both objects are destroyed before the result is checked, so the failure path frees them too.
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (err != 0) return fail(systemError("start", program, err));
  return static_cast<int>(pid);
}

}  // namespace kestil::base
