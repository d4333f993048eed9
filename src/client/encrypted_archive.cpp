/*
 * Packs a folder or a list of files into a ZIP archive written to the caller's descriptor, then
 * returns a digest of the finished archive. Both entry points first list the files with one stat
 * each. writeArchive then gives base::writeZip the entries and a FilesContent, which the writer
 * drives entry by entry through open, read and end. Each step checks that the file still matches
 * its listing, so any change during packing fails the whole archive with the caller's message.
 */
#include "client/encrypted_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/zip_writer.h"
#include "client/upload_read.h"

namespace kestil::client {

namespace {

// One file to pack: its path on disk, its ZIP entry and its full modification time. The entry
// keeps only whole seconds, so the nanoseconds that the change checks need are kept here.
struct PackedFile {
  std::string path;
  base::ZipEntry entry;
  struct timespec mtime {};
};

bool sameTime(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The files' bytes for the ZIP writer: each is opened when its entry is
// written and must still be the file that was listed when it ends.
class FilesContent : public base::ZipContent {
 public:
  // Holds references to the context, the file list and the progress callback, so all three must
  // outlive it. The sum of the listed sizes becomes the total in every progress call.
  FilesContent(const base::Context& ctx, const std::vector<PackedFile>& files, const char* changed,
               const PackProgress& progress)
      : ctx_(ctx), files_(files), changed_(changed), progress_(progress) {
    for (const PackedFile& f : files_) total_ += f.entry.size;
  }

  // Called by the writer before entry i. O_NOFOLLOW makes a symlink at the path fail to open, and
  // O_NONBLOCK keeps a FIFO from blocking the open; such files then fail the S_ISREG test. A size
  // or time that differs from the listing returns the changed message.
  base::Status open(size_t i) override {
    if (auto st = ctx_.err(); !st) return st;
    const PackedFile& f = files_[i];
    index_ = i;
    fd_ = base::Fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd_) return base::fail(base::systemError("open", f.path, errno));
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return base::fail(base::systemError("stat", f.path, errno));
    if (!S_ISREG(st.st_mode) || st.st_size != f.entry.size || !sameTime(st.st_mtim, f.mtime)) return base::fail(changed_);
    return {};
  }

  // Retries reads cut short by a signal. done_ grows across all files, so progress covers the
  // whole archive: 300 bytes read from a 100-byte and a 400-byte file reports 300 of 500. A read
  // of 0 reports nothing.
  base::Result<size_t> read(char* buf, size_t n) override {
    if (auto st = ctx_.err(); !st) return std::unexpected(st.error());
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) {
        done_ += got;
        if (progress_ && got > 0) progress_(done_, total_);
        return static_cast<size_t>(got);
      }
      if (errno != EINTR) return base::fail(base::systemError("read", files_[index_].path, errno));
    }
  }

  // The descriptor is stat-ed before it is closed, and it is closed whether or not the checks
  // pass. The copied count, current size and time must all equal the listing, so a file that grew,
  // shrank or was rewritten while being copied fails.
  base::Status end(size_t i, int64_t copied) override {
    const PackedFile& f = files_[i];
    struct stat st {};
    const bool stat = ::fstat(fd_.get(), &st) == 0;
    fd_.reset();
    if (!stat || copied != f.entry.size || st.st_size != f.entry.size || !sameTime(st.st_mtim, f.mtime)) {
      return base::fail(changed_);
    }
    return {};
  }

 private:
  const base::Context& ctx_;
  const std::vector<PackedFile>& files_;
  const char* changed_;
  const PackProgress& progress_;
  base::Fd fd_;
  size_t index_ = 0;
  int64_t done_ = 0;
  int64_t total_ = 0;
};

PackedFile packed(std::string path, std::string name, const struct stat& st) {
  PackedFile f;
  f.path = std::move(path);
  f.entry = base::ZipEntry{std::move(name), st.st_size, st.st_mtim.tv_sec, st.st_mode};
  f.mtime = st.st_mtim;
  return f;
}

// Writes the archive, then hashes it from the start.
base::Result<std::string> writeArchive(const base::Context& ctx, const std::vector<PackedFile>& files, int fd,
                                       const char* changed, const PackProgress& progress) {
  std::vector<base::ZipEntry> entries;
  for (const PackedFile& f : files) entries.push_back(f.entry);
  FilesContent content(ctx, files, changed, progress);
  if (auto st = base::writeZip(fd, entries, content); !st) return std::unexpected(st.error());
  // The digest reads from the current position, so the descriptor is rewound to the archive's
  // start first.
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::fail(base::systemError("seek", "archive", errno));
  return digestFile(ctx, fd);
}

}  // namespace

base::Result<std::string> packFolder(const base::Context& ctx, const std::string& folder, int fd,
                                     const PackProgress& progress) {
  const std::string root = base::absolutePath(folder);
  std::vector<PackedFile> files;
  // Symlinks fail the pack, directories add no entry, and anything not regular fails. A root that
  // is itself a regular file also fails, since it would have no name inside the archive.
  auto walked = walkTree(ctx, root, [&](const std::string& path, const struct stat& st) -> base::Status {
    if (S_ISLNK(st.st_mode)) return base::fail("加密目录不支持符号链接");
    if (S_ISDIR(st.st_mode)) return {};
    if (!S_ISREG(st.st_mode) || path == root) return base::fail("目录包含特殊文件");
    // Entry names are relative to the root: with root /home/a, /home/a/x/y.txt becomes x/y.txt.
    // With root /, only the leading slash is dropped.
    files.push_back(packed(path, path.substr(root == "/" ? 1 : root.size() + 1), st));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // An archive of nothing would be sealed and shared as an empty download.
  if (files.empty()) return base::fail("目录为空");
  return writeArchive(ctx, files, fd, "打包时源文件发生变化，请重试", progress);
}

base::Result<std::string> packSelection(const base::Context& ctx, const std::vector<SelectionFile>& selection, int fd,
                                        const PackProgress& progress) {
  const char* const changed = "所选文件发生变化，请重试";
  std::vector<PackedFile> files;
  for (const SelectionFile& s : selection) {
    if (auto st = ctx.err(); !st) return std::unexpected(st.error());
    // Each chosen file must still have the size the selection recorded. The modification time read
    // here is what FilesContent compares against later.
    base::Fd f(::open(s.Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!f) return base::fail(base::systemError("open", s.Path, errno));
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return base::fail(base::systemError("stat", s.Path, errno));
    if (!S_ISREG(st.st_mode) || st.st_size != s.Size) return base::fail(changed);
    files.push_back(packed(s.Path, s.Relative, st));
  }
  return writeArchive(ctx, files, fd, changed, progress);
}

}  // namespace kestil::client
