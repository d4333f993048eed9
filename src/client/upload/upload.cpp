// Uploading one file: the resumable multipart session, from prepare (or the
// recorded session) through the parts to the server's whole-file check.
#include "client/upload/upload.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>

#include "base/crypto.h"
#include "base/files.h"
#include "base/url.h"
#include "base/utf8.h"
#include "client/core/api_requests.h"
#include "client/core/storage.h"
#include "client/core/config.h"
#include "client/crypto/encryption.h"
#include "client/core/engine_core.h"
#include "client/files/file_ops.h"
#include "client/text/language.h"
#include "client/core/secret.h"
#include "client/core/sharing.h"
#include "client/core/task_history.h"
#include "client/core/file_read.h"

namespace kestil::client {

namespace http = base::http;
using base::Json;
using base::OrderedJson;

namespace {

// The session's fields before and after its part list, which sits between
// them in the stored record.
constexpr base::JsonMember<UploadSession> kSessionHead[] = {
    {"directUpload", &UploadSession::directUpload, true},
    {"id", &UploadSession::id},
    {"expiresAt", &UploadSession::expiresAt},
    {"mode", &UploadSession::mode},
    {"status", &UploadSession::status},
    {"uploadToken", &UploadSession::uploadToken, true},
    {"partSize", &UploadSession::partSize},
};
constexpr base::JsonMember<UploadSession> kSessionTail[] = {
    {"downloadUrl", &UploadSession::downloadUrl},
    {"reused", &UploadSession::reused, true},
};
constexpr base::JsonMember<Part> kPartMembers[] = {
    {"partNumber", &Part::partNumber},
    {"uploadUrl", &Part::uploadUrl},
    {"etag", &Part::etag},
    {"completed", &Part::completed},
    {"expectedSize", &Part::expectedSize},
};
// Session follows these as the last key.
constexpr base::JsonMember<UploadState> kStateMembers[] = {
    {"Server", &UploadState::Server}, {"Path", &UploadState::Path},   {"Checksum", &UploadState::Checksum},
    {"Token", &UploadState::Token},   {"Stamp", &UploadState::Stamp}, {"Size", &UploadState::Size},
};

}  // namespace

OrderedJson UploadSession::toJson() const {
  OrderedJson j = base::writeMembers(*this, kSessionHead);
  OrderedJson list = OrderedJson::array();
  for (const Part& p : parts) list.push_back(base::writeMembers(p, kPartMembers));
  j["parts"] = std::move(list);
  const OrderedJson tail = base::writeMembers(*this, kSessionTail);
  for (const auto& [key, value] : tail.items()) j[key] = value;
  return j;
}

base::Result<UploadSession> UploadSession::fromJson(const Json& j) {
  UploadSession s;
  if (j.is_null()) return s;
  if (!j.is_object()) return base::fail("json: cannot unmarshal " + std::string(j.type_name()) + " into upload session");
  if (auto st = base::readMembers(j, s, kSessionHead); !st) return std::unexpected(st.error());
  if (auto st = base::readMembers(j, s, kSessionTail); !st) return std::unexpected(st.error());
  if (const Json* list = base::findKey(j, "parts"); list && !list->is_null()) {
    if (!list->is_array()) return base::fail("json: cannot unmarshal parts");
    for (const Json& item : *list) {
      if (!item.is_object()) return base::fail("json: cannot unmarshal part");
      Part p;
      if (auto st = base::readMembers(item, p, kPartMembers); !st) return std::unexpected(st.error());
      s.parts.push_back(std::move(p));
    }
  }
  return s;
}

OrderedJson UploadState::toJson() const {
  OrderedJson j = base::writeMembers(*this, kStateMembers);
  j["Session"] = Session.toJson();
  return j;
}

base::Result<UploadState> UploadState::fromJson(const Json& j) {
  UploadState s;
  if (j.is_null()) return s;
  if (!j.is_object()) return base::fail("json: cannot unmarshal upload state");
  if (auto st = base::readMembers(j, s, kStateMembers); !st) return std::unexpected(st.error());
  if (const Json* session = base::findKey(j, "Session")) {
    auto parsed = UploadSession::fromJson(*session);
    if (!parsed) return std::unexpected(parsed.error());
    s.Session = std::move(*parsed);
  }
  return s;
}

std::string uploadStatePath(const std::string& configDir, std::string_view server, std::string_view absPath,
                            int expiryHours) {
  std::string key = std::string(server) + "\n" + std::string(absPath) + "\nexpiry:" + std::to_string(expiryHours);
  return base::joinPath(base::joinPath(configDir, "uploads"), taskID(key) + ".json");
}

std::string contentType(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".7z", "application/x-7z-compressed"},
      {".aac", "audio/aac"},
      {".apk", "application/vnd.android.package-archive"},
      {".avi", "video/x-msvideo"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".bz2", "application/x-bzip2"},
      {".css", "text/css"},
      {".csv", "text/csv"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".epub", "application/epub+zip"},
      {".exe", "application/vnd.microsoft.portable-executable"},
      {".flac", "audio/flac"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".heic", "image/heic"},
      {".htm", "text/html"},
      {".html", "text/html"},
      {".ico", "image/vnd.microsoft.icon"},
      {".iso", "application/x-iso9660-image"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".m4a", "audio/mp4"},
      {".m4v", "video/x-m4v"},
      {".md", "text/markdown"},
      {".mjs", "text/javascript"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".mpeg", "video/mpeg"},
      {".odp", "application/vnd.oasis.opendocument.presentation"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".opus", "audio/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".rar", "application/vnd.rar"},
      {".rtf", "application/rtf"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".weba", "audio/webm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml"},
      {".xz", "application/x-xz"},
      {".zip", "application/zip"},
  };
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "application/octet-stream";
  auto it = table.find(base::toLowerASCII(path.substr(dot)));
  return it == table.end() ? "application/octet-stream" : it->second;
}

base::Result<std::string> EngineCore::Upload(const base::Context& ctx, std::string_view path) {
  auto scope = command();
  const UploadOptions opts = config_->profile().uploadOptions;
  if (auto st = opts.Validate(); !st) return std::unexpected(st.error());
  const std::string name = base::baseName(std::string(path));
  if (!opts.Encrypt) return uploadRaw(*this, ctx, path, name, "");
  auto password = askNewEncryptionPassword(ctx, *this, "设置文件加密密码（至少 6 个字符；密码另行告知接收方）");
  if (!password) return std::unexpected(password.error());
  auto id = uploadEncrypted(*this, ctx, path, name, *password);
  wipeSecret(*password);
  return id;
}

// The files of a site are plain: an encrypted publish seals the whole set
// into one archive instead.
base::Result<std::string> uploadWalked(EngineCore& engine, const base::Context& ctx, std::string_view path,
                                       const FileInfo& walked) {
  auto scope = engine.command();
  if (auto st = engine.configStore().profile().uploadOptions.Validate(); !st) return std::unexpected(st.error());
  return uploadRaw(engine, ctx, path, base::baseName(std::string(path)), "", &walked);
}

namespace {

constexpr int kRelayAttempts = 3;

base::Error sessionUnusable() { return base::Error("服务器没有返回可用的分块上传任务"); }

// One run of uploadRaw: the open source, its session and the shared progress
// counter the part workers add to. run() walks the steps in order; each step
// leaves what the later ones need in the members.
class UploadRun {
 public:
  UploadRun(const EngineCore& engine, std::string absPath, std::string displayName, std::string tag,
            const FileInfo* walked)
      : e_(engine), abs_(std::move(absPath)), name_(std::move(displayName)), tag_(std::move(tag)), walked_(walked) {}

  base::Result<std::string> run(const base::Context& ctx);
  // The server's whole-file check refused a checksum that this run took from
  // the cache or the record instead of reading the file: those records lie,
  // and every retry would meet the same refusal.
  bool refusedStaleChecksum(const base::Error& err) const {
    const base::APIErrorInfo* api = err.api();
    return !hashedHere_ && !checksum_.empty() && api && api->code == "checksum_mismatch";
  }
  // Drops the checksum cache entry and the resume record of this file.
  void forgetRecords() const;

 private:
  base::Status pauseFor(const base::Context& ctx, std::chrono::nanoseconds d) const {
    return e_.waitFor(ctx, d);
  }
  void progress(int64_t done) const {
    Event ev;
    ev.Kind = EventKind::Progress;
    ev.Done = done;
    ev.Total = size_;
    e_.emit(std::move(ev));
  }
  void addProgress(size_t bytes) {
    const auto n = static_cast<int64_t>(bytes);
    progress(done_.fetch_add(n) + n);
  }
  void skipped(std::string_view text) const {
    Event ev;
    ev.Kind = EventKind::Skip;
    ev.Text = Translate(text, e_.language());
    ev.Source = std::string(text);
    ev.Done = ev.Total = size_;
    ev.FilesSkipped = 1;
    e_.emit(std::move(ev));
  }
  std::string link() const { return server_ + "/d/" + session_.id; }
  // Encrypted uploads get no preview: it would show what the envelope hides.
  void preview(const base::Context& ctx) const {
    if (tag_.empty()) uploadLocalThumbnail(e_, ctx, abs_, session_.id, token_);
  }
  int64_t partLength(size_t i) const {
    const int64_t offset = static_cast<int64_t>(i) * session_.partSize;
    return std::min(size_ - offset, session_.partSize);
  }

  // The steps of run(), in order.
  base::Status openFile();
  base::Status readRecord();
  base::Status settleChecksum(const base::Context& ctx);
  bool hashFirst(const base::Context& ctx) const;
  // A file of a site that fits one preferred part is read into memory once,
  // hashed there and sent from there: the checksum goes with the prepare, and
  // no second read or pipeline is needed.
  bool holdsWhole() const { return walked_ != nullptr && size_ <= kPreferredPartSize; }
  base::Result<std::string> readWhole(const base::Context& ctx);
  // The recorded session's id when the server already holds the whole file.
  base::Result<std::optional<std::string>> resumeRecorded(const base::Context& ctx);
  // True when the server already holds the content (a reused file).
  base::Result<bool> prepare(const base::Context& ctx);
  base::Status checkSession() const;
  base::Status announce(const base::Context& ctx);
  base::Status sendParts(const base::Context& ctx);
  base::Status sendKnownChecksum(const base::Context& ctx);
  base::Status sendPipelined(const base::Context& ctx, const std::vector<bool>& completed);
  base::Status checkUnchanged() const;
  base::Status recordChecksum();
  base::Status complete(const base::Context& ctx);
  std::string finish(const base::Context& ctx);

  base::Status sendPart(const base::Context& ctx, size_t i, std::string_view bytes);
  base::Status sendOnePart(const base::Context& ctx, size_t i, std::string_view bytes);
  base::Status relayPart(const base::Context& ctx, size_t i, std::string_view bytes, const std::string& checksum);
  base::Result<std::string> finishUploaded(const base::Context& ctx);
  base::Result<std::string> finishReused(const base::Context& ctx);
  base::Status saveState() const { return SaveJSON(statePath_, state_.toJson()); }
  void settleRecord();

  const EngineCore& e_;
  std::string abs_;
  std::string name_;
  std::string tag_;
  const FileInfo* walked_;
  std::string server_;
  Profile profile_;
  base::Fd fd_;
  int64_t size_ = 0;
  FileInfo opened_;
  std::string stamp_;
  bool matches_ = false;  // the resume record describes this very file
  std::string checksum_;
  std::string statePath_;
  UploadState state_;
  UploadSession session_;
  std::string token_;
  std::atomic<int64_t> done_{0};
  // The record was written too close to the file's own time to vouch for it.
  std::atomic<bool> recordRacy_{false};
  std::atomic<bool> settling_{false};
  bool hashedHere_ = false;
  // The checksum cache holds checksum_, or keeps nothing for this file.
  bool cacheSettled_ = false;
  std::string content_;  // the whole source, when holdsWhole()
};

base::Result<std::string> UploadRun::run(const base::Context& ctx) {
  // One snapshot for the whole upload: settings changed meanwhile apply to
  // the next one.
  const Config cfg = e_.config();
  server_ = cfg.Server;
  profile_ = cfg.profile();
  if (auto st = openFile(); !st) return std::unexpected(st.error());
  // One client per upload state, across processes too.
  statePath_ = uploadStatePath(cfg.Dir, server_, abs_, profile_.uploadOptions.ExpiryHours);
  auto lock = lockTask(statePath_);
  if (!lock) return std::unexpected(lock.error());
  if (auto st = readRecord(); !st) return std::unexpected(st.error());
  if (auto st = settleChecksum(ctx); !st) return std::unexpected(st.error());
  e_.stage("正在准备上传：" + name_);

  auto uploaded = resumeRecorded(ctx);
  if (!uploaded) return std::unexpected(uploaded.error());
  if (*uploaded) return **uploaded;
  if (session_.id.empty()) {
    auto reused = prepare(ctx);
    if (!reused) return std::unexpected(reused.error());
    if (*reused) return finishReused(ctx);
  }
  if (auto st = checkSession(); !st) return std::unexpected(st.error());
  recordRacy_ = state_.Checksum.empty() && !stamp_.empty() && stampIsRacy(stamp_, statePath_);
  if (auto st = announce(ctx); !st) return std::unexpected(st.error());
  if (auto st = sendParts(ctx); !st) return std::unexpected(st.error());
  if (auto st = checkUnchanged(); !st) return std::unexpected(st.error());
  if (auto st = recordChecksum(); !st) return std::unexpected(st.error());
  if (auto st = complete(ctx); !st) return std::unexpected(st.error());
  return finish(ctx);
}

// The source stays open to the end. O_NONBLOCK keeps a FIFO from blocking
// the open before it can be refused.
// A file a walk listed is opened without following a link and must still be
// the very file the walk saw: a link or another file put in its place since
// could point anywhere.
base::Status UploadRun::openFile() {
  auto source = walked_ ? openSourceNoFollow(abs_) : openSource(abs_);
  if (!source && walked_ && pathInfo(abs_).value_or(FileInfo{}).link) return std::unexpected(fileChangedError());
  if (!source) return std::unexpected(source.error());
  fd_ = std::move(*source);
  auto opened = openFileInfo(fd_.get(), abs_);
  if (!opened) return std::unexpected(opened.error());
  if (walked_ && !sameFile(*opened, *walked_)) return std::unexpected(fileChangedError());
  opened_ = *opened;
  if (!opened_.regular || opened_.size <= 0) return base::fail("请选择非空的普通文件");
  size_ = opened_.size;
  return {};
}

base::Status UploadRun::readRecord() {
  auto text = base::readFile(statePath_);
  if (!text) return text.error().is(base::ErrorKind::NotFound) ? base::Status{} : std::unexpected(text.error());
  auto j = base::parseJson(*text);
  auto parsed = j ? UploadState::fromJson(*j) : base::Result<UploadState>(std::unexpected(j.error()));
  if (parsed) {
    state_ = std::move(*parsed);
  } else {
    // A damaged record (a crash mid-write on a file system without atomic
    // renames, a hand edit) would otherwise block this file for good. The
    // session it named is left to expire; the new one overwrites it.
    e_.say("原上传任务已过期，将创建新任务。");
  }
  return {};
}

// The checksum from the cache or the record, else hashed now unless the
// parts can carry the reading.
base::Status UploadRun::settleChecksum(const base::Context& ctx) {
  stamp_ = fileStamp(fd_.get());
  checksum_ = cachedChecksum(e_, abs_, stamp_);
  cacheSettled_ = !checksum_.empty();
  matches_ = !stamp_.empty() && state_.Stamp == stamp_ && state_.Server == server_ && state_.Path == abs_ &&
             state_.Size == size_ && !stampIsRacy(stamp_, statePath_);
  if (checksum_.empty() && matches_ && !state_.Checksum.empty()) checksum_ = state_.Checksum;
  if (!hashFirst(ctx)) return {};
  // The display name: an envelope's own file name is a cache key.
  auto sum = holdsWhole() ? readWhole(ctx) : checksumForUpload(e_, ctx, fd_.get(), name_, size_);
  if (!sum) return std::unexpected(sum.error());
  if (!stamp_.empty() && fileStamp(fd_.get()) != stamp_) return std::unexpected(fileChangedError());
  checksum_ = *sum;
  hashedHere_ = true;
  // A file held in memory is read whole again on any later run that sends it,
  // so a cache entry (two more files made and synced) would spare it nothing;
  // its resume record keeps the checksum.
  if (!holdsWhole()) saveChecksum(e_, abs_, stamp_, checksum_);
  cacheSettled_ = true;
  return {};
}

base::Result<std::string> UploadRun::readWhole(const base::Context& ctx) {
  content_.resize(static_cast<size_t>(size_));
  auto st = readFull(ctxReader(ctx, fileRangeReader(fd_.get(), 0, size_)), content_.data(), content_.size());
  if (!st) return std::unexpected(st.error());
  return checksumText(base::sha256(content_));
}

bool UploadRun::hashFirst(const base::Context& ctx) const {
  if (!checksum_.empty()) return false;
  if (stamp_.empty() || (!state_.Session.id.empty() && state_.Stamp.empty())) return true;
  // A matching record is a pipelined session being resumed.
  if (matches_) return false;
  return holdsWhole() || !canPipelineUpload(e_, ctx, abs_, size_);
}

base::Result<std::optional<std::string>> UploadRun::resumeRecorded(const base::Context& ctx) {
  const bool resume = !state_.Session.id.empty() && state_.Server == server_ && state_.Path == abs_ &&
                      state_.Size == size_ && (matches_ || (!checksum_.empty() && checksum_ == state_.Checksum));
  if (!resume) return std::nullopt;
  auto token = unprotect(state_.Token);
  if (!token) {
    // A token sealed for another account or machine can never be opened
    // here, and signing in again would not change that: ending the upload
    // would block this file for good. The old session is left to expire.
    e_.say("原上传任务已过期，将创建新任务。");
    return std::nullopt;
  }
  token_ = *token;
  Json answer;
  auto st = e_.api(ctx, "GET", "/api/upload/status/" + base::escapePathSegment(state_.Session.id), std::nullopt,
                   &answer, {{"Upload-Token", token_}});
  if (!st) {
    const base::APIErrorInfo* api = st.error().api();
    if (!api || (api->status != 404 && api->status != 410)) return std::unexpected(st.error());
    e_.say("原上传任务已过期，将创建新任务。");
    return std::nullopt;
  }
  auto parsed = UploadSession::fromJson(answer);
  if (!parsed) return std::unexpected(parsed.error());
  session_ = std::move(*parsed);
  if (session_.status == "done") {
    auto id = finishUploaded(ctx);
    if (!id) return std::unexpected(id.error());
    return std::optional<std::string>(std::move(*id));
  }
  // The user knows the file by its name, not by the session behind it.
  if (!session_.id.empty()) e_.say("继续未完成的上传：" + name_);
  return std::nullopt;
}

// The link can be passed on while the parts travel.
base::Status UploadRun::announce(const base::Context& ctx) {
  if (auto st = subscribeShare(e_, ctx, session_.id); !st) return st;
  shareInfo(e_, name_, link(), session_.expiresAt, size_, 0, false);
  e_.stage("正在分块上传，完成后可分享链接。");
  return {};
}

base::Status UploadRun::sendParts(const base::Context& ctx) {
  int64_t already = 0;
  std::vector<bool> completed;
  for (size_t i = 0; i < session_.parts.size(); ++i) {
    completed.push_back(session_.parts[i].completed);
    if (completed.back()) already += partLength(i);
  }
  done_ = already;
  progress(already);
  return checksum_.empty() ? sendPipelined(ctx, completed) : sendKnownChecksum(ctx);
}

base::Status UploadRun::sendKnownChecksum(const base::Context& ctx) {
  BufferPool buffers;
  return parallel(ctx, session_.parts.size(), profile_.Parallel, [&](const base::Context& c, size_t i) {
    if (session_.parts[i].completed) return base::Status{};
    const int64_t offset = static_cast<int64_t>(i) * session_.partSize;
    if (!content_.empty()) {
      return sendPart(c, i, std::string_view(content_).substr(static_cast<size_t>(offset),
                                                              static_cast<size_t>(partLength(i))));
    }
    std::string bytes = buffers.take(static_cast<size_t>(partLength(i)));
    auto st = readFull(fileRangeReader(fd_.get(), offset, static_cast<int64_t>(bytes.size())), bytes.data(),
                       bytes.size());
    if (st) st = sendPart(c, i, bytes);
    buffers.give(std::move(bytes));
    return st;
  });
}

base::Status UploadRun::sendPipelined(const base::Context& ctx, const std::vector<bool>& completed) {
  auto send = [&](const base::Context& c, size_t i, std::string_view bytes) { return sendPart(c, i, bytes); };
  auto sum = pipelineUpload(ctx, fileRangeReader(fd_.get(), 0, size_), size_, session_.partSize, completed,
                            profile_.Parallel, send);
  if (!sum) return std::unexpected(sum.error());
  checksum_ = *sum;
  hashedHere_ = true;
  return {};
}

// What was sent must still be the file that was opened.
base::Status UploadRun::checkUnchanged() const {
  auto now = openFileInfo(fd_.get(), abs_);
  if (!now || now->size != opened_.size || now->modified != opened_.modified ||
      (!stamp_.empty() && fileStamp(fd_.get()) != stamp_)) {
    return std::unexpected(fileChangedError());
  }
  return {};
}

// A checksum taken before the session was prepared is in the record already,
// and in the cache where one is kept: each save is a synced file, so none is
// made twice.
base::Status UploadRun::recordChecksum() {
  if (!cacheSettled_) saveChecksum(e_, abs_, stamp_, checksum_);
  cacheSettled_ = true;
  if (state_.Checksum == checksum_) return {};
  state_.Checksum = checksum_;
  return saveState();
}

// The server assembles and verifies the whole file; it may ask to be asked
// again while it reads.
base::Status UploadRun::complete(const base::Context& ctx) {
  e_.stage("服务器正在校验整文件…");
  OrderedJson list = OrderedJson::array();
  for (const Part& p : session_.parts) list.push_back(OrderedJson{{"partNumber", p.partNumber}, {"etag", p.etag}});
  OrderedJson body = OrderedJson::object();
  body["id"] = session_.id;
  body["checksum"] = checksum_;
  body["parts"] = std::move(list);
  body["verificationProgress"] = true;
  for (;;) {
    Json answer;
    if (auto st = e_.api(ctx, "POST", "/api/upload/complete", body, &answer, {{"Upload-Token", token_}}); !st) {
      return st;
    }
    // An answer that is not an object says nothing about the file; counting
    // it as finished would report a success the server never confirmed.
    if (!answer.is_object()) {
      return base::fail("json: cannot unmarshal " + std::string(answer.type_name()) + " into upload completion");
    }
    auto pending = base::getBool(answer, "VerificationPending");
    if (!pending) return std::unexpected(pending.error());
    if (!*pending) return {};
    if (auto st = pauseFor(ctx, std::chrono::seconds(1)); !st) return st;
  }
}

std::string UploadRun::finish(const base::Context& ctx) {
  preview(ctx);
  progress(size_);
  shareInfo(e_, name_, link(), session_.expiresAt, size_, 0, true);
  e_.link("上传完成", link());
  return session_.id;
}

void UploadRun::forgetRecords() const {
  (void)removeFile(statePath_);
  forgetChecksum(e_.configStore().dir(), abs_);
}

base::Result<bool> UploadRun::prepare(const base::Context& ctx) {
  OrderedJson body = OrderedJson::object();
  body["filename"] = name_;
  body["expiresAt"] = expiryInput(profile_.uploadOptions.ExpiryHours);
  body["clientEncryption"] = tag_;
  body["size"] = size_;
  body["contentType"] = contentType(abs_);
  body["mode"] = "multipart";
  body["sourceChecksum"] = checksum_;
  body["preferredPartSize"] = kPreferredPartSize;
  Json answer;
  if (auto st = e_.api(ctx, "POST", "/api/upload/prepare", body, &answer); !st) return std::unexpected(st.error());
  auto parsed = UploadSession::fromJson(answer);
  if (!parsed) return std::unexpected(parsed.error());
  session_ = std::move(*parsed);
  token_ = session_.uploadToken;
  if (session_.status == "done" && session_.reused) return true;
  auto sealed = protect(token_);
  if (!sealed) return std::unexpected(sealed.error());
  session_.uploadToken.clear();
  state_ = UploadState{server_, abs_, checksum_, *sealed, stamp_, size_, session_};
  if (auto st = saveState(); !st) return std::unexpected(st.error());
  return false;
}

base::Status UploadRun::checkSession() const {
  const UploadSession& s = session_;
  if (s.id.empty() || s.mode != "multipart" || s.partSize < 1 || s.partSize > kMaxPartSize || s.parts.empty()) {
    return std::unexpected(sessionUnusable());
  }
  if (static_cast<int64_t>(s.parts.size()) != (size_ + s.partSize - 1) / s.partSize) {
    return base::fail("服务器返回的分块数量不正确");
  }
  for (size_t i = 0; i < s.parts.size(); ++i) {
    if (s.parts[i].partNumber != static_cast<int64_t>(i + 1) || !base::sameOrigin(s.parts[i].uploadUrl, server_)) {
      return base::fail("服务器返回的分块地址不正确");
    }
  }
  return {};
}

base::Status UploadRun::sendPart(const base::Context& ctx, size_t i, std::string_view bytes) {
  auto st = sendOnePart(ctx, i, bytes);
  if (st) settleRecord();
  return st;
}

// A pipelined session's record is matched to the file by its stamp alone. A
// record written within the resolution of the file's own time cannot tell a
// later edit from the file it describes, so a resume after a failure would
// start the upload over. Once a part is stored past that window and the file
// still carries the same stamp, the record is written again: it then vouches
// for the file as far as a run that never stopped does (the stamp is checked
// again at the end either way).
void UploadRun::settleRecord() {
  if (!recordRacy_.load() || settling_.exchange(true)) return;
  if (!stampIsRacy(stamp_, statePath_)) {
    recordRacy_ = false;
  } else if (fileStamp(fd_.get()) == stamp_ && saveState()) {
    recordRacy_ = stampIsRacy(stamp_, statePath_);
  }
  settling_ = false;
}

base::Status UploadRun::sendOnePart(const base::Context& ctx, size_t i, std::string_view bytes) {
  const std::string checksum = checksumText(base::sha256(bytes));
  if (session_.directUpload) {
    auto direct = uploadCloudPart(e_, ctx, session_.id, token_, session_.parts[i].partNumber, bytes, checksum);
    if (!direct) return std::unexpected(direct.error());
    if (*direct) {
      // Each worker writes only its own part's entry.
      session_.parts[i].etag = **direct;
      addProgress(bytes.size());
      return {};
    }
  }
  return relayPart(ctx, i, bytes, checksum);
}

base::Status UploadRun::relayPart(const base::Context& ctx, size_t i, std::string_view bytes,
                                  const std::string& checksum) {
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < kRelayAttempts; ++attempt) {
    if (auto st = ctx.err(); !st) return st;
    http::Request req;
    req.method = "PUT";
    req.url = session_.parts[i].uploadUrl;
    req.headers = {{"Content-Type", "application/octet-stream"},
                   {"Upload-Token", token_},
                   {"Upload-Checksum", checksum}};
    req.body = bytes;
    req.contentLength = static_cast<int64_t>(bytes.size());
    int status = 0;
    std::string etag;
    std::string received;
    size_t limit = 0;
    http::ResponseHandler handler;
    handler.onHeaders = [&](const http::Response& r) {
      status = r.status;
      etag = http::header(r.headers, "ETag").value_or("");
      limit = status >= 200 && status <= 299 ? kDiscardLimit : kErrorBodyLimit;
      return true;
    };
    handler.onBody = [&](std::string_view piece) {
      received.append(piece.substr(0, limit - received.size()));
      return received.size() < limit;
    };
    auto resp = e_.request(ctx, std::move(req), handler);
    if (resp && status >= 200 && status <= 299) {
      session_.parts[i].etag = stripQuotes(etag);
      addProgress(bytes.size());
      return {};
    }
    if (auto st = ctx.err(); !st) return st;
    base::Error err = resp ? responseError(status, received) : resp.error();
    if (resp && status < 500 && status != 429) return std::unexpected(err);
    last = std::move(err);
    if (attempt + 1 < kRelayAttempts) {
      if (auto st = pauseFor(ctx, std::chrono::seconds(attempt + 1)); !st) return st;
    }
  }
  return std::unexpected(*last);
}

base::Result<std::string> UploadRun::finishUploaded(const base::Context& ctx) {
  if (auto st = subscribeShare(e_, ctx, session_.id); !st) return std::unexpected(st.error());
  shareInfo(e_, name_, link(), session_.expiresAt, size_, 0, true);
  preview(ctx);
  skipped("相同文件已上传，已跳过。");
  progress(size_);
  e_.link("文件已上传完成", link());
  return session_.id;
}

base::Result<std::string> UploadRun::finishReused(const base::Context& ctx) {
  if (auto st = subscribeShare(e_, ctx, session_.id); !st) return std::unexpected(st.error());
  // A reused answer without its own address still has the standard one.
  const std::string url = session_.downloadUrl.empty() ? link() : session_.downloadUrl;
  shareInfo(e_, name_, url, session_.expiresAt, size_, 0, true);
  preview(ctx);
  (void)removeFile(statePath_);
  skipped("相同文件已存在，已跳过上传。");
  progress(size_);
  e_.link("文件已可使用", url);
  return session_.id;
}

}  // namespace

base::Result<std::string> uploadRaw(EngineCore& engine, const base::Context& ctx, std::string_view path,
                                    std::string_view displayName, std::string_view encryptionTag,
                                    const FileInfo* walked) {
  const std::string abs = base::absolutePath(path);
  UploadRun run(engine, abs, std::string(displayName), std::string(encryptionTag), walked);
  auto id = run.run(ctx);
  if (id || !run.refusedStaleChecksum(id.error())) return id;
  // Once only: the second run reads the file, so a refusal then is real.
  run.forgetRecords();
  engine.say("原上传任务已过期，将创建新任务。");
  UploadRun again(engine, abs, std::string(displayName), std::string(encryptionTag), walked);
  return again.run(ctx);
}

}  // namespace kestil::client
