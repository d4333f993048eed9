// Encrypted transfers as the engine runs them: the password prompts, the
// envelope cache that lets an interrupted encrypted upload resume with the
// same random values, and opening an envelope after its download.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/temp_file.h"
#include "client/encrypted_archive.h"
#include "client/cloud_transfer.h"
#include "client/encryption.h"
#include "client/engine.h"
#include "client/file_ops.h"
#include "client/language.h"
#include "client/task_history.h"

namespace kestil::client {

namespace {

constexpr auto kReportEvery = std::chrono::milliseconds(150);
constexpr auto kSettle = std::chrono::milliseconds(25);

// "stage" events with bytes done, at 0, at most every 150 ms and at the end,
// so long sealing and opening show movement.
class StageProgress {
 public:
  // The label is translated once here. The given total lasts only until the first callback, since
  // every callback replaces it.
  StageProgress(const Engine& e, std::string_view text, int64_t total)
      : e_(e), text_(Translate(text, e.language())), total_(total) {}
  void start() { report(0); }
  // Always records the latest counts, but reports only when kReportEvery has passed since the last
  // report. That is why finish can still emit a final count this call skipped.
  void operator()(int64_t done, int64_t total) {
    done_ = done;
    total_ = total;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ >= kReportEvery) report(done);
  }
  void finish() { report(done_); }

 private:
  void report(int64_t done) {
    last_ = std::chrono::steady_clock::now();
    Event ev;
    ev.Kind = "stage";
    ev.Text = text_;
    ev.Done = done;
    ev.Total = total_;
    e_.emit(std::move(ev));
  }
  const Engine& e_;
  std::string text_;
  int64_t total_;
  int64_t done_ = 0;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

// OPENSSL_cleanse overwrites the secret's bytes in place before the string is emptied, so clearing
// alone does not leave them in the buffer.
void wipeSecret(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Asks with hidden input. A password that fails validation is wiped before its error is returned,
// so only a valid password leaves here.
base::Result<std::string> askEncryptionPassword(const base::Context& ctx, const Engine& e, std::string_view prompt) {
  auto password = e.ask(ctx, prompt, true);
  if (!password) return password;
  if (auto st = validateEncryptionPassword(*password); !st) {
    wipeSecret(*password);
    return std::unexpected(st.error());
  }
  return password;
}

std::string encryptedUploadsDir(const std::string& configDir) { return base::joinPath(configDir, "encrypted-uploads"); }

// The file name is the task ID of server and key joined by a newline, so one key gets a separate
// envelope on each server.
std::string envelopeCachePath(const std::string& configDir, std::string_view server, std::string_view envelopeKey) {
  return base::joinPath(encryptedUploadsDir(configDir),
                        taskID(std::string(server) + "\n" + std::string(envelopeKey)) + std::string(kEnvelopeSuffix));
}

base::Result<std::string> openDownloadedEnvelope(const base::Context& ctx, const Engine& e, const std::string& envelope,
                                                 std::string_view password) {
  // Starts with a total of 0, which the decrypt callbacks replace. The plain output goes into the
  // envelope's own folder, and the final report is made only on success.
  StageProgress progress(e, "正在本地解密并校验文件", 0);
  progress.start();
  auto plain = decryptEnvelope(ctx, envelope, password, base::dirName(envelope),
                               [&](int64_t done, int64_t total) { progress(done, total); });
  if (plain) progress.finish();
  return plain;
}

namespace {

// The single-file envelope key: the path as given, the stamp, then size and
// modification time, so any change to the source means a new envelope.
base::Result<std::string> singleFileKey(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::fail(base::systemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::systemError("stat", path, errno));
  const std::string stamp = fileStamp(fd.get());
  // Modification time in nanoseconds: 2 s and 5 ns give 2000000005.
  const int64_t mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return path + "\n" + stamp + std::to_string(st.st_size) + " " + std::to_string(mtimeNs);
}

// The cached envelope opens only with the password it was sealed with; that
// is checked before anything is sent.
base::Status checkCachedEnvelope(const std::string& envelope, std::string_view password) {
  base::Fd fd(::open(envelope.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::systemError("open", envelope, errno));
  // Reads the cached envelope and retries on EINTR. If readEnvelope cannot open it with this
  // password, that becomes the resume error.
  Reader read = [&fd, &envelope](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::fail(base::systemError("read", envelope, errno));
    }
  };
  if (!readEnvelope(read, password)) return base::fail("续传需要使用上次的加密密码");
  return {};
}

}  // namespace

// Gives the same cache path that uploadEncrypted uses for this file when no envelope key is
// passed.
base::Result<std::string> fileEnvelopePath(const std::string& configDir, std::string_view server,
                                           const std::string& path) {
  auto key = singleFileKey(path);
  if (!key) return std::unexpected(key.error());
  return envelopeCachePath(configDir, server, *key);
}

base::Result<std::string> Engine::uploadEncrypted(const base::Context& ctx, std::string_view path,
                                                  std::string_view displayName, std::string_view password,
                                                  const std::optional<std::string>& envelopeKey) {
  const std::string source(path);
  std::string key;
  // A key from the caller, as sealArchive passes for archives, takes the place of the file's own
  // key.
  if (envelopeKey) {
    key = *envelopeKey;
  } else {
    auto k = singleFileKey(source);
    if (!k) return std::unexpected(k.error());
    key = std::move(*k);
  }
  const std::string envelope = envelopeCachePath(config_->dir(), config_->server(), key);
  // The cache folder is created first; then the envelope path is locked before it is checked or
  // written.
  if (auto st = base::makeDirs(encryptedUploadsDir(config_->dir())); !st) return std::unexpected(st.error());
  auto lock = lockTask(envelope);
  if (!lock) return std::unexpected(lock.error());

  struct stat cached {};
  // An envelope already in the cache means a resumed upload. It is reused, not sealed again, once
  // the password is shown to open it. Any stat error other than a missing file stops the upload.
  if (::lstat(envelope.c_str(), &cached) == 0) {
    if (auto st = checkCachedEnvelope(envelope, password); !st) return std::unexpected(st.error());
  } else if (errno != ENOENT) {
    return base::fail(base::systemError("stat", envelope, errno));
  } else {
    struct stat src {};
    // If the source cannot be stat-ed, the first report shows a total of 0; the encrypt callbacks
    // then supply their own totals.
    const int64_t size = ::stat(source.c_str(), &src) == 0 ? src.st_size : 0;
    StageProgress progress(*this, "正在本地加密，密码不会发送给服务器", size);
    progress.start();
    auto st = encryptEnvelope(ctx, source, envelope, displayName, password,
                              [&](int64_t done, int64_t total) { progress(done, total); });
    if (!st) return std::unexpected(st.error());
    progress.finish();
    // The upload record is trusted on a resume only when it was written
    // later than the stamp resolution after the envelope's last write.
    if (auto waited = wait(ctx, kSettle); !waited) return std::unexpected(waited.error());
  }

  // The envelope is removed only after a successful upload, so a failed or interrupted one leaves
  // it for the next try.
  auto id = uploadRaw(ctx, envelope, envelopeUploadName(displayName), kEncryptionTag);
  if (id) ::unlink(envelope.c_str());
  return id;
}


namespace {

// Packs into a temporary archive in the cache folder, then seals and uploads
// that archive under the key `keyPrefix` + "\n" + its checksum. The archive
// is removed on every way out.
base::Status sealArchive(const base::Context& ctx, Engine& e, std::string_view tempPrefix,
                         const std::function<base::Result<std::string>(int, const PackProgress&)>& pack,
                         const std::string& uploadName, const std::string& keyPrefix, std::string_view password) {
  const std::string cache = encryptedUploadsDir(e.configStore().dir());
  if (auto st = base::makeDirs(cache); !st) return st;
  auto archive = base::TempFile::create(cache, tempPrefix, ".zip");
  if (!archive) return std::unexpected(archive.error());
  StageProgress progress(e, "正在打包并加密目录", 0);
  progress.start();
  // pack writes the archive to the temporary file's descriptor and returns its checksum. The stage
  // shows 0 as its total until packing reports the real one.
  auto checksum = pack(archive->fd(), [&](int64_t done, int64_t total) { progress(done, total); });
  if (!checksum) return std::unexpected(checksum.error());
  progress.finish();
  if (auto st = archive->finish(); !st) return st;
  // The envelope key ends with the archive's checksum. Packing the same content again under the
  // same prefix therefore finds the envelope cached by an earlier try.
  auto id = e.uploadEncrypted(ctx, archive->path(), uploadName, password, keyPrefix + "\n" + *checksum);
  if (!id) return std::unexpected(id.error());
  return {};
}

}  // namespace

base::Status Engine::publishEncrypted(const base::Context& ctx, std::string_view folder) {
  auto password = askEncryptionPassword(ctx, *this, "设置目录加密密码（至少 6 个字符；密码另行告知接收方）");
  if (!password) return std::unexpected(password.error());
  const std::string given(folder);
  // The upload is named after the folder's last path part, with folder as the fallback when that
  // is empty or /. A folder /home/a/photos gives photos.zip.
  std::string name = base::baseName(base::absolutePath(given));
  if (name.empty() || name == "/") name = "folder";
  auto st = sealArchive(
      ctx, *this, ".folder-", [&](int fd, const PackProgress& p) { return packFolder(ctx, given, fd, p); },
      name + ".zip", "folder:" + given, *password);
  // The password is wiped whether sealing succeeded or not.
  wipeSecret(*password);
  return st;
}

base::Status Engine::encryptSelection(const base::Context& ctx, std::string_view siteName, std::string_view publishKey,
                                      const std::vector<SelectionFile>& files) {
  auto password = askEncryptionPassword(ctx, *this, "设置目录加密密码（至少 6 个字符；密码另行告知接收方）");
  if (!password) return std::unexpected(password.error());
  // Same flow as publishEncrypted, but the files are the given selection. The archive is named
  // after the site, and the caller's publish key is the key prefix.
  auto st = sealArchive(
      ctx, *this, ".selection-", [&](int fd, const PackProgress& p) { return packSelection(ctx, files, fd, p); },
      std::string(siteName) + ".zip", std::string(publishKey), *password);
  wipeSecret(*password);
  return st;
}

}  // namespace kestil::client
