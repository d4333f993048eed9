// Publishing a folder as a site: the site is prepared first so that its link
// can be shared at once, every file is uploaded as an ordinary file, and the
// site is completed with the file IDs. The state file keeps the site across
// pauses, and each file's own upload state keeps its session.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "client/core/storage.h"
#include "client/core/config.h"
#include "client/core/engine_core.h"
#include "client/sites/folder_progress.h"
#include "client/text/language.h"
#include "client/sites/publish.h"
#include "client/core/secret.h"
#include "client/core/task_history.h"
#include "client/files/user_files.h"
#include "client/upload/upload.h"

namespace kestil::client {

using base::Json;
using base::OrderedJson;

OrderedJson FileRecord::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["contentType"] = contentType;
  j["path"] = path;
  j["size"] = size;
  return j;
}

std::string fileRecordsText(const std::vector<FileRecord>& records) {
  OrderedJson list = OrderedJson::array();
  for (const FileRecord& r : records) list.push_back(r.toJson());
  return base::dumpCompact(list);
}

namespace {

constexpr base::JsonMember<PublishState> kStateMembers[] = {
    {"Fingerprint", &PublishState::Fingerprint},
    {"SiteID", &PublishState::SiteID},
    {"SiteToken", &PublishState::SiteToken},
    {"ExpiresAt", &PublishState::ExpiresAt},
};

}  // namespace

OrderedJson PublishState::toJson() const { return base::writeMembers(*this, kStateMembers); }

base::Result<PublishState> PublishState::fromJson(const Json& j) {
  PublishState s;
  if (j.is_null()) return s;
  if (!j.is_object()) return base::fail("json: cannot unmarshal " + std::string(j.type_name()) + " into publish state");
  if (auto st = base::readMembers(j, s, kStateMembers); !st) return std::unexpected(st.error());
  return s;
}

std::string publishStatePath(const std::string& configDir, std::string_view server, std::string_view key) {
  return base::joinPath(base::joinPath(configDir, "publishes"),
                        taskID(std::string(server) + "\n" + std::string(key)) + ".json");
}

std::string publishFingerprint(const std::vector<FileRecord>& records, int expiryHours) {
  return taskID(fileRecordsText(records) + std::to_string(expiryHours));
}

std::string selectionSiteName(std::string_view language, size_t files) {
  const std::string n = std::to_string(files);
  if (language == "en") return "Shared files (" + n + " files)";
  return "文件分享（" + n + " 个文件）";
}

base::Result<FolderFiles> folderFiles(const base::Context& ctx, std::string_view folder) {
  FolderFiles out;
  out.root = base::absolutePath(folder);
  auto walked = walkTree(ctx, out.root, [&](const std::string& path, const FileInfo& st) -> base::Status {
    if (st.link) return base::fail("目录中包含链接，请先移除：" + path);
    if (st.directory) return {};
    // A file given where a folder was expected would become a site entry
    // with no name.
    if (path == out.root) return base::fail(base::format("不是目录：%s", {path}));
    // Our own files beside a download under way, or left by a killed one:
    // a half-fetched file or a lock is nothing to publish.
    if (isReservedName(base::baseName(path))) return {};
    if (!st.regular || st.size <= 0) return base::fail("目录包含空文件或特殊文件：" + path);
    std::string relative = path.substr(out.root == "/" ? 1 : out.root.size() + 1);
    out.records.push_back(FileRecord{relative, st.size, contentType(path)});
    out.paths.push_back(path);
    out.walked.push_back(st);
    out.total += st.size;
    if (out.records.size() > kMaxSiteFiles) return base::fail(tooManySiteFiles());
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (out.records.empty()) return base::fail("目录为空");
  return out;
}

base::Status EngineCore::Publish(const base::Context& ctx, std::string_view folder) {
  if (config_->profile().uploadOptions.Encrypt) return publishEncrypted(*this, ctx, folder);
  auto files = folderFiles(ctx, folder);
  if (!files) return std::unexpected(files.error());
  std::string name = files->root == "/" ? files->root : base::baseName(files->root);
  return publishFiles(*this, ctx, name, files->root, files->total, files->paths, files->records, files->walked);
}

namespace {

// The engine that uploads one file of a site: the same server and key, but
// no per-file notification subscription, `parallel` part workers and no
// output of its own.
EngineCore siteFileEngine(const EngineCore& e, int parallel, std::function<void(Event)> sink) {
  Config c = e.config();
  Profile& profile = c.currentProfile();
  profile.Parallel = parallel;
  profile.uploadOptions.NotifyUpload = false;
  profile.uploadOptions.NotifyDownload = false;
  return e.withConfig(std::move(c)).withSink(makeSink(std::move(sink)));
}

// The upload slots of a publish, one per configured parallel transfer. A
// file of at most one preferred part takes one and sends with one worker; a
// larger file takes all of them and sends its parts side by side. Slots go
// out in file order, so a large file is never passed over, and the part
// buffers held at once stay within the parallel count times the part size.
class UploadSlots {
 public:
  explicit UploadSlots(int slots) : free_(slots) {}

  class Lease {
   public:
    Lease(UploadSlots& s, int n) : slots_(s), n_(n) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { slots_.give(n_); }

   private:
    UploadSlots& slots_;
    int n_;
  };

  // Waits for the turn of file `file` and `n` free slots; the context's end
  // ends the wait.
  base::Status take(const base::Context& ctx, size_t file, int n) {
    auto wake = ctx.onCancel([this] {
      std::lock_guard lock(mu_);
      ready_.notify_all();
    });
    std::unique_lock lock(mu_);
    for (;;) {
      if (auto st = ctx.err(); !st) return st;
      if (turn_ == file && free_ >= n) break;
      // Deadlines are not pushed through callbacks.
      ready_.wait_for(lock, std::chrono::milliseconds(200));
    }
    ++turn_;
    free_ -= n;
    ready_.notify_all();
    return {};
  }

 private:
  void give(int n) {
    std::lock_guard lock(mu_);
    free_ += n;
    ready_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable ready_;
  int free_;
  size_t turn_ = 0;
};

// The site recorded for this publish, or a newly prepared one.
base::Result<PublishState> siteFor(const base::Context& ctx, const EngineCore& e, const std::string& statePath,
                                   std::string_view siteName, const std::vector<FileRecord>& records,
                                   const std::string& fingerprint) {
  PublishState state;
  if (auto text = base::readFile(statePath); text) {
    auto j = base::parseJson(*text);
    if (!j) return std::unexpected(j.error());
    auto parsed = PublishState::fromJson(*j);
    if (!parsed) return std::unexpected(parsed.error());
    state = std::move(*parsed);
  }
  if (!state.SiteID.empty() && state.Fingerprint == fingerprint) return state;

  OrderedJson files = OrderedJson::array();
  for (const FileRecord& r : records) files.push_back(r.toJson());
  OrderedJson body = OrderedJson::object();
  body["siteName"] = std::string(siteName);
  body["files"] = std::move(files);
  body["expiresAt"] = expiryInput(e.configStore().profile().uploadOptions.ExpiryHours);
  Json answer;
  if (auto st = e.api(ctx, "POST", "/api/site/prepare", body, &answer); !st) return std::unexpected(st.error());
  if (!answer.is_object()) return base::fail("json: cannot unmarshal " + std::string(answer.type_name()) + " into site");
  PublishState fresh;
  std::string token;
  base::JsonFields r{answer};
  r.text("SiteID", fresh.SiteID).text("SiteToken", token).text("ExpiresAt", fresh.ExpiresAt);
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  auto sealed = protect(token);
  if (!sealed) return std::unexpected(sealed.error());
  fresh.SiteToken = *sealed;
  fresh.Fingerprint = fingerprint;
  if (auto st = SaveJSON(statePath, fresh.toJson()); !st) return std::unexpected(st.error());
  return fresh;
}

}  // namespace

base::Status publishFiles(EngineCore& engine, const base::Context& ctx, std::string_view siteName, std::string_view key,
                          int64_t total, const std::vector<std::string>& paths,
                          const std::vector<FileRecord>& records, const std::vector<FileInfo>& walked) {
  const std::string label = key.starts_with("selection:") ? "正在批量上传" : "正在发布目录";
  const Config cfg = engine.config();
  const UploadOptions opts = cfg.profile().uploadOptions;
  if (auto st = opts.Validate(); !st) return st;
  const std::string server = cfg.Server;
  const std::string statePath = publishStatePath(cfg.Dir, server, key);
  auto lock = lockTask(statePath);
  if (!lock) return std::unexpected(lock.error());

  auto state = siteFor(ctx, engine, statePath, siteName, records, publishFingerprint(records, opts.ExpiryHours));
  if (!state) return std::unexpected(state.error());
  if (auto st = subscribeShare(engine, ctx, state->SiteID); !st) return st;
  const int count = static_cast<int>(records.size());
  shareInfo(engine, siteName, server + "/sites/" + state->SiteID + "/", state->ExpiresAt, total, count, false);
  auto token = unprotect(state->SiteToken);
  if (!token) return std::unexpected(token.error());

  FolderProgress progress(engine, label, total, count);
  progress.start();
  // Several files go at once: a small file's time is mostly waiting for the
  // server's answers, which overlap this way, and the next file is read and
  // hashed while earlier ones are still on their way. Each file keeps its own
  // upload state, so a publish stopped at any moment resumes file by file.
  const int workers = cfg.profile().Parallel;
  UploadSlots slots(workers);
  std::vector<std::string> ids(paths.size());
  auto uploaded = parallel(ctx, paths.size(), workers, [&](const base::Context& c, size_t j) -> base::Status {
    const int need = records[j].size > kPreferredPartSize ? workers : 1;
    if (auto st = slots.take(c, j, need); !st) return st;
    UploadSlots::Lease lease(slots, need);
    const int index = static_cast<int>(j);
    EngineCore fileEngine =
        siteFileEngine(engine, need, [&progress, index](Event ev) { progress.onFileEvent(index, ev); });
    auto id = uploadWalked(fileEngine, c, paths[j], walked[j]);
    if (!id) return std::unexpected(id.error());
    progress.fileFinished(index, records[j].size, false);
    ids[j] = std::move(*id);
    return {};
  });
  if (!uploaded) return uploaded;
  OrderedJson completed = OrderedJson::array();
  for (size_t j = 0; j < paths.size(); ++j) {
    completed.push_back(OrderedJson{{"relativePath", records[j].path}, {"fileId", ids[j]}});
  }

  OrderedJson body = OrderedJson::object();
  body["siteId"] = state->SiteID;
  body["siteToken"] = *token;
  body["files"] = std::move(completed);
  Json answer;
  if (auto st = engine.api(ctx, "POST", "/api/site/complete", body, &answer); !st) return st;
  if (!answer.is_object()) return base::fail("json: cannot unmarshal " + std::string(answer.type_name()) + " into site");
  std::string entry, site;
  base::JsonFields r{answer};
  r.text("EntryURL", entry).text("SiteURL", site);
  if (auto st = r.status(); !st) return st;
  (void)removeFile(statePath);
  // A server that names neither address still serves the site at its
  // standard one, which was shared when the publish started.
  std::string url = entry.empty() ? site : entry;
  if (url.empty()) url = server + "/sites/" + state->SiteID + "/";
  shareInfo(engine, siteName, url, state->ExpiresAt, total, count, true);
  engine.link("目录发布完成", url);
  return {};
}

}  // namespace kestil::client
