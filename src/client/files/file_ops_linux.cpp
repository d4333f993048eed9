#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "client/files/file_ops.h"

namespace kestil::client {

namespace {

// Seconds between 1601-01-01 and 1970-01-01, so stamps keep the same epoch and
// units on every platform.
constexpr int64_t kEpochDelta100ns = 116444736000000000LL;

int64_t fileTime(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 10000000LL + t.tv_nsec / 100 + kEpochDelta100ns;
}

constexpr int64_t kSecond100ns = 10000000LL;
// A stamp with a whole-second write time most likely comes from a file system
// that keeps no more; FAT keeps even seconds, so two cover both. Finer file
// systems take their times from the kernel's tick clock, a few milliseconds.
constexpr int64_t kCoarseResolution = 2 * kSecond100ns;
constexpr int64_t kFineResolution = kSecond100ns / 100;

// Field 4 of a stamp: the last write time.
bool stampWriteTime(std::string_view stamp, int64_t& out) {
  for (int field = 0; field < 3; ++field) {
    size_t colon = stamp.find(':');
    if (colon == std::string_view::npos) return false;
    stamp.remove_prefix(colon + 1);
  }
  std::string_view text = stamp.substr(0, stamp.find(':'));
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.exists = true;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.link = S_ISLNK(st.st_mode);
  info.size = st.st_size;
  info.modified = fileTime(st.st_mtim);
  info.allocated = static_cast<int64_t>(st.st_blocks) * 512;
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

base::Result<FileInfo> statPath(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) return infoOf(st);
  if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
  return base::fail(base::systemError(follow ? "stat" : "lstat", path, errno));
}

base::Result<base::Fd> openWith(const std::string& path, int flags, const char* op) {
  base::Fd fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::systemError(op, path, errno));
  return fd;
}

base::Result<base::Fd> sized(base::Result<base::Fd> fd, const std::string& path, int64_t size) {
  if (!fd) return fd;
  if (::ftruncate(fd->get(), size) != 0) return base::fail(base::systemError("truncate", path, errno));
  return fd;
}

// The process's umask without changing it: reading it through umask() would
// set it for a moment, and a file another thread creates in that moment would
// get the wrong permissions.
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    unsigned value = 0;
    std::string_view text = std::string_view(line).substr(6);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
    if (ec == std::errc()) return static_cast<mode_t>(value & 0777);
  }
  return 022;
}

// True when `fd` is still the file named `path`: a holder that finished may
// have removed the lock file between our open and our lock.
bool stillNamed(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

base::Result<TaskLock> lockWith(const std::string& path, int command) {
  if (auto st = base::makeDirs(base::dirName(path)); !st) return std::unexpected(st.error());
  std::string lockPath = path + ".lock";
  // Each round loses only to a holder that removed the file we locked, which
  // takes a whole task; a bound keeps a pathological race from spinning.
  for (int round = 0; round < 100; ++round) {
    base::Fd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return base::fail(base::systemError("open", lockPath, errno));
    // An open-file-description lock belongs to this descriptor, so two locks in
    // one process conflict just as two processes do.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    int rc = 0;
    do {
      rc = ::fcntl(fd.get(), command, &fl);
    } while (rc != 0 && errno == EINTR && command == F_OFD_SETLKW);
    if (rc != 0) return base::fail("该任务正被另一个客户端使用", base::ErrorKind::TaskLocked);
    if (!stillNamed(fd.get(), lockPath)) continue;
    // Only the lock holder writes `path`, so any temporary file of its saves
    // still here belongs to a run that was killed.
    base::removeStaleTemps(path);
    return TaskLock(fd.release(), lockPath);
  }
  return base::fail("该任务正被另一个客户端使用", base::ErrorKind::TaskLocked);
}

}  // namespace

base::Result<FileInfo> pathInfo(const std::string& path) { return statPath(path, false); }
base::Result<FileInfo> followedPathInfo(const std::string& path) { return statPath(path, true); }

base::Result<FileInfo> openFileInfo(base::FileHandle fd, const std::string& what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::systemError("stat", what, errno));
  return infoOf(st);
}

base::Status resizeFile(base::FileHandle fd, int64_t size, const std::string& what) {
  if (::ftruncate(fd, size) != 0) return base::fail(base::systemError("truncate", what, errno));
  return {};
}

base::Status applyUserMode(base::FileHandle fd, const std::string& what) {
  if (::fchmod(fd, 0666 & ~currentUmask()) != 0) return base::fail(base::systemError("chmod", what, errno));
  return {};
}

base::Status applyUserMode(const std::string& path) {
  if (::chmod(path.c_str(), 0666 & ~currentUmask()) != 0) return base::fail(base::systemError("chmod", path, errno));
  return {};
}

base::Status makeStartable(base::FileHandle fd, const std::string& what) {
  if (::fchmod(fd, 0700) != 0) return base::fail(base::systemError("chmod", what, errno));
  return {};
}

std::optional<int64_t> freeSpace(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

base::Result<base::Fd> openSource(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open before it can be refused;
  // reads later block as usual.
  auto fd = openWith(path, O_RDONLY | O_NONBLOCK, "open");
  if (fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

base::Result<base::Fd> openNoFollow(const std::string& path) { return openWith(path, O_RDONLY | O_NOFOLLOW, "open"); }

base::Result<base::Fd> openSourceNoFollow(const std::string& path) {
  auto fd = openWith(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, "open");
  if (fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

base::Result<std::vector<std::string>> folderNames(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return base::fail(base::systemError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(d.get());
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return base::fail(base::systemError("readdir", dir, errno));
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::optional<base::Fd>> createUnnamed(const std::string& dir) {
  base::Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return std::optional<base::Fd>(std::move(fd));
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::optional<base::Fd>();
  return base::fail(base::systemError("open", dir, errno));
}

base::Status linkUnnamed(base::FileHandle fd, const std::string& path) {
  // Linking by the descriptor's /proc name needs no privilege, unlike
  // AT_EMPTY_PATH; link() never replaces an existing name.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return base::fail(base::systemError("link", path, errno));
  }
  return {};
}

base::Status seekTo(base::FileHandle fd, int64_t offset, const std::string& what) {
  if (::lseek(fd, offset, SEEK_SET) != offset) return base::fail(base::systemError("seek", what, errno));
  return {};
}

base::Result<base::Fd> createSized(const std::string& path, int64_t size) {
  return sized(openWith(path, O_RDWR | O_CREAT | O_EXCL, "open"), path, size);
}

base::Result<base::Fd> replaceSized(const std::string& path, int64_t size) {
  return sized(openWith(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, "open"), path, size);
}

base::Result<base::Fd> openReadWrite(const std::string& path) { return openWith(path, O_RDWR | O_NOFOLLOW, "open"); }

base::Result<base::Fd> openFolder(const std::string& path) {
  return openWith(path, O_RDONLY | O_DIRECTORY, "open");
}

base::Result<std::optional<base::Fd>> openFolderBelow(base::FileHandle folder, std::string_view relative) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  base::Fd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!current) return base::fail(base::systemError("open", ".", errno));
  size_t start = 0;
  while (start < relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string element(relative.substr(start, slash - start));
    const std::string_view sofar = relative.substr(0, slash);
    start = slash + 1;
    if (element.empty()) continue;
    int fd = ::openat(current.get(), element.c_str(), kFlags);
    int err = errno;
    if (fd < 0 && err == ENOENT) {
      if (::mkdirat(current.get(), element.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::fail(base::systemError("mkdir", sofar, errno));
      }
      fd = ::openat(current.get(), element.c_str(), kFlags);
      err = errno;
    }
    // O_NOFOLLOW meets a link with ELOOP, O_DIRECTORY a file with ENOTDIR:
    // which one stands there decides.
    struct stat st {};
    if (fd < 0 && (err == ELOOP || err == ENOTDIR) &&
        ::fstatat(current.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return std::optional<base::Fd>();
    }
    if (fd < 0) return base::fail(base::systemError("open", sofar, err));
    current = base::Fd(fd);
  }
  return std::optional<base::Fd>(std::move(current));
}

// /proc/self/fd/N is the open folder itself, whatever has been renamed or
// linked above it since it was opened.
std::string entryThrough(base::FileHandle folder, std::string_view name) {
  std::string out = "/proc/self/fd/" + std::to_string(folder);
  if (!name.empty()) out += "/" + std::string(name);
  return out;
}

std::string openFilePath(base::FileHandle fd) { return entryThrough(fd, ""); }

base::Result<size_t> readSome(base::FileHandle fd, char* buf, size_t n, const std::string& what) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::fail(base::systemError("read", what, errno));
  }
}

base::Result<size_t> readAt(base::FileHandle fd, char* buf, size_t n, int64_t offset, const std::string& what) {
  size_t have = 0;
  while (have < n) {
    ssize_t got = ::pread(fd, buf + have, n - have, offset + static_cast<int64_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(base::systemError("read", what, errno));
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  return have;
}

base::Status writeAt(base::FileHandle fd, std::string_view bytes, int64_t offset, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::systemError("write", what, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

base::Status flushFile(base::FileHandle fd, const std::string& what) {
  if (::fdatasync(fd) != 0) return base::fail(base::systemError("sync", what, errno));
  return {};
}

base::Status flushFileSystemOf(base::FileHandle fd, const std::string& what) {
  if (::syncfs(fd) != 0) return base::fail(base::systemError("sync", what, errno));
  return {};
}

void startWriteBack(base::FileHandle fd, int64_t offset, int64_t length) {
  if (length > 0) ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

base::Status preallocate(base::FileHandle fd, int64_t size, const std::string& what) {
  if (size <= 0) return {};
  int rc = 0;
  do {
    rc = ::fallocate(fd, 0, 0, size);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 || (errno != ENOSPC && errno != EDQUOT)) return {};
  return base::fail(base::systemError("fallocate", what, errno));
}

base::Status closeFile(base::Fd& fd, const std::string& what) {
  if (::fsync(fd.get()) != 0) return base::fail(base::systemError("sync", what, errno));
  if (::close(fd.release()) != 0) return base::fail(base::systemError("close", what, errno));
  return {};
}

base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::fail(base::systemError("remove", path, errno));
}

std::string fileStamp(base::FileHandle fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  if (st.st_ctim.tv_sec == 0 && st.st_ctim.tv_nsec == 0) return {};
  const uint64_t ino = static_cast<uint64_t>(st.st_ino);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  char buf[160];
  std::snprintf(buf, sizeof buf, "%" PRIx64 ":%" PRIx32 ":%" PRIx32 ":%" PRId64 ":%" PRId64 ":%" PRIu32 ":%" PRIu32,
                static_cast<uint64_t>(st.st_dev), static_cast<uint32_t>(ino >> 32), static_cast<uint32_t>(ino),
                fileTime(st.st_mtim), fileTime(st.st_ctim), static_cast<uint32_t>(size >> 32),
                static_cast<uint32_t>(size));
  return buf;
}

bool stampIsRacy(std::string_view stamp, const std::string& recordPath) {
  int64_t written = 0;
  struct stat rec {};
  if (!stampWriteTime(stamp, written) || ::stat(recordPath.c_str(), &rec) != 0) return true;
  // The record's own modification time is when it was written, by the same
  // clock that stamps files; a file written at or after that moment (to the
  // resolution of its times) may differ from what the record describes.
  const int64_t resolution = written % kSecond100ns == 0 ? kCoarseResolution : kFineResolution;
  return written + resolution > fileTime(rec.st_mtim);
}

TaskLock& TaskLock::operator=(TaskLock&& o) noexcept {
  if (this != &o) {
    unlock();
    fd_ = o.fd_;
    lockPath_ = std::move(o.lockPath_);
    o.fd_ = -1;
  }
  return *this;
}

void TaskLock::removeAndUnlock() {
  if (fd_ < 0) return;
  // Only while the name is still ours: never another holder's newer file.
  if (stillNamed(fd_, lockPath_)) ::unlink(lockPath_.c_str());
  unlock();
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

base::Result<TaskLock> lockTask(const std::string& path) { return lockWith(path, F_OFD_SETLK); }
base::Result<TaskLock> waitLockTask(const std::string& path) { return lockWith(path, F_OFD_SETLKW); }

base::Status moveCompleted(const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return base::fail(base::systemError("rename", from, errno));
  // File systems without RENAME_NOREPLACE: link() refuses an existing target too.
  if (::link(from.c_str(), to.c_str()) != 0) return base::fail(base::systemError("link", to, errno));
  ::unlink(from.c_str());
  return {};
}

base::Result<bool> renameNoReplace(const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return base::fail(base::systemError("rename", from, errno));
  // File systems without RENAME_NOREPLACE: link() refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return base::fail(base::systemError("link", to, errno));
  }
  ::unlink(from.c_str());
  return true;
}

base::Result<bool> exchangeNames(const std::string& a, const std::string& b) {
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno == ENOENT) return false;
  return base::fail(base::systemError("rename", a, errno));
}

base::Status flushFolderOf(const std::string& path) {
  std::string dir = base::dirName(path);
  base::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return base::fail(base::systemError("open", dir, errno));
  if (::fsync(d.get()) != 0) return base::fail(base::systemError("sync", dir, errno));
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
