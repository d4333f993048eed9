// File primitives with the product's rules: owner-only folders and files, and
// whole-file replacement that never leaves a partial file behind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestil::base {

// Errors carry the system's text in the form "op path: reason".
Error systemError(std::string_view op, std::string_view path, int err);

// Creates the folder and its parents with permissions `mode` (as the umask
// allows); owner-only unless a caller asks for more.
Status makeDirs(const std::string& path, unsigned mode = 0700);
// The whole file; a missing file is an error of kind NotFound.
Result<std::string> readFile(const std::string& path);
// Writes through ".kestil-<tag>-<random>" in the same folder (0600, flushed),
// the tag naming `path`, then renames it onto `path`. The temporary name is
// gone on every way out the process lives through.
Status writeFileAtomic(const std::string& path, std::string_view bytes);
// writeFileAtomic with other permission bits, and, with flushFolder, the
// folder flushed after the rename so that the new name survives a crash too.
struct AtomicWrite {
  unsigned mode = 0600;
  bool flushFolder = false;
};
Status writeFileAtomicWith(const std::string& path, std::string_view bytes, const AtomicWrite& how);
// A fresh name of the form writeFileAtomic's temporary files have for
// `path`, in its folder: what removeStaleTemps(path) sweeps.
std::string tempPathFor(const std::string& path);
// Removes the temporary files that writes of `path` left when their process
// was killed. Only for a caller that alone writes `path` (its lock holder).
void removeStaleTemps(const std::string& path);
// The temporary files removeStaleTemps(path) would remove, for a caller that
// must say what it removed.
std::vector<std::string> staleTemps(const std::string& path);
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);
std::string joinPath(std::string_view a, std::string_view b);
// The path with ".", ".." and repeated or trailing separators folded away
// lexically; "." for an empty one.
std::string cleanPath(std::string_view path);
// The path made absolute against the working folder, then cleaned.
std::string absolutePath(std::string_view path);

// An owned file descriptor, closed on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

}  // namespace kestil::base
