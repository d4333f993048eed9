#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/files.h"

extern char** environ;

namespace kestil::base {

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every way out.
// The child starts with no blocked signals, every signal at its default, and
// standard input and error on /dev/null; `flags` say whether it gets a group
// or a session of its own.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  explicit SpawnSetup(short flags) {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard output to `fd`, or to /dev/null when it is negative.
  void outputs(int fd) {
    if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }

  Result<pid_t> start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
    if (rc != 0) return fail(systemError("start", args[0], rc));
    return pid;
  }
};

Result<std::pair<Fd, Fd>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(systemError("pipe", "", errno));
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

Result<pid_t> spawn(const ProcessSpec& spec, int outFd) {
  // A group of its own: Ctrl+C at a terminal is ours to handle, and one
  // kill reaches everything the child starts.
  SpawnSetup s(spec.inCallerGroup ? 0 : POSIX_SPAWN_SETPGROUP);
  if (!spec.inCallerGroup) posix_spawnattr_setpgroup(&s.attr, 0);
  s.outputs(outFd);
  return s.start(spec.argv);
}

// The leader stays unreaped (a zombie at worst) until the group is killed,
// so its id cannot have been handed to an unrelated group. A child in the
// caller's group leads none: only the child itself is killed then.
int killAndReap(pid_t pid, bool group) {
  ::kill(group ? -pid : pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool exitedUnreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

int pollTimeout(const Context& ctx, bool watchingByTimer) {
  int ms = -1;
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Context::Clock::now()).count();
    ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }
  // Without a process descriptor the child's end is noticed by looking.
  if (watchingByTimer) ms = ms < 0 ? 20 : std::min(ms, 20);
  return ms;
}

}  // namespace

Result<int> runProcess(const Context& ctx, const ProcessSpec& spec) {
  if (spec.argv.empty()) return fail("start: no program");
  if (auto st = ctx.err(); !st) return std::unexpected(st.error());
  Fd outR, outW;
  if (spec.onOutput) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    outR = std::move(p->first);
    outW = std::move(p->second);
  }
  auto wake = makePipe();
  if (!wake) return std::unexpected(wake.error());
  auto started = spawn(spec, spec.onOutput ? outW.get() : -1);
  outW.reset();
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const int wakeW = wake->second.get();
  auto registration = ctx.onCancel([wakeW] {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wakeW, &c, 1);
  });

  bool exited = false;
  char buf[65536];
  while (!exited || outR) {
    if (ctx.done()) {
      killAndReap(pid, !spec.inCallerGroup);
      return std::unexpected(ctx.err().error());
    }
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wake->first.get(), POLLIN, 0};
    const nfds_t outAt = outR ? n : 99;
    if (outR) fds[n++] = {outR.get(), POLLIN, 0};
    const nfds_t pidAt = !exited && pidfd ? n : 99;
    if (pidAt != 99) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (::poll(fds, n, pollTimeout(ctx, !exited && !pidfd)) < 0 && errno != EINTR) {
      killAndReap(pid, !spec.inCallerGroup);
      return fail(systemError("poll", spec.argv[0], errno));
    }
    if (outAt != 99 && fds[outAt].revents) {
      ssize_t got = ::read(outR.get(), buf, sizeof buf);
      if (got > 0) {
        if (auto st = spec.onOutput(std::string_view(buf, static_cast<size_t>(got))); !st) {
          killAndReap(pid, !spec.inCallerGroup);
          return std::unexpected(st.error());
        }
      } else if (got == 0 || errno != EINTR) {
        outR.reset();
      }
    }
    if (!exited && (pidAt != 99 ? fds[pidAt].revents != 0 : exitedUnreaped(pid))) {
      exited = true;
      // What is left in the pipe stays readable; helpers the child left
      // behind must not keep it open.
      if (!spec.inCallerGroup) ::kill(-pid, SIGKILL);
    }
  }
  const int status = killAndReap(pid, !spec.inCallerGroup);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return fail(spec.argv[0] + ": terminated by signal " + std::to_string(WTERMSIG(status)));
}

bool processRunning(int pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

std::string lookPath(std::string_view name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) return executable(std::string(name)) ? std::string(name) : "";
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Relative entries (an empty one means ".") would run whatever lies in
    // the current folder.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = joinPath(dir, name);
    if (executable(candidate)) return candidate;
  }
  return {};
}

std::vector<std::string> commandLine() {
  std::vector<std::string> args;
  auto text = readFile("/proc/self/cmdline");
  if (!text) return args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

int processID() { return static_cast<int>(::getpid()); }

Result<std::string> selfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(systemError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

Result<int> startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  // Its own session: a closing terminal or our own end does not take it down.
  SpawnSetup s(POSIX_SPAWN_SETSID);
  s.outputs(-1);
  auto pid = s.start(all);
  if (!pid) return std::unexpected(pid.error());
  return static_cast<int>(*pid);
}

}  // namespace kestil::base
