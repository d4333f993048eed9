/*
 * Creates owner-only temporary files with O_EXCL, retrying up to 100 times while a name is taken.
 * The destructor closes the descriptor and removes the file unless keep() cleared the path first.
 * finish() syncs and closes but leaves the name for the destructor or a later rename.
 */
#include "base/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"

namespace kestil::base {

Result<TempFile> TempFile::create(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto rnd = randomBytes(10);
    if (!rnd) return fail(rnd.error());
    std::string name(prefix);
    // Each of the 10 random bytes picks one of 36 lowercase letters or digits.
    for (unsigned char c : *rnd) name.push_back(kLetters[c % 36]);
    name.append(suffix);
    std::string path = joinPath(dir, name);
    // O_EXCL makes creation fail on an existing name instead of opening someone else's file;
    // EEXIST leads to another name.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return TempFile(std::move(path), std::move(fd));
    if (errno != EEXIST) return fail(systemError("open", path, errno));
  }
  // After 100 taken names, the error reports EEXIST against the prefix with a wildcard.
  return fail(systemError("open", joinPath(dir, std::string(prefix) + "*"), EEXIST));
}

Result<TempFile> TempFile::forTarget(const std::string& target) {
  std::string path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Each attempt asks tempPathFor again, and only EEXIST leads to another attempt.
    path = tempPathFor(target);
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return TempFile(std::move(path), std::move(fd));
    if (errno != EEXIST) return fail(systemError("open", path, errno));
  }
  return fail(systemError("open", path, EEXIST));
}

TempFile::~TempFile() {
  // The descriptor is closed before the name is removed.
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status TempFile::finish() {
  // A file that is already finished, or has been moved from, has no descriptor, so it reports
  // success.
  if (!fd_) return {};
  if (::fsync(fd_.get()) != 0) return fail(systemError("sync", path_, errno));
  // release() hands the descriptor over so that Fd does not close it a second time, and the close
  // result is still checked.
  if (::close(fd_.release()) != 0) return fail(systemError("close", path_, errno));
  return {};
}

Status writeAll(int fd, const char* data, size_t n, std::string_view name) {
  while (n > 0) {
    // write may accept fewer bytes than asked; the loop advances by what it took until `n` reaches
    // zero.
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", name, errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace kestil::base
