// The file operations transfers rely on, behind one platform-neutral face:
// opening sources and part files, positioned reads and writes, flushing, the
// file stamp, the never-waiting task lock and the two ways to move a finished
// file into place. Each platform has its own file_ops_<platform>.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/handles.h"

namespace kestil::client {

// What one look at a path or an open file tells.
struct FileInfo {
  bool exists = false;
  bool regular = false;
  bool directory = false;
  int64_t size = 0;
  int64_t modified = 0;  // last write, 100-ns units since 1601
  int64_t allocated = 0;  // bytes the file system has given it (less than size when sparse)
  bool link = false;  // a symbolic link (only from pathInfo, which does not follow it)
  uint32_t mode = 0;  // permission bits
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t modifiedNs = 0;  // last write, nanoseconds since 1970-01-01 UTC
};

// The same file system object with the same size: what a file opened later
// must still be to count as the one examined earlier.
inline bool sameFile(const FileInfo& a, const FileInfo& b) {
  return a.exists && b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size;
}

// The entry itself, links not followed; a missing entry is exists = false, not an error.
base::Result<FileInfo> pathInfo(const std::string& path);
// The entry after following links; a missing entry is exists = false.
base::Result<FileInfo> followedPathInfo(const std::string& path);
base::Result<FileInfo> openFileInfo(base::FileHandle fd, const std::string& what);

// A folder opened once, and the entries below it reached through that
// descriptor without following links: nothing a link, a rename or a race
// puts in a path leads outside it.
// Opens a folder the user named (links in that path are the user's own).
base::Result<base::Fd> openFolder(const std::string& path);
// Opens the folder `relative` ("/" between elements) below the open folder
// `folder`, creating missing elements (0700), never following a link; nullopt
// when an element is a link.
base::Result<std::optional<base::Fd>> openFolderBelow(base::FileHandle folder, std::string_view relative);
// The entry `name` of an open folder as a path that reaches it through the
// descriptor, so no element above it is looked up again. Operations on it
// that would follow a link at `name` itself must refuse one.
std::string entryThrough(base::FileHandle folder, std::string_view name);

// Opens a source for reading without ever blocking on a pipe or device.
base::Result<base::Fd> openSource(const std::string& path);
// Opens a regular file for reading; a link at `path` is refused.
base::Result<base::Fd> openNoFollow(const std::string& path);
// openSource, but a link at `path` is refused rather than followed.
base::Result<base::Fd> openSourceNoFollow(const std::string& path);
// The names in a folder, "." and ".." left out, in ascending byte order.
base::Result<std::vector<std::string>> folderNames(const std::string& dir);
// A new file (0600) in `dir` that has no name yet, so that nothing is left
// behind if the process dies before it is finished; nullopt where the file
// system cannot make one. linkUnnamed gives it `path`, never replacing an
// existing file.
base::Result<std::optional<base::Fd>> createUnnamed(const std::string& dir);
base::Status linkUnnamed(base::FileHandle fd, const std::string& path);
// A path that reaches the open file itself, for a call that takes a path
// (a file without a name has no other); good while `fd` stays open.
std::string openFilePath(base::FileHandle fd);
// Moves the descriptor's position to `offset` from the start.
base::Status seekTo(base::FileHandle fd, int64_t offset, const std::string& what);
// Creates a new file (0600) of `size` bytes; fails when the name exists.
base::Result<base::Fd> createSized(const std::string& path, int64_t size);
// Creates or empties a file (0600) and gives it `size` bytes; a link at
// `path` is refused, never written through.
base::Result<base::Fd> replaceSized(const std::string& path, int64_t size);
// A link at `path` is refused.
base::Result<base::Fd> openReadWrite(const std::string& path);

// Reads up to `n` bytes from the descriptor's position; 0 at the end.
base::Result<size_t> readSome(base::FileHandle fd, char* buf, size_t n, const std::string& what);
// Reads up to `n` bytes at `offset`; fewer only at the end of the file.
base::Result<size_t> readAt(base::FileHandle fd, char* buf, size_t n, int64_t offset, const std::string& what);
// Writes all of `bytes` at `offset`, leaving the descriptor's position alone.
base::Status writeAt(base::FileHandle fd, std::string_view bytes, int64_t offset, const std::string& what);
// Returns once the file's data is on disk.
base::Status flushFile(base::FileHandle fd, const std::string& what);
// Returns once the data of every file on the file system that holds `fd`
// is on disk: one flush for many files written side by side (GroupFlush).
base::Status flushFileSystemOf(base::FileHandle fd, const std::string& what);
// Starts putting a written range on disk without waiting for it, so that a
// later flushFile finds little left to do. Only a hint: nothing fails.
void startWriteBack(base::FileHandle fd, int64_t offset, int64_t length);
// Gives the file its blocks for the first `size` bytes up front, so writes
// into it allocate nothing on the way. A file system that cannot do this
// leaves the file as it was; a full disk is an error.
base::Status preallocate(base::FileHandle fd, int64_t size, const std::string& what);
// Flushes and closes; either failure is returned.
base::Status closeFile(base::Fd& fd, const std::string& what);
// Gives the file exactly `size` bytes, cutting or zero-extending its end.
base::Status resizeFile(base::FileHandle fd, int64_t size, const std::string& what);
// Gives a finished download the permissions any new file of this user gets
// (0666 less the umask); part files and records stay owner-only until then.
base::Status applyUserMode(base::FileHandle fd, const std::string& what);
base::Status applyUserMode(const std::string& path);
// Lets only the owner read, write and start the file (a downloaded program).
base::Status makeStartable(base::FileHandle fd, const std::string& what);
// Bytes an unprivileged user can still write in the file system holding
// `dir`; nullopt when that cannot be told.
std::optional<int64_t> freeSpace(const std::string& dir);
// Removes a file name; a missing one is not an error.
base::Status removeFile(const std::string& path);

// "%x:%x:%x:%d:%d:%d:%d": device, inode high and low words, last write and
// change time in 100-ns units since 1601, size high and low words. Empty when
// the file cannot be examined or reports no change time; an empty stamp
// switches every stamp-based shortcut off.
std::string fileStamp(base::FileHandle fd);

// True when a record that holds `stamp` and lives in `recordPath` was written
// too soon after the file's last write for the stamp to prove anything: a
// same-size rewrite within the file system's time resolution (whole seconds
// on many file systems, two on FAT) leaves the stamp as it was. Such a record
// is "racily clean" and its stamp match must not be trusted. A record that
// cannot be examined counts as racy.
bool stampIsRacy(std::string_view stamp, const std::string& recordPath);

// An exclusive lock on the first byte of `path` + ".lock" (a link there is
// refused). Never waits; held
// until the object is destroyed (or the process ends). A lock is only taken
// on the file that still has the lock file's name once it is held, so a
// holder may remove the lock file when the task is over: whoever opened the
// old file meanwhile finds it gone and starts again on a new one.
class TaskLock {
 public:
  TaskLock() = default;
  TaskLock(base::FileHandle fd, std::string lockPath) : fd_(fd), lockPath_(std::move(lockPath)) {}
  TaskLock(TaskLock&& o) noexcept : fd_(o.fd_), lockPath_(std::move(o.lockPath_)) { o.fd_ = base::kNoFileHandle; }
  TaskLock& operator=(TaskLock&& o) noexcept;
  TaskLock(const TaskLock&) = delete;
  TaskLock& operator=(const TaskLock&) = delete;
  ~TaskLock() { unlock(); }
  void unlock();
  // Removes the lock file while still holding it, then unlocks: for a task
  // that is over, so that nothing of it stays beside the user's files.
  void removeAndUnlock();

 private:
  base::FileHandle fd_ = base::kNoFileHandle;
  std::string lockPath_;
};
// Fails at once with "该任务正被另一个客户端使用" when another holder has it.
base::Result<TaskLock> lockTask(const std::string& path);
// The same lock, but waits for the other holder: for short read-modify-write
// cycles such as saving config.json, where giving up would lose a change.
base::Result<TaskLock> waitLockTask(const std::string& path);

// Moves a finished file into place; fails when the target exists.
base::Status moveCompleted(const std::string& from, const std::string& to);
// Replaces the target and returns once the move is on disk.
base::Status replaceCompleted(const std::string& from, const std::string& to);

// The moves behind the rules for the user's names (client/files/user_files.h),
// each one step of the file system, so nothing can land between a check and
// the act. Links at either name are moved, never followed.
// Gives `from` the name `to` unless something has that name: false then.
base::Result<bool> renameNoReplace(const std::string& from, const std::string& to);
// Swaps what the two names hold; false when either name is missing.
// A file system that cannot swap fails (the caller then keeps what is there).
base::Result<bool> exchangeNames(const std::string& a, const std::string& b);
// Returns once the names in the folder holding `path` are on disk.
base::Status flushFolderOf(const std::string& path);

}  // namespace kestil::client
