/*
 * Takes a per-task exclusive lock on a sidecar ".lock" file and moves finished files into place.
 * lockTask creates the parent folders, opens "<path>.lock" and sets a non-blocking write lock on
 * its first byte. The returned TaskLock owns that descriptor until unlock() or a move assignment
 * onto it releases the lock and closes it. moveCompleted places a file only where nothing exists
 * yet, while replaceCompleted overwrites and then syncs the target's directory so the rename is
 * durable.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "client/task_history.h"

namespace kestil::client {

TaskLock& TaskLock::operator=(TaskLock&& o) noexcept {
  if (this != &o) {
    // Any lock this object already holds is released first, and the source is left at -1 so its
    // own unlock() does nothing.
    unlock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void TaskLock::unlock() {
  if (fd_ < 0) return;
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  ::fcntl(fd_, F_OFD_SETLK, &fl);
  ::close(fd_);
  fd_ = -1;
}

base::Result<TaskLock> lockTask(const std::string& path) {
  if (auto st = base::makeDirs(base::dirName(path)); !st) return std::unexpected(st.error());
  std::string lockPath = path + ".lock";
  base::Fd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::systemError("open", lockPath, errno));
  // An open-file-description lock belongs to this descriptor, so two locks in
  // one process conflict just as two processes do.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // F_OFD_SETLK never waits, so a lock held elsewhere fails at once and is reported as TaskLocked.
  if (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) {
    return base::fail("该任务正被另一个客户端使用", base::ErrorKind::TaskLocked);
  }
  return TaskLock(fd.release());
}

base::Status moveCompleted(const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL or ENOSYS means the flag or call is unsupported; any other failure, such as an existing
  // target, is final.
  if (errno != EINVAL && errno != ENOSYS) return base::fail(base::systemError("rename", from, errno));
  // File systems without RENAME_NOREPLACE: link() refuses an existing target too.
  if (::link(from.c_str(), to.c_str()) != 0) return base::fail(base::systemError("link", to, errno));
  ::unlink(from.c_str());
  return {};
}

base::Status replaceCompleted(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::fail(base::systemError("rename", from, errno));
  std::string dir = base::dirName(to);
  base::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return base::fail(base::systemError("open", dir, errno));
  if (::fsync(d.get()) != 0) return base::fail(base::systemError("sync", dir, errno));
  return {};
}

}  // namespace kestil::client
