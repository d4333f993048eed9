#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/crypto.h"
#include "base/files.h"
#include "clientinstall/made_paths.h"

namespace kestil::clientinstall {

base::Status makeFolders(const std::string& path, unsigned mode, std::vector<std::string>& made) {
  const std::string clean = base::cleanPath(path);
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = clean.find('/', pos + 1);
    const std::string partial = clean.substr(0, pos);
    struct stat st {};
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) == 0) {
      made.push_back(partial);
    } else if (int err = errno; err != EEXIST && !(::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      // Some file systems refuse with EACCES even where the folder exists.
      return base::fail(base::systemError("mkdir", partial, err));
    }
  }
  struct stat st {};
  if (::stat(clean.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::fail(base::systemError("mkdir", clean, ENOTDIR));
  return {};
}

void removeEmptyFolders(const std::vector<std::string>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}

namespace {

// Our own files are desktop entries and an icon; anything larger is not ours.
constexpr off_t kLargestMade = 16 << 20;

// Whether the entry `name` of the open folder is `made`; links not followed.
bool isMade(int folder, const std::string& name, const std::string& linkFolder, const MadeThing& made) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (made.link) {
    if (!S_ISLNK(st.st_mode)) return false;
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(folder, name.c_str(), buf, sizeof buf);
    if (n < 0 || n == static_cast<ssize_t>(sizeof buf)) return false;
    std::string target(buf, static_cast<size_t>(n));
    if (!target.starts_with("/")) target = base::joinPath(linkFolder, target);
    return base::cleanPath(target) == base::cleanPath(made.target);
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kLargestMade) return false;
  base::Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return false;
  base::Sha256 hash;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    hash.update(buf, static_cast<size_t>(n));
  }
  return base::hexEncode(base::bytesOf(hash.finish())) == made.sha256;
}

// Moves the entry `name` to the fresh private name `aside`. A file system
// that cannot promise not to replace (EINVAL) gets a plain rename: nothing
// else is at a name made a moment ago from random bytes.
int moveAside(int folder, const std::string& name, const std::string& aside) {
  if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  return ::renameat(folder, name.c_str(), folder, aside.c_str()) == 0 ? 0 : errno;
}

// Gives the entry at `aside` its name back, never replacing what has taken
// the name meanwhile; the fallback links it, which never replaces either.
int putBack(int folder, const std::string& aside, const std::string& name) {
  if (::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(folder, aside.c_str(), folder, name.c_str(), 0) != 0) return errno;
  ::unlinkat(folder, aside.c_str(), 0);
  return 0;
}

// A private name beside the entry: hidden, and of a form no sweep of our
// temporary files ever removes, since a user's entry may have to stay there.
std::string privateName() {
  uint64_t number = 0;
  if (auto rnd = base::randomBytes(8); rnd) std::memcpy(&number, rnd->data(), sizeof number);
  return ".kestil-uninstall-" + std::to_string(number);
}

}  // namespace

base::Result<std::string> removeIfStillMade(const std::string& path, const MadeThing& made) {
  const std::string folderPath = base::dirName(path), name = base::baseName(path);
  base::Fd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return base::fail(base::systemError("open", folderPath, errno));
  }
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::string();
    return base::fail(base::systemError("stat", path, errno));
  }
  // What plainly is not ours is not even moved.
  if (!isMade(folder.get(), name, folderPath, made)) return path;
  const std::string aside = privateName();
  if (int err = moveAside(folder.get(), name, aside); err != 0) {
    if (err == ENOENT) return std::string();
    return base::fail(base::systemError("rename", path, err));
  }
  // Checked again under the private name, where nobody else puts anything:
  // what is removed is what was checked.
  if (isMade(folder.get(), aside, folderPath, made)) {
    if (::unlinkat(folder.get(), aside.c_str(), 0) != 0) return base::fail(base::systemError("remove", path, errno));
    return std::string();
  }
  if (putBack(folder.get(), aside, name) != 0) return base::joinPath(folderPath, aside);
  return path;
}

}  // namespace kestil::clientinstall
