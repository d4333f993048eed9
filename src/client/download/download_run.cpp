// Download: from a share link to a verified file in place. The probe decides
// what is fetched, the resume record and the part file beside the target make
// every chunk survive pauses and crashes, and the finished file takes its
// name only as the rules for the user's names allow (client/files/user_files.h):
// a free name, or the very file a folder download chose to replace.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>

#include "base/crypto.h"
#include "base/files.h"
#include "client/download/download.h"
#include "client/crypto/encryption.h"
#include "client/core/api_requests.h"
#include "client/core/user_error.h"
#include "client/core/engine_core.h"
#include "client/files/file_ops.h"
#include "client/text/language.h"
#include "client/core/sharing.h"
#include "client/core/task_history.h"
#include "client/files/user_files.h"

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
  DownloadRun(const EngineCore& engine, DownloadLink link, std::string_view outputPath,
              const FolderFileChoice* folder = nullptr)
      : e_(engine), cfg_(engine.config()), link_(std::move(link)), output_(outputPath), folder_(folder),
        folderFile_(folder != nullptr) {}
  ~DownloadRun() { wipeSecret(password_); }
  DownloadRun(const DownloadRun&) = delete;
  DownloadRun& operator=(const DownloadRun&) = delete;

  base::Status run(const base::Context& ctx);
  FolderFileResult result() const { return placed_; }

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
  base::Status createPart();
  base::Status place(const base::Context& ctx);
  base::Status placeUnnamed(const base::Context& ctx);
  base::Status done(const base::Context& ctx);
  base::Status complete(const base::Context& ctx, const std::string& path);
  void receipt(const base::Context& ctx, std::string_view event) const;
  void progress(int64_t done) const;

  const EngineCore& e_;
  const Config cfg_;
  const DownloadLink link_;
  const std::string output_;
  const FolderFileChoice* const folder_;
  // One file of a folder download: it speaks through the folder's progress
  // only. Its own texts would be dropped there, and putting each into the
  // user's language costs more than fetching a small file.
  const bool folderFile_;
  std::optional<EngineCore> via_;  // the link's own server
  http::Headers headerSet_{{"Kestil-Download-Mode", "direct"}};
  bool encrypted_ = false;
  std::string password_;
  http::Response probe_;
  int64_t size_ = 0;
  std::string etag_;
  std::string digest_;
  std::string receipt_;
  std::string target_;
  SeenFile seen_;  // what the decision saw at target_, the one file it may replace
  std::string recordPath_;
  std::string partPath_;
  TaskLock lock_;
  DownloadState state_;
  bool fresh_ = false;
  // A fresh file of one chunk in a folder download keeps no record: see
  // downloadFolderFile.
  bool unrecorded_ = false;
  base::Fd part_;
  bool unnamed_ = false;   // part_ has no name yet (an unrecorded file)
  bool partMade_ = false;  // this run created the part file's name
  FolderFileResult placed_;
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
  if (partMade_) (void)removeFile(partPath_);
  lock_.removeAndUnlock();
}

// Every request goes to the link's own server with that server's saved
// credential, if any; prompts and status texts stay with the caller's engine.
base::Status DownloadRun::connect() {
  auto server = NormalizeServer(link_.parsed.scheme + "://" + link_.parsed.host);
  if (!server) return std::unexpected(server.error());
  via_.emplace(e_.forServer(*server));
  return {};
}

base::Result<http::Response> DownloadRun::head(const base::Context& ctx) const {
  http::Request req;
  req.method = "HEAD";
  req.url = link_.url;
  req.headers = headerSet_;
  return via_->request(ctx, req);
}

// Probes until the file is complete, asking for the access password once.
base::Status DownloadRun::probe(const base::Context& ctx) {
  for (;;) {
    auto resp = head(ctx);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status == 401 && !http::header(resp->headers, "Kestil-Client-Encryption")) {
      auto password = e_.ask(ctx, PromptKind::AccessPassword, "文件访问密码");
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
      e_.stage("文件仍在上传，正在等待完整文件；可以暂停后继续。");
      if (auto st = e_.waitFor(ctx, kUploadWait); !st) return st;
      continue;
    }
    if (resp->status != 200) {
      // The status stays reachable, so a service that is briefly away (5xx)
      // is told from a refusal.
      base::Error failed = base::Error::withCause(base::format("下载检查失败：HTTP %s", {std::to_string(resp->status)}),
                                                  responseError(resp->status, {}, resp->headers));
      return base::fail(linkGoneStatus(resp->status) ? LinkGone(std::move(failed)) : std::move(failed));
    }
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
  // A folder's file answers to its manifest as well: without a digest from
  // the server the manifest's is the check, and the two must agree.
  if (folder_ != nullptr && !folder_->checksum.empty()) {
    const std::string listed = checksumHex(folder_->checksum);
    if (listed.empty() || (!digest_.empty() && digest_ != listed)) {
      return base::fail("服务器的文件校验值与目录清单不一致，未保存此文件");
    }
    digest_ = listed;
  }
  receipt_ = http::header(probe_.headers, "Kestil-Receipt-Token").value_or("");
  return {};
}

base::Result<bool> DownloadRun::chooseTarget(const base::Context& ctx) {
  if (folder_ != nullptr) {
    // The folder chose the place; only an identical file or the file it
    // allows to give way may stand there, and that is checked again when
    // the file is placed.
    target_ = output_;
    auto same = matchesLocalFile(ctx, target_, size_, digest_);
    if (!same || *same) return same;
    seen_ = folder_->replaceable;
    return false;
  }
  std::string candidate = output_;
  if (output_.empty()) {
    std::string name =
        safeFilename(dispositionFilename(http::header(probe_.headers, "Content-Disposition").value_or("")));
    if (name == "download.bin") name = safeFilename(link_.id + ".bin");
    name = unreservedName(name, link_.id);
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
      candidate = nameWithID(candidate, link_.id);
    }
  }
  target_ = absolute(candidate);
  auto there = pathInfo(target_);
  if (!there) return std::unexpected(there.error());
  if (!there->exists) return false;
  auto same = matchesLocalFile(ctx, target_, size_, digest_);
  if (!same || *same) return same;
  return base::fail(base::format("目标文件已存在且内容不同，请选择另一个名称：%s", {target_}));
}

base::Status DownloadRun::skip(const base::Context& ctx) {
  Event e;
  e.Kind = EventKind::Skip;
  e.Text = "本地文件内容相同，已跳过下载：" + target_;
  e.OutputPath = target_;
  e.Done = e.Total = size_;
  e.FilesSkipped = 1;
  e_.emit(std::move(e));
  progress(size_);
  dropLeftovers(target_, link_.url);
  placed_.path = target_;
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
  // Our lock files are empty; one with bytes is a file of the user's that
  // the lock would otherwise take over and remove at the end.
  auto there = pathInfo(recordPath_ + ".lock");
  if (!there) return std::unexpected(there.error());
  if (there->exists && there->regular && there->size > 0) {
    return base::fail(base::format(
        "下载的进度文件名已被一个不是本次下载写入的文件占用，已保留原样；请移走或改名后重试：%s", {recordPath_ + ".lock"}));
  }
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
  // A record this download cannot take as its own stays as it is, and so
  // does nothing else of this run.
  auto parsed = DownloadState::read(*stored, current);
  if (!parsed) {
    lock_.removeAndUnlock();
    return base::fail(base::format(
        "下载的进度记录不是本客户端写入的，已保留原样；请移走或改名后重试：%s", {recordPath_}));
  }
  if (!parsed->sameFile(current)) {
    lock_.removeAndUnlock();
    return base::fail("下载链接或文件已变化。请保留原进度，选择新的保存名称");
  }
  state_ = std::move(*parsed);
  return {};
}

// The disk must take what is still to come; a part file that holds some of
// it already counts.
base::Status DownloadRun::checkSpace(int64_t alreadyHeld) const {
  return checkDiskSpace(base::dirName(target_), size_ - std::min(size_, alreadyHeld));
}

// A fresh part file never takes a name that exists: whatever is there is
// not ours (a part file of ours always has its record, written first).
base::Status DownloadRun::createPart() {
  auto made = createSized(partPath_, size_);
  if (!made) {
    auto there = pathInfo(partPath_);
    if (there && there->exists) {
      return base::fail(base::format(
          "下载的进度文件名已被一个不是本次下载写入的文件占用，已保留原样；请移走或改名后重试：%s", {partPath_}));
    }
    return std::unexpected(made.error());
  }
  part_ = std::move(*made);
  partMade_ = true;
  return preallocate(part_.get(), size_, partPath_);
}

base::Status DownloadRun::openPart() {
  if (fresh_) {
    if (auto st = checkSpace(0); !st) return st;
    if (unrecorded_) {
      // No record will name it, so it has no name either until it is
      // complete: a kill leaves nothing behind.
      auto unnamed = createUnnamed(base::dirName(target_));
      if (!unnamed) return std::unexpected(unnamed.error());
      if (*unnamed) {
        part_ = std::move(**unnamed);
        unnamed_ = true;
        if (auto st = resizeFile(part_.get(), size_, partPath_); !st) return st;
        return preallocate(part_.get(), size_, partPath_);
      }
      return createPart();
    }
    // The record first: a kill after it leaves a record whose part file the
    // next run makes, never a part file that nothing claims.
    if (auto st = base::writeFileAtomic(recordPath_, state_.write()); !st) return st;
    auto st = createPart();
    if (!st) (void)removeFile(recordPath_);
    return st;
  }
  auto opened = openReadWrite(partPath_);
  if (!opened && opened.error().is(base::ErrorKind::NotFound)) {
    // A run killed between its record and its part file: nothing was fetched.
    state_.Done.clear();
    if (auto st = checkSpace(0); !st) return st;
    return createPart();
  }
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
  receipt(ctx, "download-requested");
  if (!folderFile_) e_.say("保存到：" + target_);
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
  ChunkSink sink(e_, part_.get(), partPath_, record, size_, doneBytes_, whole_ ? &*whole_ : nullptr,
                 folder_ != nullptr ? folder_->flush : nullptr);
  const RangeSource src{*via_, link_.url, probe_, headerSet_, etag_, size_};
  base::Status fetched;
  if (parallel) {
    const int workers = cfg_.profile().Parallel;
    if (!folderFile_) e_.stage(base::format("下载并行：%s", {std::to_string(workers)}));
    fetched = fetchParallel(ctx, src, sink, workers);
  } else {
    // Counted links pay one access per request, so one stream costs one.
    if (!folderFile_) e_.stage("当前服务器未声明此链接可安全并行，将使用单连接下载并保存续传进度。");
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
  if (!folderFile_) e_.stage("正在校验下载文件…");
  auto whole = whole_ ? whole_->finish(ctx) : sha256OfFd(ctx, part_.get());
  if (!whole) return std::unexpected(whole.error());
  if (base::hexEncode(base::bytesOf(*whole)) == digest_) return {};
  // Every recorded chunk still passes its own hash, so resuming would fail
  // the same way for ever: the record keeps no chunk, and the part file
  // stays for inspection until the next attempt fetches it all again.
  if (!unrecorded_) {
    DownloadState none{link_.url, etag_, digest_, size_, kChunkSize, {}};
    (void)base::writeFileAtomic(recordPath_, none.write());
  }
  return base::fail("整文件 SHA-256 校验不通过，保留进度文件以便检查；再次下载将重新开始");
}

// Into place, with the permissions any file the user saves would get.
base::Status DownloadRun::finish(const base::Context& ctx) {
  auto info = openFileInfo(part_.get(), partPath_);
  if (!info) return std::unexpected(info.error());
  if (info->size != size_) return base::fail("下载文件大小与服务器声明不符，已保留进度");
  if (auto st = applyUserMode(part_.get(), partPath_); !st) return st;
  // Its identity, from the file itself: whatever is at its name once it is
  // placed may already be somebody else's.
  placed_.placed = *info;
  if (unrecorded_) {
    // Its one chunk was flushed before it counted: the data is on disk, and
    // a second flush would only add the permissions.
    if (unnamed_ && !seen_.exists) return placeUnnamed(ctx);
    if (unnamed_) {
      // The moves below work on names: it gets ours for a moment.
      if (auto st = linkUnnamed(part_.get(), partPath_); !st) {
        auto there = pathInfo(partPath_);
        if (there && there->exists) {
          return base::fail(base::format(
              "下载的进度文件名已被一个不是本次下载写入的文件占用，已保留原样；请移走或改名后重试：%s", {partPath_}));
        }
        return st;
      }
      partMade_ = true;
    }
    part_.reset();
  } else if (auto st = closeFile(part_, partPath_); !st) {
    return st;
  }
  if (auto st = place(ctx); !st) return st;
  return done(ctx);
}

// A file without a name onto a free one: the link never replaces anything,
// and needs no name of ours on the way.
base::Status DownloadRun::placeUnnamed(const base::Context& ctx) {
  placed_.fetched = true;
  const std::string beside = folder_ != nullptr ? folder_->beside : nameWithID(target_, link_.id);
  for (const std::string& name : {target_, beside}) {
    if (name.empty()) continue;
    if (auto st = linkUnnamed(part_.get(), name); !st) {
      auto there = pathInfo(name);
      if (there && there->exists) continue;
      return st;
    }
    if (folder_ != nullptr && folder_->named) {
      folder_->named();
    } else if (auto st = flushFolderOf(name); !st) {
      return st;
    }
    part_.reset();
    placed_.path = name;
    placed_.beside = name != target_;
    return done(ctx);
  }
  return base::fail(base::format("下载期间目标位置出现了不同的文件，已保留原样和下载进度；请移走或改名后继续下载：%s",
                                 {target_}));
}

base::Status DownloadRun::done(const base::Context& ctx) {
  unrecorded_ = false;  // in place: no part file is left to drop
  (void)removeFile(recordPath_);
  // The transfer is over: nothing of it stays beside the user's file.
  lock_.removeAndUnlock();
  if (auto st = complete(ctx, placed_.path); !st) return st;
  progress(size_);
  return {};
}

// The decision about the target is taken again now: a file the user made or
// changed there since keeps its name, and this one goes beside it.
base::Status DownloadRun::place(const base::Context& ctx) {
  placed_.fetched = true;
  auto placed = placeFile(ctx, partPath_, target_, seen_);
  if (!placed) return std::unexpected(placed.error());
  placed_.path = target_;
  if (*placed != Placed::Taken) return {};
  const std::string beside = folder_ != nullptr ? folder_->beside : nameWithID(target_, link_.id);
  if (!beside.empty() && beside != target_) {
    placed = placeFile(ctx, partPath_, beside, SeenFile{});
    if (!placed) return std::unexpected(placed.error());
    if (*placed != Placed::Taken) {
      placed_.path = beside;
      placed_.beside = true;
      return {};
    }
  }
  return base::fail(base::format("下载期间目标位置出现了不同的文件，已保留原样和下载进度；请移走或改名后继续下载：%s",
                                 {target_}));
}

// Opens an envelope, sends the completion receipt and says where the file is.
base::Status DownloadRun::complete(const base::Context& ctx, const std::string& envelope) {
  std::string path = envelope;
  if (encrypted_) {
    auto plain = openDownloadedEnvelope(ctx, e_, envelope, password_,
                                        folder_ != nullptr ? folder_->plainName : nullptr);
    if (!plain) return std::unexpected(plain.error());
    path = std::move(*plain);
    placed_.plain = path;
    if (auto st = applyUserMode(path); !st) return st;
  }
  receipt(ctx, "download-reported-complete");
  if (folderFile_) return {};
  Event e;
  e.Kind = EventKind::Message;
  e.Source = "下载完成：" + path;
  e.Text = Translate(e.Source, cfg_.Language);
  e.OutputPath = path;
  e_.emit(std::move(e));
  return {};
}

void DownloadRun::receipt(const base::Context& ctx, std::string_view event) const {
  if (folder_ != nullptr && folder_->receipt) {
    if (!receipt_.empty()) folder_->receipt(*via_, link_.id, receipt_, event);
    return;
  }
  reportDownload(*via_, ctx, link_.id, receipt_, event);
}

void DownloadRun::progress(int64_t done) const {
  Event e;
  e.Kind = EventKind::Progress;
  e.Done = done;
  e.Total = size_;
  e_.emit(std::move(e));
}

}  // namespace


base::Status EngineCore::Download(const base::Context& ctx, std::string_view text, std::string_view outputPath) {
  auto scope = command();
  auto link = parseDownloadLink(text, config().Server);
  if (!link) return std::unexpected(link.error());
  if (link->kind == DownloadLink::Kind::Folder) return downloadSite(*this, ctx, link->parsed, link->id, outputPath);
  DownloadRun run(*this, std::move(*link), outputPath);
  return run.run(ctx);
}

base::Result<FolderFileResult> downloadFolderFile(const base::Context& ctx, const EngineCore& e, DownloadLink link,
                                                  const std::string& target, const FolderFileChoice& choice) {
  DownloadRun run(e, std::move(link), target, &choice);
  if (auto st = run.run(ctx); !st) return std::unexpected(st.error());
  return run.result();
}

void dropLeftovers(const std::string& target, std::string_view url) {
  const std::string record = target + kRecordSuffix;
  auto lockFile = pathInfo(record + ".lock");
  // A run, killed or not, holds its lock file from start to end: without
  // one there is nothing of it here.
  if (!lockFile || !lockFile->exists || !lockFile->regular) return;
  auto lock = lockTask(record);
  if (!lock) return;
  if (auto bytes = base::readFile(record); bytes) {
    auto state = DownloadState::read(*bytes, DownloadState{});
    if (!state || state->URL != url) return;
    auto part = pathInfo(target + kPartSuffix);
    if (part && part->regular) (void)removeFile(target + kPartSuffix);
    (void)removeFile(record);
  }
  // Ours are empty: a lock file with bytes in it is somebody else's file.
  if (lockFile->size == 0) lock->removeAndUnlock();
}

std::string checksumHex(std::string_view checksum) {
  if (checksum.starts_with("sha256 ")) {
    auto raw = base::base64Decode(checksum.substr(7));
    if (!raw || raw->size() != 32) return "";
    return base::hexEncode(*raw);
  }
  if (checksum.size() != 64 || checksum.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return "";
  std::string hex(checksum);
  for (char& c : hex) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  return hex;
}

}  // namespace kestil::client
