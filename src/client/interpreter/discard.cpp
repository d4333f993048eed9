// Dropping the transfer that "继续" would resume: a download's part file and
// resume record, an upload's or publish's state and a sealed envelope (of a
// file, folder or selection) waiting for its upload. Finished work is never
// among them: a download's target file is not a state file, and a finished upload or publish no longer has its
// command remembered. Every state is removed under the lock its transfer
// takes, so a transfer running in another client is refused, never cut off.
// The states are looked for where the command ran, whichever folder "取消"
// is typed in.
#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "client/interpreter/interpreter.h"
#include "client/core/config.h"
#include "client/download/download.h"
#include "client/crypto/encryption.h"
#include "client/core/engine_core.h"
#include "client/files/file_ops.h"
#include "client/sites/publish.h"
#include "client/sites/site_writes.h"
#include "client/core/task_history.h"
#include "client/upload/upload.h"
#include "client/files/typed_path.h"

namespace kestil::client {

namespace {

namespace fs = std::filesystem;

// The states of one transfer with the locks that guard them. Every lock is
// taken before anything goes, so a lock held elsewhere leaves all in place.
class Discard {
 public:
  // Locks `statePath` when it or its lock file is there; `files` go with it.
  base::Status add(const std::string& statePath, std::vector<std::string> files) {
    auto state = pathInfo(statePath);
    auto lockFile = pathInfo(statePath + ".lock");
    if (!state) return std::unexpected(state.error());
    if (!lockFile) return std::unexpected(lockFile.error());
    if (!state->exists && !lockFile->exists) return {};
    auto lock = lockTask(statePath);
    if (!lock) return std::unexpected(lock.error());
    files.push_back(statePath);
    held_.push_back(Held{statePath, std::move(files), std::move(*lock)});
    return {};
  }

  // Takes the lock of `path` when it or its lock file is there, for a
  // transfer that holds it while it runs; only the lock file goes with it.
  base::Status hold(const std::string& path) {
    auto state = pathInfo(path);
    auto lockFile = pathInfo(path + ".lock");
    if (!state) return std::unexpected(state.error());
    if (!lockFile) return std::unexpected(lockFile.error());
    if (!state->exists && !lockFile->exists) return {};
    auto lock = lockTask(path);
    if (!lock) return std::unexpected(lock.error());
    held_.push_back(Held{path, {}, std::move(*lock)});
    return {};
  }

  bool empty() const { return held_.empty(); }

  // The lock file goes last, while it is still held (TaskLock makes sure a
  // client that opened it just before still starts again on a new one).
  base::Status remove() {
    for (Held& h : held_) {
      for (const std::string& f : h.files) {
        if (auto st = removeFile(f); !st) return st;
      }
      h.lock.removeAndUnlock();
    }
    return {};
  }

 private:
  struct Held {
    std::string statePath;
    std::vector<std::string> files;
    TaskLock lock;
  };
  std::vector<Held> held_;
};

// The resume records in `dir` (and below it when `below`) that belong to the
// download of `url`; an empty `url` (a folder's) takes every record, and the
// record name of every lock file left without one. Links are not followed
// and never taken.
base::Result<std::vector<std::string>> downloadRecords(const std::string& dir, const std::string& url, bool below) {
  std::vector<std::string> records;
  std::error_code ec;
  const std::string lockSuffix = std::string(kRecordSuffix) + ".lock";
  auto consider = [&](const fs::directory_entry& e) -> base::Status {
    std::string path = e.path().string();
    std::error_code kind;
    if (!e.is_regular_file(kind) || e.is_symlink(kind)) return {};
    // A folder's file of one chunk keeps no record; a run killed while
    // fetching one leaves only its lock file beside its part file.
    if (url.empty() && path.ends_with(lockSuffix)) {
      path.resize(path.size() - std::string_view(".lock").size());
      auto record = pathInfo(path);
      if (!record) return std::unexpected(record.error());
      if (!record->exists) records.push_back(path);
      return {};
    }
    if (!path.ends_with(kRecordSuffix)) return {};
    if (!url.empty()) {
      auto bytes = base::readFile(path);
      if (!bytes) return std::unexpected(bytes.error());
      auto record = DownloadState::read(*bytes, DownloadState{});
      if (!record || record->URL != url) return {};
    }
    records.push_back(path);
    return {};
  };
  if (below) {
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto st = consider(*it); !st) return std::unexpected(st.error());
    }
  } else {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto st = consider(*it); !st) return std::unexpected(st.error());
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::fail(base::Error(ec.message() + ": " + dir));
  }
  std::sort(records.begin(), records.end());
  return records;
}

// The record and part file of a download given "-o"; the name it saves to.
base::Result<std::string> outputStates(Discard& states, const std::string& output, const std::string& url) {
  const std::string record = output + std::string(kRecordSuffix);
  auto info = pathInfo(record);
  if (!info) return std::unexpected(info.error());
  if (info->exists) {
    // Not a link, not a folder, and naming this download: else not ours.
    if (info->link || !info->regular) return base::baseName(output);
    auto bytes = base::readFile(record);
    if (!bytes) return std::unexpected(bytes.error());
    auto read = DownloadState::read(*bytes, DownloadState{});
    if (!read || read->URL != url) return base::baseName(output);
  }
  if (auto st = states.add(record, {output + std::string(kPartSuffix)}); !st) return std::unexpected(st.error());
  return base::baseName(output);
}

// A download's records with their part files; the name of its file or folder.
base::Result<std::string> downloadStates(Discard& states, const Config& cfg, const std::string& downloadDir,
                                         const std::string& target, const std::string& output,
                                         const std::string& placed) {
  auto link = parseDownloadLink(target, cfg.Server);
  if (!link) return target;
  const bool folder = link->kind == DownloadLink::Kind::Folder;
  // A file given "-o" keeps its record beside that name, and only that
  // record, when it is this link's, is its own.
  if (!folder && !output.empty()) return outputStates(states, output, link->url);
  // A folder download without "-o" went to a folder named when it started
  // (the site's own name, or one beside a folder of the user's); its task
  // record says which. Older runs went to the site ID.
  const std::string dir = base::absolutePath(!output.empty()            ? output
                                             : folder && !placed.empty() ? placed
                                             : folder                 ? base::joinPath(downloadDir, link->id)
                                             : downloadDir.empty() ? "."
                                                                   : downloadDir);
  // A running folder download holds its folder's record for the whole run,
  // also while none of its files holds a lock of its own.
  if (folder) {
    if (auto st = states.hold(SiteWrites::recordPath(cfg.Dir, dir)); !st) return std::unexpected(st.error());
  }
  auto records = downloadRecords(dir, folder ? "" : link->url, folder);
  if (!records) return std::unexpected(records.error());
  const size_t suffix = std::string_view(kRecordSuffix).size();
  for (const std::string& record : *records) {
    if (auto st = states.add(record, {record.substr(0, record.size() - suffix) + kPartSuffix}); !st) {
      return std::unexpected(st.error());
    }
  }
  if (folder) return base::baseName(dir);
  if (records->empty()) return target;
  const std::string record = base::baseName(records->front());
  return record.substr(0, record.size() - suffix);
}

// An upload's session state; with encryption on, the envelope sealed for the
// file as it is now and that envelope's own session.
base::Status uploadStates(Discard& states, const Config& cfg, const std::string& target, const std::string& at) {
  const UploadOptions& opts = cfg.profile().uploadOptions;
  if (!opts.Encrypt) return states.add(uploadStatePath(cfg.Dir, cfg.Server, at, opts.ExpiryHours), {});
  auto envelope = fileEnvelopePath(cfg.Dir, cfg.Server, target, at);
  if (!envelope) return {};
  if (auto st = states.add(*envelope, {}); !st) return st;
  // Without its envelope the session is of no use; with none, it is not this one's.
  if (states.empty()) return {};
  return states.add(uploadStatePath(cfg.Dir, cfg.Server, *envelope, opts.ExpiryHours), {});
}

// The envelope a packed folder or selection was sealed into, with its
// upload session, as the packing noted them; and the plain archive a packing
// killed before it was sealed left (the next holder of the packing's lock
// removes it). Returns how many such archives there were.
base::Result<size_t> sealedStates(Discard& states, const Config& cfg, const std::string& keyPrefix) {
  const std::string packing = sealedArchivePath(cfg.Dir, cfg.Server, keyPrefix);
  const std::string note = packing + std::string(kSealedEnvelopeNote);
  const size_t plain = base::staleTemps(packing).size();
  // The packing client holds this lock until its upload ends.
  if (auto st = states.hold(packing); !st) return std::unexpected(st.error());
  base::removeStaleTemps(note);  // a save of the note that a kill cut short
  auto info = pathInfo(note);
  if (!info) return std::unexpected(info.error());
  if (!info->exists) return plain;
  auto name = base::readFile(note);
  if (!name) return std::unexpected(name.error());
  // Only a name inside the envelope folder is ever written here.
  // An empty note is a packing's that had sealed nothing yet.
  if (name->empty() || name->find('/') != std::string::npos || name->starts_with(".")) {
    if (auto st = states.add(note, {}); !st) return std::unexpected(st.error());
    return plain;
  }
  const std::string envelope = base::joinPath(base::dirName(note), *name);
  if (auto st = states.add(envelope, {}); !st) return std::unexpected(st.error());
  const int expiry = cfg.profile().uploadOptions.ExpiryHours;
  if (auto st = states.add(uploadStatePath(cfg.Dir, cfg.Server, envelope, expiry), {}); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = states.add(note, {}); !st) return std::unexpected(st.error());
  return plain;
}

// A folder's or selection's publish: its record and, when encrypted, the
// envelope it was sealed into. The sessions of single files stay: a file
// finished there may also be the user's own upload, whose link they report.
base::Result<size_t> publishStates(Discard& states, const Config& cfg, const std::string& publishKey,
                                   const std::string& sealKey) {
  if (auto st = states.add(publishStatePath(cfg.Dir, cfg.Server, publishKey), {}); !st) {
    return std::unexpected(st.error());
  }
  return sealedStates(states, cfg, sealKey);
}

// A lock held elsewhere means the transfer runs there now.
base::Status refusedWhileRunning(base::Status st) {
  if (!st && st.error().is(base::ErrorKind::TaskLocked)) {
    return base::fail("这个任务正在另一个客户端中运行，现在不能取消；请等它结束，或先在那里暂停，再输入“取消”",
                      base::ErrorKind::TaskLocked);
  }
  return st;
}

}  // namespace

base::Result<std::string> EngineCore::discardStates(const Config& cfg, const std::string& command,
                                                    const std::string& folder, const std::string& output,
                                                    const std::string& placed) {
  const size_t space = command.find(' ');
  const std::string kind = command.substr(0, space);
  const std::string target = space == std::string::npos ? "" : command.substr(space + 1);

  std::string name = base::baseName(target);
  size_t plainArchives = 0;
  {
    Discard states;
    base::Status found;
    auto counted = [&](base::Result<size_t> plain) {
      if (!plain) return base::Status(std::unexpected(plain.error()));
      plainArchives = *plain;
      return base::Status();
    };
    if (kind == "download") {
      auto named = downloadStates(states, cfg, folder.empty() ? downloadDir_ : folder, target, output, placed);
      if (!named) return std::unexpected(refusedWhileRunning(std::unexpected(named.error())).error());
      name = *named;
    } else if (kind == "upload") {
      found = uploadStates(states, cfg, target, pathIn(folder, target));
    } else if (kind == "publish") {
      found = counted(publishStates(states, cfg, pathIn(folder, target), "folder:" + target));
    } else if (kind == "publish-selection") {
      auto paths = base::parseJson(target);
      std::vector<std::string> given;
      for (const auto& p : paths && paths->is_array() ? *paths : base::Json::array()) {
        if (p.is_string()) given.push_back(pathIn(folder, cleanPath(p.get<std::string>())));
      }
      found = counted(publishStates(states, cfg, selectionKey(given), selectionKey(given)));
      name.clear();
      for (const std::string& p : given) name += (name.empty() ? "" : "、") + base::baseName(p);
    }
    if (!found) return std::unexpected(refusedWhileRunning(found).error());
    if (auto st = states.remove(); !st) return std::unexpected(st.error());
  }
  if (plainArchives > 0) say("已删除打包时留下的未加密临时归档");
  return name;
}

namespace {

// "继续" has nothing left to resume once its states are gone; a command
// remembered again meanwhile, or elsewhere, stays.
base::Status forgetRemembered(const EngineCore& engine, const std::string& server, const std::string& command,
                              const std::string& folder) {
  return engine.editConfig([server, command, folder](Config& c) {
    auto it = c.Profiles.find(server);
    if (it != c.Profiles.end() && it->second.LastCommand == command &&
        (folder.empty() || it->second.LastCommandFolder == folder)) {
      it->second.LastCommand.clear();
      it->second.LastCommandFolder.clear();
    }
  });
}

void tellTasks(const EngineCore& engine, const std::vector<Task>& tasks) {
  for (const Task& t : tasks) {
    Event e;
    e.Kind = EventKind::Task;
    e.task = std::make_shared<Task>(t);
    engine.emit(std::move(e));
  }
}

}  // namespace

base::Status EngineCore::discard() {
  const Config cfg = config();
  const std::string server = cfg.Server;
  const std::string command = cfg.profile().LastCommand;
  // Where the command ran; empty for one remembered before that was kept,
  // which is looked for here as before.
  const std::string folder = cfg.profile().LastCommandFolder;
  if (command.empty()) return base::fail("没有可取消的未完成任务");
  const size_t space = command.find(' ');
  const std::string kind = command.substr(0, space);
  const std::string target = space == std::string::npos ? "" : command.substr(space + 1);

  const auto task = resumableTask(cfg.Dir, server, command, folder, "");
  auto name = discardStates(cfg, command, folder, "", task ? task->OutputPath : "");
  if (!name) return std::unexpected(name.error());
  if (auto st = forgetRemembered(*this, server, command, ""); !st) return st;
  auto cancelled = cancelTasks(cfg.Dir, server, kind, target, base::formatRFC3339Nano(frontEnd_->now()));
  if (!cancelled) {
    say("本次传输记录未能保存，任务列表记录可能不完整。");
  } else {
    tellTasks(*this, *cancelled);
  }
  say("已取消：" + *name);
  return {};
}

base::Status EngineCore::discardTask(std::string_view prefix) {
  auto task = findTask(config_->dir(), prefix);
  if (!task) return std::unexpected(task.error());
  if (auto st = taskActionable(*task); !st) return st;
  // Its states are the server's it ran on.
  EngineCore there = task->Server == server() ? *this : forServer(task->Server);
  const Config cfg = there.config();
  auto name = there.discardStates(cfg, task->Command, task->Folder, task->Output, task->OutputPath);
  if (!name) return std::unexpected(name.error());
  if (task->Output.empty()) {
    if (auto st = forgetRemembered(*this, task->Server, task->Command, task->Folder); !st) return st;
  }
  auto cancelled = cancelTask(cfg.Dir, task->ID, base::formatRFC3339Nano(frontEnd_->now()));
  if (!cancelled) {
    say("本次传输记录未能保存，任务列表记录可能不完整。");
  } else if (*cancelled) {
    tellTasks(*this, {**cancelled});
  }
  say("已取消：" + *name);
  return {};
}

}  // namespace kestil::client
