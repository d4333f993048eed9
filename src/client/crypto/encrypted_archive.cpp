#include "client/crypto/encrypted_archive.h"

#include "base/files.h"
#include "base/zip_writer.h"
#include "client/files/file_ops.h"
#include "client/core/file_read.h"
#include "client/files/walk.h"

namespace kestil::client {

namespace {

struct PackedFile {
  std::string path;
  base::ZipEntry entry;
  FileInfo listed;
};

// Still the file that was listed, with the size and time it had then.
bool unchanged(const FileInfo& now, const FileInfo& listed) {
  return now.regular && sameFile(now, listed) && now.modifiedNs == listed.modifiedNs;
}

// The files' bytes for the ZIP writer: each is opened when its entry is
// written, without following a link, and must be the file that was listed
// both then and when it ends.
class FilesContent : public base::ZipContent {
 public:
  FilesContent(const base::Context& ctx, const std::vector<PackedFile>& files, const char* changed,
               const PackProgress& progress)
      : ctx_(ctx), files_(files), changed_(changed), progress_(progress) {
    for (const PackedFile& f : files_) total_ += f.entry.size;
  }

  base::Status open(size_t i) override {
    if (auto st = ctx_.err(); !st) return st;
    const PackedFile& f = files_[i];
    index_ = i;
    auto fd = openSourceNoFollow(f.path);
    if (!fd) return pathInfo(f.path).value_or(FileInfo{}).link ? base::fail(changed_) : std::unexpected(fd.error());
    fd_ = std::move(*fd);
    auto now = openFileInfo(fd_.get(), f.path);
    if (!now) return std::unexpected(now.error());
    if (!unchanged(*now, f.listed)) return base::fail(changed_);
    return {};
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    if (auto st = ctx_.err(); !st) return std::unexpected(st.error());
    auto got = readSome(fd_.get(), buf, n, files_[index_].path);
    if (!got) return got;
    done_ += static_cast<int64_t>(*got);
    if (progress_ && *got > 0) progress_(done_, total_);
    return got;
  }

  base::Status end(size_t i, int64_t copied) override {
    const PackedFile& f = files_[i];
    auto now = openFileInfo(fd_.get(), f.path);
    fd_.reset();
    if (!now || copied != f.entry.size || !unchanged(*now, f.listed)) return base::fail(changed_);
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

int64_t unixSeconds(int64_t ns) {
  constexpr int64_t kSecond = 1'000'000'000;
  return ns >= 0 ? ns / kSecond : -((-ns + kSecond - 1) / kSecond);
}

PackedFile packed(std::string path, std::string name, const FileInfo& info) {
  PackedFile f;
  f.path = std::move(path);
  f.entry = base::ZipEntry{std::move(name), info.size, unixSeconds(info.modifiedNs), 0100000u | info.mode};
  f.listed = info;
  return f;
}

// Writes the archive, then hashes it from the start.
base::Result<std::string> writeArchive(const base::Context& ctx, const std::vector<PackedFile>& files, int fd,
                                       const char* changed, const PackProgress& progress) {
  std::vector<base::ZipEntry> entries;
  for (const PackedFile& f : files) entries.push_back(f.entry);
  FilesContent content(ctx, files, changed, progress);
  if (auto st = base::writeZip(fd, entries, content); !st) return std::unexpected(st.error());
  if (auto st = seekTo(fd, 0, "archive"); !st) return std::unexpected(st.error());
  return digestFile(ctx, fd);
}

}  // namespace

base::Result<std::string> packFolder(const base::Context& ctx, const std::string& folder, int fd,
                                     const PackProgress& progress) {
  const std::string root = base::absolutePath(folder);
  std::vector<PackedFile> files;
  auto walked = walkTree(ctx, root, [&](const std::string& path, const FileInfo& st) -> base::Status {
    if (st.link) return base::fail("加密目录不支持符号链接");
    if (st.directory) return {};
    // A file given where a folder was expected says so, as a plain publish does.
    if (path == root) return base::fail(base::format("不是目录：%s", {path}));
    if (!st.regular) return base::fail("目录包含特殊文件");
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
    auto f = openSourceNoFollow(s.Path);
    if (!f) return pathInfo(s.Path).value_or(FileInfo{}).link ? base::fail(changed) : std::unexpected(f.error());
    auto st = openFileInfo(f->get(), s.Path);
    if (!st) return std::unexpected(st.error());
    // The selection's walk saw this file; one put in its place since is not it.
    if (!st->regular || st->size != s.Size || (s.Walked.exists && !sameFile(*st, s.Walked))) return base::fail(changed);
    files.push_back(packed(s.Path, s.Relative, *st));
  }
  return writeArchive(ctx, files, fd, changed, progress);
}

}  // namespace kestil::client
