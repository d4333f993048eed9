// Encrypted transfers as the engine runs them: the password prompts, the
// envelope cache that lets an interrupted encrypted upload resume with the
// same random values, and opening an envelope after its download.
#include <chrono>

#include "base/crypto.h"
#include "base/files.h"
#include "base/temp_file.h"
#include "client/crypto/encrypted_archive.h"
#include "client/core/storage.h"
#include "client/crypto/encryption.h"
#include "client/core/engine_core.h"
#include "client/core/stage_progress.h"
#include "client/files/file_ops.h"
#include "client/core/task_history.h"
#include "client/files/walk.h"

namespace kestil::client {

namespace {

constexpr auto kSettle = std::chrono::milliseconds(25);

}  // namespace

void wipeSecret(std::string& secret) {
  if (!secret.empty()) base::wipe(secret.data(), secret.size());
  secret.clear();
}

base::Result<std::string> askEncryptionPassword(const base::Context& ctx, const EngineCore& e,
                                                std::string_view prompt) {
  auto password = e.ask(ctx, PromptKind::Password, prompt);
  if (!password) return password;
  if (auto st = validateEncryptionPassword(*password); !st) {
    wipeSecret(*password);
    return std::unexpected(st.error());
  }
  return password;
}

base::Result<std::string> askNewEncryptionPassword(const base::Context& ctx, const EngineCore& e,
                                                   std::string_view prompt) {
  // A password nobody can check later is typed twice; one that breaks the
  // rule or does not match is asked for again rather than ending the send,
  // up to kPasswordTries in all.
  for (int attempt = 1;; ++attempt) {
    auto password = e.ask(ctx, PromptKind::Password, prompt);
    if (!password) return password;
    base::Status problem = validateEncryptionPassword(*password);
    if (problem) {
      auto again = e.ask(ctx, PromptKind::Password, "再次输入密码以确认");
      if (!again) {
        wipeSecret(*password);
        return again;
      }
      const bool same = *again == *password;
      wipeSecret(*again);
      if (same) return password;
      problem = base::fail("两次输入的密码不一致");
    }
    wipeSecret(*password);
    if (attempt >= kPasswordTries) return std::unexpected(problem.error());
    e.say(problem.error().message());
  }
}

std::string encryptedUploadsDir(const std::string& configDir) { return base::joinPath(configDir, "encrypted-uploads"); }

std::string envelopeCachePath(const std::string& configDir, std::string_view server, std::string_view envelopeKey) {
  return base::joinPath(encryptedUploadsDir(configDir),
                        taskID(std::string(server) + "\n" + std::string(envelopeKey)) + std::string(kEnvelopeSuffix));
}

std::string sealedArchivePath(const std::string& configDir, std::string_view server, std::string_view keyPrefix) {
  std::string path = envelopeCachePath(configDir, server, keyPrefix);
  path.replace(path.size() - kEnvelopeSuffix.size(), kEnvelopeSuffix.size(), ".zip");
  return path;
}

base::Result<std::string> openDownloadedEnvelope(const base::Context& ctx, const EngineCore& e,
                                                 const std::string& envelope, std::string_view password,
                                                 const std::function<std::string(const std::string&)>& nameFor) {
  StageProgress progress(e, "正在本地解密并校验文件", 0);
  progress.start();
  auto plain = decryptEnvelope(ctx, envelope, password, base::dirName(envelope),
                               [&](int64_t done, int64_t total) { progress(done, total); }, nameFor);
  if (plain) progress.finish();
  return plain;
}

namespace {

// The single-file envelope key: the path as given, the stamp, then size and
// modification time, so any change to the source means a new envelope.
struct SingleFile {
  std::string key;
  FileInfo info;  // sealing must find this very file
};

base::Result<SingleFile> singleFileKey(const std::string& path, const std::string& at = {}) {
  const std::string& open = at.empty() ? path : at;
  auto fd = openSource(open);
  if (!fd) return std::unexpected(fd.error());
  auto info = openFileInfo(fd->get(), open);
  if (!info) return std::unexpected(info.error());
  const std::string stamp = fileStamp(fd->get());
  return SingleFile{path + "\n" + stamp + std::to_string(info->size) + " " + std::to_string(info->modifiedNs), *info};
}

// The cached envelope opens only with the password it was sealed with; that
// is checked before anything is sent.
base::Status checkCachedEnvelope(const std::string& envelope, std::string_view password) {
  auto fd = openNoFollow(envelope);
  if (!fd) return std::unexpected(fd.error());
  const int raw = fd->get();
  Reader read = [raw, &envelope](char* buf, size_t n) { return readSome(raw, buf, n, envelope); };
  if (!readEnvelope(read, password)) return base::fail("续传需要使用上次的加密密码");
  return {};
}

}  // namespace

base::Result<std::string> fileEnvelopePath(const std::string& configDir, std::string_view server,
                                           const std::string& path, const std::string& at) {
  auto key = singleFileKey(path, at);
  if (!key) return std::unexpected(key.error());
  return envelopeCachePath(configDir, server, key->key);
}

base::Result<std::string> uploadEncrypted(EngineCore& engine, const base::Context& ctx, std::string_view path,
                                          std::string_view displayName, std::string_view password,
                                          const std::optional<std::string>& envelopeKey) {
  const std::string source(path);
  std::string key;
  std::optional<FileInfo> single;
  if (envelopeKey) {
    key = *envelopeKey;
  } else {
    auto k = singleFileKey(source);
    if (!k) return std::unexpected(k.error());
    key = std::move(k->key);
    single = k->info;
  }
  const std::string envelope = envelopeCachePath(engine.configStore().dir(), engine.configStore().server(), key);
  if (auto st = base::makeDirs(encryptedUploadsDir(engine.configStore().dir())); !st) return std::unexpected(st.error());
  auto lock = lockTask(envelope);
  if (!lock) return std::unexpected(lock.error());

  auto cached = pathInfo(envelope);
  if (!cached) return std::unexpected(cached.error());
  if (cached->exists) {
    if (auto st = checkCachedEnvelope(envelope, password); !st) return std::unexpected(st.error());
  } else {
    const int64_t size = single ? single->size : followedPathInfo(source).value_or(FileInfo{}).size;
    StageProgress progress(engine, "正在本地加密，密码不会发送给服务器", size);
    progress.start();
    auto st = encryptEnvelope(
        ctx, source, envelope, displayName, password, [&](int64_t done, int64_t total) { progress(done, total); },
        single ? &*single : nullptr);
    if (!st) return std::unexpected(st.error());
    progress.finish();
    // The upload record is trusted on a resume only when it was written
    // later than the stamp resolution after the envelope's last write.
    if (auto waited = wait(ctx, kSettle); !waited) return std::unexpected(waited.error());
  }

  auto id = uploadRaw(engine, ctx, envelope, envelopeUploadName(displayName), kEncryptionTag);
  if (id) (void)removeFile(envelope);
  return id;
}


namespace {

// The plain archive being packed. Where the file system can, it has no name
// at all, so a run that is killed leaves no plaintext behind, and sealing
// reads it through its descriptor; elsewhere it is named for the packing's
// task (TempFile::forTarget), removed on every way out the process lives
// through, and the one a killed run left is removed by the next holder of
// the packing's lock.
class PlainArchive {
 public:
  static base::Result<PlainArchive> create(const std::string& dir, const std::string& packing) {
    auto unnamed = createUnnamed(dir);
    if (!unnamed) return std::unexpected(unnamed.error());
    PlainArchive out;
    if (*unnamed) {
      out.unnamed_ = std::move(**unnamed);
      return out;
    }
    auto named = base::TempFile::forTarget(packing);
    if (!named) return std::unexpected(named.error());
    out.named_.emplace(std::move(*named));
    return out;
  }
  int fd() const { return named_ ? named_->fd() : unnamed_.get(); }
  // Packed: the path sealing reads it from.
  base::Result<std::string> finish() {
    if (!named_) return openFilePath(unnamed_.get());
    if (auto st = named_->finish(); !st) return std::unexpected(st.error());
    return named_->path();
  }

 private:
  PlainArchive() = default;
  base::Fd unnamed_;
  std::optional<base::TempFile> named_;
};

// Packs into a temporary archive in the cache folder, then seals and uploads
// that archive under the key `keyPrefix` + "\n" + its checksum. The archive
// holds the user's files in the clear and never outlives the run (see
// PlainArchive). The note beside the packing's lock ties what the packing
// leaves to its task before the first plain byte is written, so "取消"
// finds it even after a kill: empty until the envelope's name is known.
base::Status sealArchive(const base::Context& ctx, EngineCore& e,
                         const std::function<base::Result<std::string>(int, const PackProgress&)>& pack,
                         const std::string& uploadName, const std::string& keyPrefix, std::string_view password) {
  const std::string cache = encryptedUploadsDir(e.configStore().dir());
  if (auto st = base::makeDirs(cache); !st) return st;
  const std::string packing = sealedArchivePath(e.configStore().dir(), e.configStore().server(), keyPrefix);
  auto lock = lockTask(packing);
  if (!lock) return std::unexpected(lock.error());
  const std::string note = packing + std::string(kSealedEnvelopeNote);
  // The note is written only under this lock: a save of it that a kill cut
  // short is litter of ours.
  base::removeStaleTemps(note);
  // A note already there names the envelope of an earlier run, which stays
  // findable until this packing names its own.
  auto noted = pathInfo(note);
  if (!noted) return std::unexpected(noted.error());
  struct NoteOfThisRun {
    std::string path;
    ~NoteOfThisRun() {
      if (!path.empty()) (void)removeFile(path);
    }
  } ours;
  if (!noted->exists) {
    if (auto st = base::writeFileAtomic(note, ""); !st) return st;
    ours.path = note;
  }
  auto archive = PlainArchive::create(cache, packing);
  if (!archive) return std::unexpected(archive.error());
  StageProgress progress(e, "正在打包并加密目录", 0);
  progress.start();
  auto checksum = pack(archive->fd(), [&](int64_t done, int64_t total) { progress(done, total); });
  if (!checksum) return std::unexpected(checksum.error());
  progress.finish();
  auto packed = archive->finish();
  if (!packed) return std::unexpected(packed.error());
  const std::string envelopeKey = keyPrefix + "\n" + *checksum;
  const std::string envelope = envelopeCachePath(e.configStore().dir(), e.configStore().server(), envelopeKey);
  if (auto st = base::writeFileAtomic(note, base::baseName(envelope)); !st) return st;
  // From here the note names an envelope that an interrupted upload keeps.
  ours.path.clear();
  auto id = uploadEncrypted(e, ctx, *packed, uploadName, password, envelopeKey);
  if (!id) return std::unexpected(id.error());
  (void)removeFile(note);
  return {};
}

}  // namespace

base::Status publishEncrypted(EngineCore& engine, const base::Context& ctx, std::string_view folder) {
  auto password = askNewEncryptionPassword(ctx, engine, "设置目录加密密码（至少 6 个字符；密码另行告知接收方）");
  if (!password) return std::unexpected(password.error());
  const std::string given(folder);
  std::string name = base::baseName(base::absolutePath(given));
  if (name.empty() || name == "/") name = "folder";
  auto st = sealArchive(
      ctx, engine, [&](int fd, const PackProgress& p) { return packFolder(ctx, given, fd, p); },
      name + ".zip", "folder:" + given, *password);
  wipeSecret(*password);
  return st;
}

base::Status encryptSelection(EngineCore& engine, const base::Context& ctx, std::string_view siteName,
                              std::string_view publishKey, const std::vector<SelectionFile>& files) {
  auto password = askNewEncryptionPassword(ctx, engine, "设置目录加密密码（至少 6 个字符；密码另行告知接收方）");
  if (!password) return std::unexpected(password.error());
  auto st = sealArchive(
      ctx, engine, [&](int fd, const PackProgress& p) { return packSelection(ctx, files, fd, p); },
      std::string(siteName) + ".zip", std::string(publishKey), *password);
  wipeSecret(*password);
  return st;
}

}  // namespace kestil::client
