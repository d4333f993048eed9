#include <dirent.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/files.h"
#include "client/files/install_record.h"
#include "clientinstall/running_clients.h"

namespace kestil::clientinstall {

namespace {

constexpr const char* kClientNames[] = {"kestil-desktop", "kestil-desktop-window", "kestil", "kestil-vo",
                                        "kestil-window"};

std::string absoluteResolved(const std::string& dir) {
  std::string abs = dir;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) abs = base::joinPath(cwd, abs);
  }
  return canonicalClientPath(abs);
}

// A process handle that stays bound to one process even after its ID is
// reused; an invalid handle and the system's error number when it cannot be had.
std::pair<base::Fd, int> openProcess(int pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return {base::Fd(fd), fd < 0 ? errno : 0};
}

// Whether the process has ended, waiting at most `timeout`.
bool ended(const base::Fd& process, std::chrono::milliseconds timeout) {
  pollfd p{process.get(), POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool sameUser(const std::string& procEntry) {
  struct stat st {};
  return ::stat(procEntry.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

}  // namespace

bool isInstallCancelled(const base::Error& err) { return err.message() == kInstallCancelled; }

std::string canonicalClientPath(const std::string& path) {
  std::string clean = base::cleanPath(path);
  char buf[PATH_MAX];
  if (::realpath(clean.c_str(), buf) != nullptr) return buf;
  return clean;
}

bool ownedClientPath(const std::string& dir, const std::string& path) {
  std::string canonical = canonicalClientPath(path);
  for (const char* name : kClientNames) {
    if (canonical == base::joinPath(dir, name)) return true;
  }
  return false;
}

base::Status waitForProcess(uint32_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) return {};
    return base::fail(base::systemError("pidfd_open", std::to_string(pid), errno));
  }
  base::Fd process(fd);
  pollfd p{process.get(), POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, 2500);
  while (n < 0 && errno == EINTR);
  if (n < 0) return base::fail("旧窗口仍在运行，请关闭 Kestil 后重试");
  return {};
}

base::Result<std::string> processPath(int pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return base::fail(base::systemError("readlink", link, errno));
  std::string path(buf, static_cast<size_t>(n));
  // A program whose file was replaced or removed while it runs is reported
  // as "<path> (deleted)"; it is still the program that was started from
  // that path. A file that really has that name still has a link count.
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st {};
  if (path.ends_with(kDeleted) && ::stat(link.c_str(), &st) == 0 && st.st_nlink == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

base::Result<std::vector<RunningClient>> RunningClients(const std::string& dirText) {
  const std::string dir = absoluteResolved(dirText);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return base::fail(base::systemError("open", "/proc", errno));
  std::vector<RunningClient> out;
  const int self = static_cast<int>(::getpid());
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    if (!sameUser(std::string("/proc/") + e->d_name)) continue;
    auto path = processPath(static_cast<int>(pid));
    if (!path || !ownedClientPath(dir, base::joinPath(dir, base::baseName(*path)))) continue;
    if (ownedClientPath(dir, *path)) out.push_back(RunningClient{static_cast<int>(pid), *path});
  }
  ::closedir(proc);
  return out;
}

base::Status stopClient(const std::string& dir, int pid, const std::string& recordedPath) {
  auto [process, openError] = openProcess(pid);
  if (!process) {
    if (openError == ESRCH) return {};
    return base::fail(base::Error::wrap(base::format("无法关闭 PID %s，请手动关闭客户端：%w", {std::to_string(pid)}),
                                        base::systemError("pidfd_open", std::to_string(pid), openError)));
  }
  if (ended(process, std::chrono::milliseconds(0))) return {};
  auto path = processPath(pid);
  if (!path) return base::fail(path.error());
  // Read through the ID, so only trust the answer if the process behind the
  // handle was still alive after it was read.
  if (ended(process, std::chrono::milliseconds(0))) return {};
  if (canonicalClientPath(*path) != canonicalClientPath(recordedPath) || !ownedClientPath(dir, *path)) {
    return base::fail("客户端进程已发生变化，已停止安装，请重试");
  }
  // A polite request first, so a client can record its progress; a client
  // that does not end in time is ended outright.
  for (int sig : {SIGTERM, SIGKILL}) {
    if (::syscall(SYS_pidfd_send_signal, process.get(), sig, nullptr, 0) != 0 && errno != ESRCH) {
      return base::failWrap("无法结束旧客户端，请手动关闭后重试：%w", base::systemError("kill", std::to_string(pid), errno));
    }
    if (ended(process, std::chrono::milliseconds(5000))) return {};
  }
  return base::fail("旧客户端尚未退出，请稍后重试");
}

base::Status CloseRunningClients(const std::string& dirText, const CloseConfirmation& confirm) {
  const std::string dir = absoluteResolved(dirText);
  auto clients = RunningClients(dir);
  if (!clients) return base::fail(clients.error());
  if (clients->empty()) return {};
  if (!confirm || !confirm(*clients)) return base::fail(kInstallCancelled);
  for (const RunningClient& c : *clients) {
    if (auto st = stopClient(dir, c.PID, c.Path); !st) return st;
  }
  auto again = RunningClients(dir);
  if (!again) return base::fail(again.error());
  if (!again->empty()) return base::fail("检测到客户端再次启动，请关闭后重新安装");
  return {};
}

}  // namespace kestil::clientinstall
