// Downloading a published folder: the manifest names every file with its own
// link, each file goes through the ordinary download into its place under
// one directory, and files already there and identical are not fetched.
// Every place is decided before anything is created. Below the directory
// every folder is opened without following links and each file's download
// works through its opened folder, so nothing a server or a race puts in a
// path leads outside. A file of the user's is never replaced: only what an
// earlier download of this folder wrote, unchanged since, gives way.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/url.h"
#include "base/utf8.h"
#include "client/core/user_error.h"
#include "client/core/storage.h"
#include "client/core/config.h"
#include "client/download/download.h"
#include "client/crypto/encryption.h"
#include "client/core/engine_core.h"
#include "client/files/file_ops.h"
#include "client/sites/folder_batch.h"
#include "client/sites/folder_progress.h"
#include "client/core/front_end.h"
#include "client/text/language.h"
#include "client/sites/site_download.h"
#include "client/sites/site_writes.h"
#include "client/files/user_files.h"

namespace kestil::client {

using base::Json;

std::chrono::nanoseconds siteManifestWait() { return std::chrono::seconds(3); }

base::Result<SiteManifest> SiteManifest::fromJson(const Json& j) {
  SiteManifest m;
  if (!j.is_object()) return base::fail("json: cannot unmarshal " + std::string(j.type_name()) + " into site manifest");
  base::JsonFields r{j};
  r.text("receiptToken", m.receiptToken).text("status", m.status).text("name", m.name);
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  const Json* files = base::findKey(j, "files");
  if (files == nullptr || files->is_null()) return m;
  if (!files->is_array()) return base::fail("json: cannot unmarshal files of site manifest");
  for (const Json& item : *files) {
    if (!item.is_object()) return base::fail("json: cannot unmarshal file of site manifest");
    SiteFileEntry f;
    base::JsonFields fr{item};
    fr.text("Path", f.Path).text("DownloadURL", f.DownloadURL).text("Checksum", f.Checksum).number("size", f.Size);
    if (auto st = fr.status(); !st) return std::unexpected(st.error());
    m.files.push_back(std::move(f));
  }
  return m;
}

std::optional<std::string> safeSitePath(std::string_view manifestPath) {
  std::string p(manifestPath);
  std::replace(p.begin(), p.end(), '\\', '/');
  // A drive letter, with or without a root, names a place outside the
  // folder on the systems these sites are also published from.
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return std::nullopt;
  if (p.starts_with('/')) return std::nullopt;  // absolute, and the UNC forms
  if (p.find('\0') != std::string::npos) return std::nullopt;
  const std::string clean = std::filesystem::path(p).lexically_normal().generic_string();
  std::string_view c = clean;
  while (c.ends_with('/')) c.remove_suffix(1);
  if (c.empty() || c == "." || c == ".." || c.starts_with("../") || c.starts_with('/')) return std::nullopt;
  // Each element is a name the server gives, so it gets the rule for those:
  // no control characters, no hidden or device names.
  std::string out;
  size_t start = 0;
  while (start <= c.size()) {
    size_t slash = c.find('/', start);
    std::string_view element = c.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!out.empty()) out += '/';
    out += safeFilename(element);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string printableSiteText(std::string_view text) { return base::terminalSafe(text); }

namespace {

// Fetches the manifest, waiting while the folder is still being uploaded.
base::Result<SiteManifest> fetchManifest(const base::Context& ctx, const EngineCore& caller, const EngineCore& site,
                                         std::string_view siteID) {
  const std::string path = "/api/sites/" + base::escapePathSegment(siteID) + "/manifest";
  for (;;) {
    Json answer;
    if (auto st = site.api(ctx, "GET", path, std::nullopt, &answer); !st) {
      const base::APIErrorInfo* refused = st.error().api();
      if (refused != nullptr && linkGoneStatus(refused->status)) return base::fail(LinkGone(st.error()));
      return std::unexpected(st.error());
    }
    auto manifest = SiteManifest::fromJson(answer);
    if (!manifest) return manifest;
    if (manifest->status != "preparing") return manifest;
    caller.stage("目录仍在上传，正在等待完整目录；可以暂停后继续。");
    auto waited = caller.waitFor(ctx, siteManifestWait());
    if (!waited) return std::unexpected(waited.error());
  }
}

const char* const kUnsafePath = "服务器返回了不安全的站点路径";

// Whether an earlier download worked in `folder`: its record, or the lock
// a run takes before it writes anything, is there.
bool downloadedBefore(const std::string& configDir, const std::string& folder) {
  const std::string record = SiteWrites::recordPath(configDir, base::absolutePath(folder));
  for (const std::string& path : {record, record + ".lock"}) {
    if (auto info = pathInfo(path); info && info->exists) return true;
  }
  return false;
}

// Where a folder download goes when the user named no place: the folder's own
// name as its sender shared it, made safe like any name a server gives. A
// folder an earlier download of it wrote into is used again, so a second run
// resumes and skips what is there; anything else of the user's at that name
// keeps it, and the download goes beside as "name (site ID)". Without a name,
// or with one nothing is left of, the site ID names it, as downloads made
// before the name was used did; a folder of those is still used.
std::string siteFolder(const std::string& downloadDir, const std::string& configDir, const SiteManifest& manifest,
                       std::string_view siteID) {
  const std::string byID = base::joinPath(downloadDir, siteID);
  const std::string fallback = safeFilename("");
  const std::string safe = safeFilename(manifest.name);
  if (manifest.name.empty() || (safe == fallback && manifest.name != fallback)) return byID;
  if (downloadedBefore(configDir, byID)) return byID;
  const std::string name = unreservedName(safe, siteID);
  const std::string named = base::joinPath(downloadDir, name);
  auto info = pathInfo(named);
  if (info && !info->exists) return named;
  if (info && info->directory && !info->link && downloadedBefore(configDir, named)) return named;
  return base::joinPath(downloadDir, nameWithID(name, siteID));
}

// Files in flight per chunk a single file would have in flight, and at most
// this many (unless the parallel count itself is higher).
constexpr int kSmallFilesPerWorker = 4;
constexpr int kSmallFilesInFlight = 16;

base::Error stoppedAt(const SiteFileEntry& file, const base::Error& cause) {
  return base::Error::withCause(
      base::format("目录下载在 %s 处停止：", {printableSiteText(file.Path)}) + cause.message(), cause);
}

// Where one manifest entry goes, decided for every entry before anything is
// created.
struct PlannedFile {
  const SiteFileEntry* file = nullptr;
  std::string folder;  // below the directory, "" at its top
  std::string name;
  DownloadLink link;  // parsed once, while planning
  bool moved = false;  // took the name beside another entry's

  const std::string& id() const { return link.id; }
  std::string relative() const { return folder.empty() ? name : folder + "/" + name; }
};

struct SitePlan {
  std::vector<PlannedFile> files;
  // Every local path the site uses, folders and files, with the manifest
  // path that claimed it first.
  std::map<std::string, std::string> taken;
  int64_t total = 0;
};

// Sizes, paths and links of the whole manifest, checked before the first
// folder is made: no two entries on one name, no file where a folder must
// go, nothing too deep or too long, and sizes a file can have.
base::Result<SitePlan> planSite(const SiteManifest& manifest, std::string_view server) {
  SitePlan plan;
  for (const SiteFileEntry& f : manifest.files) {
    if (f.Size < 0 || f.Size > kMaxFileSize - plan.total) return base::fail("服务器返回的站点文件大小不正确");
    plan.total += f.Size;
  }
  std::vector<std::string> paths;
  for (const SiteFileEntry& f : manifest.files) {
    auto relative = safeSitePath(f.Path);
    if (!relative) return base::fail(kUnsafePath);
    const auto depth = std::count(relative->begin(), relative->end(), '/') + 1;
    if (depth > kMaxSitePathDepth || relative->size() > kMaxSitePathBytes) {
      return base::fail(base::format("站点中的路径过长或层级过多：%s", {printableSiteText(f.Path)}));
    }
    auto link = parseDownloadLink(f.DownloadURL, server);
    if (!link) return base::fail(stoppedAt(f, link.error()));
    // A folder inside a folder would download into itself for ever when it
    // names its own site.
    if (link->kind == DownloadLink::Kind::Folder) {
      return base::fail(stoppedAt(f, base::Error("站点中的文件链接指向另一个目录，不能作为文件下载")));
    }
    paths.push_back(std::move(*relative));
    plan.files.push_back(PlannedFile{&f, "", "", std::move(*link)});
  }
  // Folders first: a file never takes a name a folder of the site needs.
  for (size_t i = 0; i < paths.size(); ++i) {
    for (size_t slash = paths[i].find('/'); slash != std::string::npos; slash = paths[i].find('/', slash + 1)) {
      plan.taken.emplace(paths[i].substr(0, slash), plan.files[i].file->Path);
    }
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    PlannedFile& p = plan.files[i];
    std::string local = paths[i];
    // Our own files beside a download have these names: an entry never
    // takes one.
    if (isReservedName(base::baseName(local))) {
      local = nameWithID(local, p.id());
      p.moved = true;
    }
    if (auto other = plan.taken.find(local); other != plan.taken.end()) {
      std::string beside = nameWithID(local, p.id());
      if (plan.taken.contains(beside)) {
        return base::fail(base::format("站点中的 %s 和 %s 会保存为同一个本地文件",
                                       {printableSiteText(other->second), printableSiteText(p.file->Path)}));
      }
      local = std::move(beside);
      p.moved = true;
    }
    plan.taken.emplace(local, p.file->Path);
    const size_t slash = local.rfind('/');
    p.folder = slash == std::string::npos ? "" : local.substr(0, slash);
    p.name = slash == std::string::npos ? local : local.substr(slash + 1);
  }
  return plan;
}

// A folder of the site whose name a file of the user's holds goes beside it,
// "name (site ID)", with everything below it. Returns how many files moved.
base::Result<int> foldersBesideUsersFiles(SitePlan& plan, int root, std::string_view siteID) {
  std::set<std::string> folders;
  for (const PlannedFile& p : plan.files) {
    for (size_t slash = p.folder.find('/'); slash != std::string::npos; slash = p.folder.find('/', slash + 1)) {
      folders.insert(p.folder.substr(0, slash));
    }
    if (!p.folder.empty()) folders.insert(p.folder);
  }
  // Shallow before deep, so a move of a parent is seen by its children.
  std::vector<std::string> order(folders.begin(), folders.end());
  std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
  });
  std::map<std::string, std::string> moved;  // planned folder -> where it goes
  auto mapped = [&moved](const std::string& folder) {
    for (auto it = moved.begin(); it != moved.end(); ++it) {
      if (folder == it->first) return it->second;
      if (folder.starts_with(it->first + "/")) return it->second + folder.substr(it->first.size());
    }
    return folder;
  };
  int files = 0;
  for (const std::string& planned : order) {
    const std::string folder = mapped(planned);
    auto info = pathInfo(entryThrough(root, folder));
    if (!info) return std::unexpected(info.error());
    if (!info->exists || info->directory || info->link) continue;
    const std::string beside = nameWithID(folder, siteID);
    if (plan.taken.contains(beside)) {
      return base::fail(base::format("站点中的 %s 和 %s 会保存为同一个本地文件",
                                     {printableSiteText(planned), printableSiteText(beside)}));
    }
    plan.taken.emplace(beside, planned);
    moved[planned] = beside;
  }
  if (moved.empty()) return 0;
  for (PlannedFile& p : plan.files) {
    std::string folder = mapped(p.folder);
    if (folder != p.folder) {
      p.folder = std::move(folder);
      ++files;
    }
  }
  return files;
}

// Where a planned file is written this time, seen through its opened folder.
struct Place {
  std::string name;
  std::string relative;
  bool identical = false;  // already there: nothing to fetch
  SeenFile replaceable;    // an unchanged file of an earlier download gives way
  std::string beside;      // where the file goes if the place is taken when it is placed
  bool besideUsers = false;  // the user's different file keeps the name
};

base::Result<Place> choosePlace(const base::Context& ctx, const SitePlan& plan, const PlannedFile& p, int folder,
                                const SiteWrites& writes) {
  Place place{p.name, p.relative()};
  // What stands at `place` now: a link ends the download, an identical file
  // is kept, an unchanged file of ours may be replaced. True when the
  // user's different file holds it.
  auto look = [&](Place& at) -> base::Result<bool> {
    const std::string path = entryThrough(folder, at.name);
    auto seen = SeenFile::at(path);
    if (!seen) return std::unexpected(seen.error());
    if (seen->info.link) return base::fail(kUnsafePath);
    if (!seen->exists) return false;
    auto same = matchesLocalFile(ctx, path, p.file->Size, p.file->Checksum);
    if (!same) return same;
    at.identical = *same;
    if (at.identical) return false;
    auto ours = writes.unchanged(ctx, at.relative, path);
    if (!ours) return ours;
    if (!*ours) return true;
    at.replaceable = std::move(*seen);
    at.replaceable.digest = writes.digestOf(at.relative);
    return false;
  };
  auto users = look(place);
  if (!users) return std::unexpected(users.error());
  std::string beside = nameWithID(p.name, p.id());
  std::string besideRelative = p.folder.empty() ? beside : p.folder + "/" + beside;
  // The name beside is free for this file unless the plan gave it to
  // another entry, or this file already took it.
  const bool besideFree = !p.moved && !plan.taken.contains(besideRelative);
  if (!*users) {
    if (besideFree) place.beside = beside;
    return place;
  }
  // A file of the site may already hold the name beside: the download then
  // stops at the user's different file rather than touch it.
  if (!besideFree) return place;
  Place aside{std::move(beside), std::move(besideRelative)};
  aside.besideUsers = true;
  auto taken = look(aside);
  if (!taken) return std::unexpected(taken.error());
  return aside;
}

// Error texts name the opened folder by the path the user knows.
base::Error shownError(const base::Error& e, int folder, const std::string& shownFolder) {
  const std::string through = entryThrough(folder, "") + "/";
  std::string text = e.message();
  for (size_t at = text.find(through); at != std::string::npos; at = text.find(through, at + shownFolder.size() + 1)) {
    text.replace(at, through.size(), shownFolder + "/");
  }
  return text == e.message() ? e : base::Error::withCause(std::move(text), e);
}

// The digest recorded for a file a download put in place: the manifest's,
// or the file's own when the manifest has none.
base::Result<std::string> writtenDigest(const base::Context& ctx, const SiteFileEntry& file, const std::string& path) {
  if (!file.Checksum.empty()) return file.Checksum;
  auto fd = openNoFollow(path);
  if (!fd) return std::unexpected(fd.error());
  auto digest = sha256OfFd(ctx, fd->get());
  if (!digest) return std::unexpected(digest.error());
  return base::hexEncode(base::bytesOf(*digest));
}

// Whether the file at `path` starts like an envelope.
bool looksSealed(const std::string& path) {
  auto fd = openNoFollow(path);
  if (!fd) return false;
  std::string head(kEnvelopeMagic.size(), '\0');
  auto n = readAt(fd->get(), head.data(), head.size(), 0, path);
  return n && *n == head.size() && head == kEnvelopeMagic;
}

// The files of a folder ask their questions (an access password, a
// decryption password) from several workers at once; the user gets them one
// after another. The lock is held across the question on purpose: the next
// one waits for the answer to this one, and a pause ends the question in hand
// through its context, which releases the next.
class OneQuestionAtATime : public FrontEnd {
 public:
  explicit OneQuestionAtATime(FrontEnd& to) : to_(to) {}
  void emit(Event e) override { to_.emit(std::move(e)); }
  bool canPrompt() const override { return to_.canPrompt(); }
  base::Result<std::string> prompt(const base::Context& ctx, const Prompt& question) override {
    std::lock_guard lock(mu_);
    if (auto st = ctx.err(); !st) return std::unexpected(st.error());
    return to_.prompt(ctx, question);
  }
  base::Status wait(const base::Context& ctx, std::chrono::nanoseconds d) override { return to_.wait(ctx, d); }
  std::chrono::system_clock::time_point now() const override { return to_.now(); }

 private:
  FrontEnd& to_;
  std::mutex mu_;
};

// The files of one folder download, fetched several at a time: each worker
// takes the next planned file, decides its place, downloads it through its
// opened folder and notes it in the record. Names were all planned before,
// so the order in which files finish changes nothing on disk.
struct SiteFiles {
  const SitePlan& plan;
  const EngineCore& site;
  int root;
  const std::string& dir;
  SiteWrites& writes;
  FolderProgress& progress;
  NamedFolders& named;
  ReceiptSender& receipts;
  GroupFlush flushes;
  // Files of more than one chunk fetch several chunks each: no more of them
  // at once than the single-file parallel count.
  std::mutex bigMu;
  std::condition_variable bigFreed;
  int bigSlots = 0;
  std::atomic<int> besideUsers{0};
  // Plain files of envelopes, claimed as they are opened: two envelopes
  // sealed under one name never land on one file.
  std::mutex plainMu;
  std::set<std::string> plainNames;

  // A sealed name as a plain file in `folder`: never a name of the site's
  // own files, nor one of ours, nor one another envelope took.
  std::string plainName(const PlannedFile& p, const std::string& sealed) {
    std::string name = unreservedName(sealed, p.id());
    auto relative = [&p](const std::string& n) { return p.folder.empty() ? n : p.folder + "/" + n; };
    std::lock_guard lock(plainMu);
    if (plan.taken.contains(relative(name)) || plainNames.contains(relative(name))) name = nameWithID(name, p.id());
    plainNames.insert(relative(name));
    return name;
  }

  base::Status one(const base::Context& ctx, size_t i) {
    const PlannedFile& p = plan.files[i];
    const SiteFileEntry& file = *p.file;
    auto folder = openFolderBelow(root, p.folder);
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) return base::fail(kUnsafePath);
    const int fd = (*folder)->get();
    const std::string shownFolder = p.folder.empty() ? dir : base::joinPath(dir, p.folder);
    auto place = choosePlace(ctx, plan, p, fd, writes);
    if (!place) return std::unexpected(shownError(place.error(), fd, shownFolder));
    const std::string path = entryThrough(fd, place->name);
    std::string relative = place->relative;
    bool fetched = false;
    FileInfo placedInfo;
    bool beside = place->besideUsers;
    if (place->identical) dropLeftovers(path, p.link.url);
    // An envelope fetched before but never opened is opened now: the
    // download finds it identical and only decrypts it.
    const bool open = place->identical && !writes.opened(relative) && looksSealed(path);
    if (!place->identical || open) {
      const int index = static_cast<int>(i);
      EngineCore one = site.withSink(makeSink([this, index](Event ev) { progress.onFileEvent(index, ev); }));
      FolderFileChoice choice{place->replaceable, place->beside.empty() ? "" : entryThrough(fd, place->beside),
                              file.Checksum,
                              [this, &p](const std::string& sealed) { return plainName(p, sealed); },
                              [this, &p] { named.note(p.folder); },
                              [this](const EngineCore& via, const std::string& id, const std::string& token,
                                     std::string_view event) { receipts.send(via, id, token, event); }};
      const bool big = file.Size > kChunkSize;
      // A small file's one flush is most of its time on the disk: the small
      // files written side by side share theirs. A big file flushes as it
      // goes, on its own.
      if (!big) choice.flush = &flushes;
      if (big) {
        std::unique_lock lock(bigMu);
        bigFreed.wait(lock, [&] { return bigSlots > 0; });
        --bigSlots;
      }
      auto done = downloadFolderFile(ctx, one, p.link, path, choice);
      if (big) {
        {
          std::lock_guard lock(bigMu);
          ++bigSlots;
        }
        bigFreed.notify_one();
      }
      if (!done) return base::fail(stoppedAt(file, shownError(done.error(), fd, shownFolder)));
      fetched = done->fetched;
      placedInfo = done->placed;
      if (done->beside) {
        beside = true;
        relative = p.folder.empty() ? place->beside : p.folder + "/" + place->beside;
      }
      if (!done->plain.empty()) writes.noteOpened(relative);
    }
    besideUsers += beside;
    // Only bytes this download wrote are its own; an identical file that
    // was already there stays the user's (or stays ours, as recorded).
    if (fetched) {
      auto digest = writtenDigest(ctx, file, entryThrough(fd, base::baseName(relative)));
      if (!digest) return std::unexpected(shownError(digest.error(), fd, shownFolder));
      if (auto st = writes.wrote(relative, file.Size, std::move(*digest), placedInfo); !st) return st;
    }
    progress.fileFinished(static_cast<int>(i), file.Size, !fetched);
    return {};
  }
};

}  // namespace

base::Status downloadSite(EngineCore& engine, const base::Context& ctx, const base::Url& link, std::string_view siteID,
                          std::string_view target) {
  auto server = NormalizeServer(link.scheme + "://" + link.host);
  if (!server) return std::unexpected(server.error());
  EngineCore site = engine.forServer(*server);
  site.setFrontEnd(std::make_shared<OneQuestionAtATime>(engine.frontEnd()));

  auto manifest = fetchManifest(ctx, engine, site, siteID);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->files.empty()) return base::fail("这个站点没有可下载的文件");
  auto plan = planSite(*manifest, *server);
  if (!plan) return std::unexpected(plan.error());

  const std::string dir = base::absolutePath(
      target.empty() ? siteFolder(engine.DownloadDir(), engine.config().Dir, *manifest, siteID) : target);
  if (auto st = base::makeDirs(dir); !st) return st;
  auto root = openFolder(dir);
  if (!root) return std::unexpected(root.error());
  auto writes = SiteWrites::open(engine.config().Dir, dir);
  if (!writes) return std::unexpected(writes.error());
  auto movedFiles = foldersBesideUsersFiles(*plan, root->get(), siteID);
  if (!movedFiles) return std::unexpected(movedFiles.error());

  const int count = static_cast<int>(plan->files.size());
  FolderProgress progress(engine, "正在下载目录", plan->total, count);
  progress.start(dir);
  reportDownload(site, ctx, std::string(siteID), manifest->receiptToken, "download-requested");

  // A small file is mostly waiting: for its requests and for its flush. So
  // several times as many files are in flight as a single file has chunks,
  // while files of several chunks keep to that count among themselves. The
  // first failure wins and stops the others; what they fetched stays for the
  // next run, and files already in place count as done then.
  const int parallelCount = std::max(engine.config().profile().Parallel, 1);
  NamedFolders named;
  ReceiptSender receipts(ctx);  // drained below, before `files` goes: its receipts speak through it
  SiteFiles files{*plan, site, root->get(), dir, *writes, progress, named, receipts};
  files.bigSlots = parallelCount;
  const int workers = std::min(parallelCount * kSmallFilesPerWorker, std::max(kSmallFilesInFlight, parallelCount));
  auto fetched = parallel(ctx, plan->files.size(), workers,
                          [&files](const base::Context& c, size_t i) { return files.one(c, i); });
  // The names taken become durable, a folder at a time; then what was put in
  // place is noted, even when the folder stopped, so the next run knows these
  // files as the download's own.
  auto flushed = named.flush(root->get());
  auto saved = writes->save();
  files.receipts.drain();
  if (!fetched) return fetched;
  if (!flushed) return flushed;
  if (!saved) return saved;
  const int besideUsers = files.besideUsers.load() + *movedFiles;

  reportDownload(site, ctx, std::string(siteID), manifest->receiptToken, "download-reported-complete");
  Event done;
  done.Kind = EventKind::Message;
  const std::string counted = std::to_string(count);
  const std::string skipped = std::to_string(progress.skipped());
  done.Text = besideUsers == 0
                  ? base::format("目录下载完成：%s（%s 个文件，跳过 %s 个相同文件）", {dir, counted, skipped})
                  : base::format("目录下载完成：%s（%s 个文件，跳过 %s 个相同文件，另存 %s 个文件以保留本地不同的文件）",
                                 {dir, counted, skipped, std::to_string(besideUsers)});
  done.OutputPath = dir;
  engine.emit(std::move(done));
  return {};
}

}  // namespace kestil::client
