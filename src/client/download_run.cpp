// Download: from a share link to a verified file in place. The probe decides
// what is fetched, the resume record and the part file beside the target make
// every chunk survive pauses and crashes, and the finished file never
// overwrites a different one unless the caller asked for replacing.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>

#include "base/crypto.h"
#include "base/files.h"
#include "client/download.h"
#include "client/encryption.h"
#include "client/engine_internal.h"
#include "client/file_ops.h"
#include "client/language.h"
#include "client/sharing.h"
#include "client/task_history.h"

namespace kestil::client {

namespace http = base::http;

namespace {

std::string absolute(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  return ec ? p : a.lexically_normal().string();
}

std::optional<int64_t> declaredLength(const http::Headers& headers) {
  auto declared = http::header(headers, "Content-Length");
  int64_t size = -1;
  if (!declared || declared->empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), size);
  if (ec != std::errc() || p != declared->data() + declared->size() || size < 0) return std::nullopt;
  return size;
}

// One run of Download for one file link. Each step fills in what the later
// ones need and returns the error that ends the download.
class DownloadRun {
 public:
  DownloadRun(const Engine& engine, DownloadLink link, std::string_view outputPath, bool folderFile = false)
      : e_(engine), cfg_(engine.config()), link_(std::move(link)), output_(outputPath), folderFile_(folderFile) {}
  ~DownloadRun() { wipeSecret(password_); }
  DownloadRun(const DownloadRun&) = delete;
  DownloadRun& operator=(const DownloadRun&) = delete;

  base::Status run(const base::Context& ctx);

 private:
  base::Status connect();
  base::Status probe(const base::Context& ctx);
  base::Result<http::Response> head(const base::Context& ctx) const;
  base::Status readProbe(const base::Context& ctx);
  // True when an identical file already stands at the target.
  base::Result<bool> chooseTarget(const base::Context& ctx);
  base::Status skip(const base::Context& ctx);
  base::Status checkPassword(const base::Context& ctx);
  bool parallelSafe() const;
  base::Status lock();
  base::Status loadRecord();
  base::Status transfer(const base::Context& ctx);
  void dropUnrecorded();
  base::Status openPart();
  base::Status checkSpace(int64_t alreadyHeld) const;
  base::Status verifyRecorded(const base::Context& ctx);
  void announce(const base::Context& ctx);
  base::Status fetch(const base::Context& ctx);
  void startWholeHash(bool parallelFetch);
  base::Status checkWhole(const base::Context& ctx);
  base::Status finish(const base::Context& ctx);
  base::Status complete(const base::Context& ctx, const std::string& path);
  void progress(int64_t done) const;

  const Engine& e_;
  const Config cfg_;
  const DownloadLink link_;
  const std::string output_;
  // One file of a folder download: it speaks through the folder's progress
  // only. Its own texts would be dropped there, and putting each into the
  // user's language costs more than fetching a small file.
  const bool folderFile_;
  std::optional<Engine> via_;  // the link's own server
  http::Headers headerSet_{{"Kestil-Download-Mode", "direct"}};
  bool encrypted_ = false;
  std::string password_;
  http::Response probe_;
  int64_t size_ = 0;
  std::string etag_;
  std::string digest_;
  std::string receipt_;
  std::string target_;
  bool replace_ = false;
  std::string recordPath_;
  std::string partPath_;
  TaskLock lock_;
  DownloadState state_;
  bool fresh_ = false;
  // A fresh file of one chunk in a folder download keeps no record: see
  // downloadFolderFile.
  bool unrecorded_ = false;
  base::Fd part_;
  int64_t doneBytes_ = 0;
  std::optional<PrefixHasher> whole_;  // reads part_: declared after it, so it stops first
};

base::Status DownloadRun::run(const base::Context& ctx) {
  if (auto st = connect(); !st) return st;
  if (auto st = probe(ctx); !st) return st;
  if (auto st = readProbe(ctx); !st) return st;
  auto identical = chooseTarget(ctx);
  if (!identical) return std::unexpected(identical.error());
  if (*identical) return skip(ctx);
  if (auto st = checkPassword(ctx); !st) return st;
  if (auto st = lock(); !st) return st;
  if (auto st = loadRecord(); !st) return st;
  auto st = transfer(ctx);
  if (!st && unrecorded_) dropUnrecorded();
  return st;
}

base::Status DownloadRun::transfer(const base::Context& ctx) {
  if (auto st = openPart(); !st) return st;
  if (auto st = verifyRecorded(ctx); !st) return st;
  announce(ctx);
  if (auto st = fetch(ctx); !st) return st;
  if (auto st = checkWhole(ctx); !st) return st;
  return finish(ctx);
}

// No record lists an unrecorded part file, so nothing would ever find it
// again: it goes with its lock file. Next time the file starts over, which
// costs at most the one chunk.
void DownloadRun::dropUnrecorded() {
  whole_.reset();
  part_.reset();
  (void)removeFile(partPath_);
  lock_.removeAndUnlock();
}

// Every request goes to the link's own server with that server's saved
// credential, if any; prompts and status texts stay with the caller's engine.
base::Status DownloadRun::connect() {
  auto server = NormalizeServer(link_.parsed.scheme + "://" + link_.parsed.host);
  if (!server) return std::unexpected(server.error());
  via_.emplace(forServer(e_, *server));
  return {};
}

base::Result<http::Response> DownloadRun::head(const base::Context& ctx) const {
  http::Request req;
  req.method = "HEAD";
  req.url = link_.url;
  req.headers = headerSet_;
  return request(*via_, ctx, req);
}

// Probes until the file is complete, asking for the access password once.
base::Status DownloadRun::probe(const base::Context& ctx) {
  for (;;) {
    auto resp = head(ctx);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status == 401 && !http::header(resp->headers, "Kestil-Client-Encryption")) {
      auto password = ask(e_, ctx, PromptKind::AccessPassword, "文件访问密码");
      if (!password) return std::unexpected(password.error());
      headerSet_.emplace_back("X-Download-Password", *password);
      resp = head(ctx);
      if (!resp) return std::unexpected(resp.error());
    }
    std::string tag = http::header(resp->headers, "Kestil-Client-Encryption").value_or("");
    if (tag == "password-v1") {
      encrypted_ = true;
    } else if (!tag.empty()) {
      return base::fail("不支持的客户端加密格式");
    }
    if (resp->status == 202) {
      stage(e_, "文件仍在上传，正在等待完整文件；可以暂停后继续。");
      if (auto st = waitFor(e_, ctx, kUploadWait); !st) return st;
      continue;
    }
    if (resp->status != 200) return base::fail(base::format("下载检查失败：HTTP %s", {std::to_string(resp->status)}));
    probe_ = std::move(*resp);
    return {};
  }
}

// The decryption password before any file is touched, then what the probe
// promised.
base::Status DownloadRun::readProbe(const base::Context& ctx) {
  if (encrypted_) {
    auto answer = askEncryptionPassword(ctx, e_, "输入文件解密密码");
    if (!answer) return std::unexpected(answer.error());
    password_ = std::move(*answer);
  }
  auto size = declaredLength(probe_.headers);
  if (!size) return base::fail("服务器未提供完整文件大小");
  size_ = *size;
  etag_ = http::header(probe_.headers, "ETag").value_or("");
  if (etag_.empty()) return base::fail("服务器未提供文件标识，无法安全续传");
  digest_ = digestHeader(http::header(probe_.headers, "Repr-Digest").value_or(""));
  receipt_ = http::header(probe_.headers, "Kestil-Receipt-Token").value_or("");
  return {};
}

base::Result<bool> DownloadRun::chooseTarget(const base::Context& ctx) {
  std::string candidate = output_;
  if (output_.empty()) {
    std::string name =
        safeFilename(dispositionFilename(http::header(probe_.headers, "Content-Disposition").value_or("")));
    if (name == "download.bin") name = safeFilename(link_.id + ".bin");
    candidate = e_.DownloadDir().empty() ? name : base::joinPath(e_.DownloadDir(), name);
    auto there = pathInfo(candidate);
    if (!there) return std::unexpected(there.error());
    if (there->exists) {
      auto same = matchesLocalFile(ctx, candidate, size_, digest_);
      if (!same) return same;
      if (*same) {
        target_ = absolute(candidate);
        return true;
      }
      if (ReplaceExisting(e_)) {
        replace_ = true;
      } else {
        candidate = nameWithID(candidate, link_.id);
      }
    }
  }
  target_ = absolute(candidate);
  auto there = pathInfo(target_);
  if (!there) return std::unexpected(there.error());
  if (!there->exists) return false;
  auto same = matchesLocalFile(ctx, target_, size_, digest_);
  if (!same || *same) return same;
  if (!ReplaceExisting(e_)) return base::fail(base::format("目标文件已存在且内容不同，请选择另一个名称：%s", {target_}));
  replace_ = true;
  return false;
}

base::Status DownloadRun::skip(const base::Context& ctx) {
  Event e;
  e.Kind = "skip";
  e.Text = "本地文件内容相同，已跳过下载：" + target_;
  e.OutputPath = target_;
  e.Done = e.Total = size_;
  e.FilesSkipped = 1;
  emit(e_, std::move(e));
  progress(size_);
  return complete(ctx, target_);
}

bool DownloadRun::parallelSafe() const {
  return http::header(probe_.headers, "Kestil-Parallel-Ranges") == "true" ||
         http::header(probe_.headers, "Kestil-Download-Mode") == "direct";
}

// An envelope's header and sealed metadata come first and open only with the
// right password, so a wrong one is refused before the body is fetched. A
// link whose accesses are counted is not asked twice: its one stream is all
// it gets, and the password is judged when the envelope is opened.
base::Status DownloadRun::checkPassword(const base::Context& ctx) {
  if (!encrypted_ || !parallelSafe()) return {};
  const RangeSource src{*via_, link_.url, probe_, headerSet_, etag_, size_};
  auto head = fetchPrefix(ctx, src, static_cast<int64_t>(kEnvelopeHeaderSize + kMaxEnvelopeMetadata));
  if (!head) return std::unexpected(head.error());
  size_t at = 0;
  const Reader read = [&](char* buf, size_t n) -> base::Result<size_t> {
    n = std::min(n, head->size() - at);
    std::copy_n(head->data() + at, n, buf);
    at += n;
    return n;
  };
  auto opened = readEnvelope(read, password_);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

// One process per target.
base::Status DownloadRun::lock() {
  recordPath_ = target_ + kRecordSuffix;
  partPath_ = target_ + kPartSuffix;
  auto lock = lockTask(recordPath_);
  if (!lock) return std::unexpected(lock.error());
  lock_ = std::move(*lock);
  return {};
}

base::Status DownloadRun::loadRecord() {
  const DownloadState current{link_.url, etag_, digest_, size_, kChunkSize, {}};
  state_ = current;
  auto stored = base::readFile(recordPath_);
  if (!stored) {
    if (!stored.error().is(base::ErrorKind::NotFound)) return std::unexpected(stored.error());
    fresh_ = true;
    unrecorded_ = folderFile_ && chunkCount(size_) <= 1;
    return {};
  }
  auto parsed = DownloadState::read(*stored, current);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->sameFile(current)) return base::fail("下载链接或文件已变化。请保留原进度，选择新的保存名称");
  state_ = std::move(*parsed);
  return {};
}

// The disk must take what is still to come; a part file that holds some of
// it already counts.
base::Status DownloadRun::checkSpace(int64_t alreadyHeld) const {
  return checkDiskSpace(base::dirName(target_), size_ - std::min(size_, alreadyHeld));
}

base::Status DownloadRun::openPart() {
  if (fresh_) {
    if (auto st = checkSpace(0); !st) return st;
    // A part file without a record, found while this task's lock is held, is
    // an earlier start of ours that ended before its record was written: it
    // holds nothing that counts, so it is replaced rather than blocking every
    // later attempt.
    auto made = replaceSized(partPath_, size_);
    if (!made) return std::unexpected(made.error());
    part_ = std::move(*made);
    if (auto st = preallocate(part_.get(), size_, partPath_); !st) return st;
    if (unrecorded_) return {};
    return base::writeFileAtomic(recordPath_, state_.write());
  }
  auto opened = openReadWrite(partPath_);
  if (!opened) return std::unexpected(opened.error());
  part_ = std::move(*opened);
  auto info = openFileInfo(part_.get(), partPath_);
  if (!info) return std::unexpected(info.error());
  if (auto st = checkSpace(info->allocated); !st) return st;
  // Bytes past the announced size belong to no chunk and would otherwise
  // end up in the finished file when no digest checks it; a short part file
  // gets its missing end back as zeros, and the chunks there are fetched.
  if (info->size != size_) return resizeFile(part_.get(), size_, partPath_);
  return {};
}

// Recorded chunks are believed only after hashing them again.
base::Status DownloadRun::verifyRecorded(const base::Context& ctx) {
  const int64_t chunks = chunkCount(size_);
  std::string buf;
  for (auto it = state_.Done.begin(); it != state_.Done.end();) {
    const int64_t i = it->first;
    if (i < 0 || i >= chunks) return base::fail("下载进度记录不正确");
    if (auto st = ctx.err(); !st) return st;
    const int64_t length = chunkLength(i, size_);
    buf.resize(static_cast<size_t>(length));
    auto n = readAt(part_.get(), buf.data(), buf.size(), i * kChunkSize, partPath_);
    if (n && static_cast<int64_t>(*n) == length && base::hexEncode(base::bytesOf(base::sha256(buf))) == it->second) {
      doneBytes_ += length;
      ++it;
    } else {
      it = state_.Done.erase(it);
    }
  }
  return {};
}

void DownloadRun::announce(const base::Context& ctx) {
  reportDownload(*via_, ctx, link_.id, receipt_, "download-requested");
  if (!folderFile_) say(e_, "保存到：" + target_);
  progress(doneBytes_);
}

base::Status DownloadRun::fetch(const base::Context& ctx) {
  const bool parallel = parallelSafe();
  // A file of one chunk has nothing to hash while later chunks arrive: its
  // digest is read after the fetch, without a thread of its own.
  if (!digest_.empty() && chunkCount(size_) > 1) startWholeHash(parallel);
  // Unrecorded, the chunk is still flushed before it counts; only the record
  // of it is left out.
  const RecordKeeper::Writer noRecord = [](const std::string&, std::string_view) -> base::Status { return {}; };
  RecordKeeper record(recordPath_, std::move(state_), unrecorded_ ? noRecord : RecordKeeper::Writer{});
  ChunkSink sink(e_, part_.get(), partPath_, record, size_, doneBytes_, whole_ ? &*whole_ : nullptr);
  const RangeSource src{*via_, link_.url, probe_, headerSet_, etag_, size_};
  base::Status fetched;
  if (parallel) {
    const int workers = cfg_.profile().Parallel;
    if (!folderFile_) stage(e_, base::format("下载并行：%s", {std::to_string(workers)}));
    fetched = fetchParallel(ctx, src, sink, workers);
  } else {
    // Counted links pay one access per request, so one stream costs one.
    if (!folderFile_) stage(e_, "当前服务器未声明此链接可安全并行，将使用单连接下载并保存续传进度。");
    fetched = fetchStream(ctx, src, sink);
  }
  // Chunks written before a failure or a pause still become progress.
  auto settled = sink.settle();
  if (!fetched) return fetched;
  if (!settled) return settled;
  // The last bodies may have arrived while a pause was on its way: the pause
  // still wins over finishing the file.
  return ctx.err();
}

// The whole-file hash starts with the recorded chunks while the rest is
// fetched. The single stream writes every chunk from its first missing one
// again, so only the recorded ones before that are final already.
void DownloadRun::startWholeHash(bool parallelFetch) {
  whole_.emplace(part_.get(), partPath_, size_);
  int64_t expected = 0;
  for (const auto& [i, hash] : state_.Done) {
    if (!parallelFetch && i != expected) break;
    whole_->ready(i);
    ++expected;
  }
}

base::Status DownloadRun::checkWhole(const base::Context& ctx) {
  if (digest_.empty()) return {};
  if (!folderFile_) stage(e_, "正在校验下载文件…");
  auto whole = whole_ ? whole_->finish(ctx) : sha256OfFd(ctx, part_.get());
  if (!whole) return std::unexpected(whole.error());
  if (base::hexEncode(base::bytesOf(*whole)) == digest_) return {};
  // Every recorded chunk still passes its own hash, so resuming would fail
  // the same way for ever: the record goes, the part file stays for
  // inspection until the next attempt starts over.
  (void)removeFile(recordPath_);
  return base::fail("整文件 SHA-256 校验不通过，保留进度文件以便检查；再次下载将重新开始");
}

// Into place, with the permissions any file the user saves would get.
base::Status DownloadRun::finish(const base::Context& ctx) {
  auto info = openFileInfo(part_.get(), partPath_);
  if (!info) return std::unexpected(info.error());
  if (info->size != size_) return base::fail("下载文件大小与服务器声明不符，已保留进度");
  if (auto st = applyUserMode(part_.get(), partPath_); !st) return st;
  if (unrecorded_) {
    // Its one chunk was flushed before it counted: the data is on disk, and
    // a second flush would only add the permissions.
    part_.reset();
  } else if (auto st = closeFile(part_, partPath_); !st) {
    return st;
  }
  if (auto st = replace_ ? replaceCompleted(partPath_, target_) : moveCompleted(partPath_, target_); !st) return st;
  unrecorded_ = false;  // in place: no part file is left to drop
  (void)removeFile(recordPath_);
  // The transfer is over: nothing of it stays beside the user's file.
  lock_.removeAndUnlock();
  if (auto st = complete(ctx, target_); !st) return st;
  progress(size_);
  return {};
}

// Opens an envelope, sends the completion receipt and says where the file is.
base::Status DownloadRun::complete(const base::Context& ctx, const std::string& envelope) {
  std::string path = envelope;
  if (encrypted_) {
    auto plain = openDownloadedEnvelope(ctx, e_, envelope, password_);
    if (!plain) return std::unexpected(plain.error());
    path = std::move(*plain);
    if (auto st = applyUserMode(path); !st) return st;
  }
  reportDownload(*via_, ctx, link_.id, receipt_, "download-reported-complete");
  if (folderFile_) return {};
  Event e;
  e.Kind = "message";
  e.Source = "下载完成：" + path;
  e.Text = Translate(e.Source, cfg_.Language);
  e.OutputPath = path;
  emit(e_, std::move(e));
  return {};
}

void DownloadRun::progress(int64_t done) const {
  Event e;
  e.Kind = "progress";
  e.Done = done;
  e.Total = size_;
  emit(e_, std::move(e));
}

}  // namespace

base::Status checkDiskSpace(const std::string& dir, int64_t needed, const char* pattern) {
  auto free = freeSpace(dir);
  if (!free || needed <= *free) return {};
  return base::fail(base::format(pattern, {shareSize(needed), shareSize(*free)}));
}

base::Status Engine::Download(const base::Context& ctx, std::string_view text, std::string_view outputPath) {
  auto scope = command();
  auto link = parseDownloadLink(text, config().Server);
  if (!link) return std::unexpected(link.error());
  if (link->kind == DownloadLink::Kind::Folder) return downloadSite(*this, ctx, link->parsed, link->id, outputPath);
  DownloadRun run(*this, std::move(*link), outputPath);
  return run.run(ctx);
}

base::Status downloadFolderFile(const base::Context& ctx, const Engine& e, DownloadLink link, const std::string& target) {
  DownloadRun run(e, std::move(link), target, true);
  return run.run(ctx);
}

}  // namespace kestil::client
