#include "clientinstall/install.h"

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "client/text/product.h"
#include "client/files/file_ops.h"
#include "client/files/install_record.h"
#include "clientinstall/integrate.h"
#include "clientinstall/made_paths.h"

namespace kestil::clientinstall {

namespace {

unsigned modeFor(std::string_view name) {
  return name == kConsoleProgram || name == kWindowProgram || name == kUninstaller ? 0755 : 0644;
}

// Whether the folder has entries; a missing folder is empty.
base::Result<bool> folderHasEntries(const std::string& dir) {
  auto names = client::folderNames(dir);
  if (names) return !names->empty();
  if (names.error().is(base::ErrorKind::NotFound)) return false;
  return base::fail(names.error());
}

// What the folder's files held before the installation touched them, in the
// order they are put back; nullopt: absent. The record comes last, so that a
// rollback stopped half-way still leaves the unfinished record behind.
using Backup = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::vector<std::string> backedUpNames() {
  std::vector<std::string> names(kInstalledFiles.begin(), kInstalledFiles.end());
  names.push_back(kUninstaller);
  names.push_back(client::kRecordFile);
  return names;
}

base::Result<Backup> backUp(const std::string& dir) {
  Backup backup;
  for (const std::string& name : backedUpNames()) {
    auto bytes = base::readFile(base::joinPath(dir, name));
    if (bytes) {
      backup.emplace_back(name, std::move(*bytes));
    } else if (bytes.error().is(base::ErrorKind::NotFound)) {
      backup.emplace_back(name, std::nullopt);
    } else {
      return base::fail(bytes.error());
    }
  }
  return backup;
}

void restore(const std::string& dir, const Backup& backup) {
  for (const auto& [name, bytes] : backup) {
    std::string path = base::joinPath(dir, name);
    if (bytes) {
      (void)atomicFile(path, *bytes, name == client::kRecordFile ? 0600 : modeFor(name));
    } else {
      (void)client::removeFile(path);
    }
  }
}

base::Status writeRecord(const std::string& dir, const client::InstallRecord& record) {
  return atomicFile(base::joinPath(dir, client::kRecordFile), base::dumpIndented(record.toJson()), 0600);
}

// Everything after the backup: the unfinished record first, so that a setup
// stopped at any later point leaves a folder the next setup can finish and
// uninstall can remove; then the files, the desktop, and the finished record.
base::Status writeFiles(const std::string& dir, const std::string& setupPath, const PayloadFiles& files,
                        client::InstallRecord& record, Integration* integration, const FileWriter& write) {
  record.Unfinished = true;
  if (auto st = writeRecord(dir, record); !st) return st;
  for (const char* name : kInstalledFiles) {
    if (auto st = write(base::joinPath(dir, name), files.at(name), modeFor(name)); !st) {
      return base::fail(base::Error::wrap(base::format("无法更新 %s，请先关闭 Kestil 窗口和命令行：%w", {name}), st.error()));
    }
  }
  auto self = base::readFile(setupPath);
  if (!self) return base::fail(self.error());
  if (auto st = atomicFile(base::joinPath(dir, kUninstaller), *self, 0755); !st) return st;
  if (integration != nullptr) {
    if (auto st = integration->apply(write); !st) return st;
  }
  for (const char* name : kLegacyPrograms) (void)client::removeFile(base::joinPath(dir, name));
  record.Unfinished = false;
  return writeRecord(dir, record);
}

}  // namespace

base::Result<std::string> defaultInstallDir() {
  std::string data;
  if (const char* v = std::getenv("XDG_DATA_HOME"); v != nullptr && v[0] == '/') {
    data = v;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    data = base::joinPath(home, ".local/share");
  } else {
    return base::fail("无法确定主目录：HOME 未设置");
  }
  return base::joinPath(data, "kestil-desktop");
}

base::Status validateDir(const std::string& dir) {
  std::string clean = base::cleanPath(dir);
  bool bad = clean.empty() || clean[0] != '/' || clean == "/" || dir.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
  return bad ? base::fail("无效的安装目录") : base::Status{};
}

// /usr belongs to the package manager (the Debian package installs there):
// a per-user installation lives beside it, never inside. Only new files are
// kept out; an installation already there can still be removed.
namespace {
base::Status validateNewDir(const std::string& dir) {
  if (auto st = validateDir(dir); !st) return st;
  std::string clean = base::cleanPath(dir);
  if (clean == "/usr" || clean.starts_with("/usr/")) return base::fail("无效的安装目录");
  return {};
}
}  // namespace

base::Status atomicFile(const std::string& path, std::string_view bytes, unsigned mode) {
  return base::writeFileAtomicWith(path, bytes, {.mode = mode, .flushFolder = true});
}

base::Status CheckInstallDirectory(const std::string& dir) {
  if (auto st = validateNewDir(dir); !st) return st;
  // A record write stopped before its rename leaves only its temporary file.
  base::removeStaleTemps(base::joinPath(dir, client::kRecordFile));
  auto any = folderHasEntries(dir);
  if (!any) return base::fail(any.error());
  if (*any && !client::loadRecord(dir).status) return base::fail("目标目录不是 Kestil Desktop 安装目录，请选择空目录");
  return {};
}

base::Status Install(const std::string& dir, const std::string& setupPath, const PayloadFiles& files, bool noIntegrate,
                     const FileWriter& write) {
  if (auto st = validateNewDir(dir); !st) return st;
  for (const char* name : kInstalledFiles) {
    if (!files.contains(name)) return base::fail(base::format("缺少安装文件：%s", {name}));
  }
  for (const char* name : {kIconFile, kCompletionFile}) {
    if (!noIntegrate && !files.contains(name)) return base::fail(base::format("缺少安装文件：%s", {name}));
  }
  base::removeStaleTemps(base::joinPath(dir, client::kRecordFile));
  auto any = folderHasEntries(dir);
  if (!any) return base::fail(any.error());
  std::optional<client::InstallRecord> previous;
  if (*any) {
    client::LoadedRecord loaded = client::loadRecord(dir);
    if (!loaded.status) return base::fail("目标目录不是 Kestil Desktop 安装目录，请选择空目录");
    previous = std::move(loaded.record);
  }
  std::optional<Integration> integration;
  if (!noIntegrate) {
    auto prepared = Integration::prepare(dir, previous ? &*previous : nullptr, files.at(kIconFile),
                                         files.at(kCompletionFile));
    if (!prepared) return base::fail(prepared.error());
    integration = std::move(*prepared);
  }
  // The folder and its parents: 0750, as the umask allows. Those made here go
  // again when the installation fails.
  std::vector<std::string> madeFolders;
  if (auto st = makeFolders(dir, 0750, madeFolders); !st) {
    removeEmptyFolders(madeFolders);
    return st;
  }
  auto backup = backUp(dir);
  if (!backup) {
    removeEmptyFolders(madeFolders);
    return base::fail(backup.error());
  }
  for (const std::string& name : backedUpNames()) base::removeStaleTemps(base::joinPath(dir, name));
  client::InstallRecord record{client::kProductName, client::kVersion, dir, !noIntegrate};
  if (integration) {
    record.Integration = integration->owned();
    record.Made = integration->made();
  } else if (previous) {
    record.Integration = previous->Integration;
    record.Made = previous->Made;
  }
  auto st = writeFiles(dir, setupPath, files, record, integration ? &*integration : nullptr, write);
  if (!st) {
    if (integration) integration->rollBack();
    restore(dir, *backup);
    removeEmptyFolders(madeFolders);
    return st;
  }
  if (previous) removeLegacyShortcuts(dir, *previous);
  return {};
}

}  // namespace kestil::clientinstall
