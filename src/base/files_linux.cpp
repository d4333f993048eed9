// The file primitives of base/files.h on Linux: descriptors, owner-only
// folders, whole-file reads and atomic replacement.
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "base/crypto.h"

namespace kestil::base {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // Closes the current descriptor before taking the other's; the self check stops a self-move
    // from closing the descriptor it would keep.
    reset();
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // An existing folder is left with its permissions; `mode` applies only to folders this call
    // creates.
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  // Parents are created first, recursing until dirName reaches "." or "/", which are never
  // created.
  if (parent != path && parent != "." && parent != "/") {
    if (auto st2 = makeDirs(parent, mode); !st2) return st2;
  }
  // EEXIST is accepted because the folder may appear between the stat above and this call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(systemError("mkdir", path, errno));
  return {};
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(systemError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// A process killed between creating and renaming its temporary file leaves it
// behind; the name carries a tag of the target so that whoever next holds the
// target's lock can tell its own litter from anything else in the folder.
std::string tempPrefix(const std::string& path) {
  // The tag is the first 12 hex digits (6 bytes) of the SHA-256 of the base name, so every write
  // of one name shares a prefix.
  return ".kestil-" + hexEncode(bytesOf(sha256(baseName(path)))).substr(0, 12) + "-";
}

bool allDigits(std::string_view s) {
  // At most ten digits, matching the number tempPathFor reduces modulo 10'000'000'000.
  return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> staleTemps(const std::string& path) {
  const std::string prefix = tempPrefix(path);
  std::error_code ec;
  std::vector<std::string> stale;
  // A folder that cannot be opened sets `ec` instead of throwing, and yields no names.
  for (const auto& e : std::filesystem::directory_iterator(dirName(path), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && allDigits(std::string_view(name).substr(prefix.size()))) {
      stale.push_back(joinPath(dirName(path), name));
    }
  }
  return stale;
}

void removeStaleTemps(const std::string& path) {
  for (const std::string& stale : staleTemps(path)) ::unlink(stale.c_str());
}

std::string tempPathFor(const std::string& path) {
  uint64_t number = 0;
  if (auto rnd = randomBytes(8); rnd) std::memcpy(&number, rnd->data(), sizeof number);
  return joinPath(dirName(path), tempPrefix(path) + std::to_string(number % 10'000'000'000ULL));
}

Status writeFileAtomic(const std::string& path, std::string_view bytes) { return writeFileAtomicWith(path, bytes, {}); }

Status writeFileAtomicWith(const std::string& path, std::string_view bytes, const AtomicWrite& how) {
  std::string dir = dirName(path);
  if (auto st = makeDirs(dir); !st) return st;
  // Checked here so that a failing random source stops the write, instead of tempPathFor falling
  // back to the number 0.
  if (auto rnd = randomBytes(8); !rnd) return fail(rnd.error());
  std::string tmp = tempPathFor(path);
  // O_EXCL makes a name clash fail instead of writing into an existing file; the umask narrows
  // 0600 here, which is why fchmod sets the bits below.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(systemError("open", tmp, errno));
  // Destroyed before `fd`, so every early return unlinks the temporary name; after the rename that
  // name is gone, so `keep` is set.
  struct Cleanup {
    std::string name;
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlink(name.c_str());
    }
  } cleanup{tmp};
  if (::fchmod(fd.get(), static_cast<mode_t>(how.mode)) != 0) return fail(systemError("chmod", tmp, errno));
  size_t off = 0;
  while (off < bytes.size()) {
    // A write may take fewer bytes than asked; the loop resumes at `off` and retries after EINTR.
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", tmp, errno));
    }
    off += static_cast<size_t>(n);
  }
  // The contents reach the disk before the rename, so a crash leaves either the old file or the
  // whole new one under `path`.
  if (::fsync(fd.get()) != 0) return fail(systemError("sync", tmp, errno));
  // Released from `fd` so that a close failure is reported and the descriptor is not closed twice.
  if (::close(fd.release()) != 0) return fail(systemError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(systemError("rename", tmp, errno));
  cleanup.keep = true;
  // A failure in this step is returned even though `path` already holds the new contents.
  if (how.flushFolder) {
    Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fail(systemError("open", dir, errno));
    if (::fsync(folder.get()) != 0) return fail(systemError("sync", dir, errno));
  }
  return {};
}

}  // namespace kestil::base
