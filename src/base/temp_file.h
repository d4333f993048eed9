// Temporary files that never outlive the operation that made them: created
// owner-only under a fresh random name, removed on every way out unless the
// owner keeps them (after renaming them into place).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace kestil::base {

class TempFile {
 public:
  // dir/prefix + random characters + suffix, opened for reading and writing
  // with mode 0600; the folder must exist.
  static Result<TempFile> create(const std::string& dir, std::string_view prefix, std::string_view suffix = {});
  // A temporary file for work on `target`, named as tempPathFor(target): one
  // that a killed process leaves is removed by the next holder of the
  // target's task lock, so the caller must hold that lock.
  static Result<TempFile> forTarget(const std::string& target);

  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) { o.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Flushes to disk and closes; the name stays until the object goes.
  Status finish();
  // The file was moved into place under another name: nothing to remove.
  void keep() { path_.clear(); }

 private:
  TempFile(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  Fd fd_;
};

// Writes all of `data`, retrying short writes and interruptions.
Status writeAll(int fd, const char* data, size_t n, std::string_view name);

}  // namespace kestil::base
