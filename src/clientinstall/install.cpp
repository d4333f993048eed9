#include "clientinstall/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/crypto.h"
#include "base/files.h"
#include "client/config.h"
#include "client/install_record.h"
#include "clientinstall/integrate.h"

namespace kestil::clientinstall {

namespace {

mode_t modeFor(std::string_view name) {
  return name == kConsoleProgram || name == kWindowProgram || name == kUninstaller ? 0755 : 0644;
}

// Whether the folder has entries; a missing folder is empty.
base::Result<bool> folderHasEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return false;
    return base::fail(base::systemError("open", dir, errno));
  }
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

// Creates the folder and its parents (0750, as the umask allows).
base::Status makeInstallDir(const std::string& dir) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0750) != 0 && errno != EEXIST) return base::fail(base::systemError("mkdir", partial, errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::fail(base::systemError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(base::systemError("mkdir", dir, ENOTDIR));
  return {};
}

// What a file held before the installation touched it; nullopt: absent.
using Backup = std::map<std::string, std::optional<std::string>>;

base::Result<Backup> backUp(const std::string& dir) {
  Backup backup;
  std::vector<const char*> names(kInstalledFiles.begin(), kInstalledFiles.end());
  names.push_back(kUninstaller);
  names.push_back(client::kRecordFile);
  for (const char* name : names) {
    auto bytes = base::readFile(base::joinPath(dir, name));
    if (bytes) {
      backup[name] = std::move(*bytes);
    } else if (bytes.error().is(base::ErrorKind::NotFound)) {
      backup[name] = std::nullopt;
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
      ::unlink(path.c_str());
    }
  }
}

base::Status writeFiles(const std::string& dir, const std::string& setupPath, const PayloadFiles& files,
                        bool noIntegrate, const FileWriter& write) {
  for (const char* name : kInstalledFiles) {
    if (auto st = write(base::joinPath(dir, name), files.at(name), modeFor(name)); !st) {
      return base::fail(base::Error::wrap(base::format("无法更新 %s，请先关闭 Kestil 窗口和命令行：%w", {name}), st.error()));
    }
  }
  auto self = base::readFile(setupPath);
  if (!self) return base::fail(self.error());
  if (auto st = atomicFile(base::joinPath(dir, kUninstaller), *self, 0755); !st) return st;
  if (!noIntegrate) {
    if (auto st = integrate(dir); !st) return st;
  }
  for (const char* name : kLegacyPrograms) ::unlink(base::joinPath(dir, name).c_str());
  client::InstallRecord record{client::kProductName, client::kVersion, dir, !noIntegrate};
  return client::SaveJSON(base::joinPath(dir, client::kRecordFile), record.toJson());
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

base::Status atomicFile(const std::string& path, std::string_view bytes, mode_t mode) {
  auto random = base::randomBytes(8);
  if (!random) return base::fail(random.error());
  std::string temp = base::joinPath(base::dirName(path), ".kestil-install-" + base::hexEncode(*random));
  base::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::systemError("open", temp, errno));
  struct Remove {
    const std::string& path;
    bool armed = true;
    ~Remove() {
      if (armed) ::unlink(path.c_str());
    }
  } remove{temp};
  for (std::string_view rest = bytes; !rest.empty();) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::systemError("write", temp, errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd.get(), mode) != 0) return base::fail(base::systemError("chmod", temp, errno));
  if (::fsync(fd.get()) != 0) return base::fail(base::systemError("sync", temp, errno));
  if (::close(fd.release()) != 0) return base::fail(base::systemError("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return base::fail(base::systemError("rename", path, errno));
  remove.armed = false;
  return {};
}

base::Status CheckInstallDirectory(const std::string& dir) {
  if (auto st = validateNewDir(dir); !st) return st;
  auto any = folderHasEntries(dir);
  if (!any) return base::fail(any.error());
  if (*any && !client::loadRecord(dir).status) return base::fail("目标目录不是 Kestil Desktop 安装目录，请选择空目录");
  return {};
}

base::Status Install(const std::string& dir, const std::string& setupPath, const PayloadFiles& files, bool noIntegrate,
                     const FileWriter& write) {
  if (auto st = validateNewDir(dir); !st) return st;
  if (auto st = makeInstallDir(dir); !st) return st;
  for (const char* name : kInstalledFiles) {
    if (!files.contains(name)) return base::fail(base::format("缺少安装文件：%s", {name}));
  }
  auto any = folderHasEntries(dir);
  if (!any) return base::fail(any.error());
  if (*any && !client::loadRecord(dir).status) return base::fail("目标目录不是 Kestil Desktop 安装目录，请选择空目录");
  auto backup = backUp(dir);
  if (!backup) return base::fail(backup.error());
  auto st = writeFiles(dir, setupPath, files, noIntegrate, write);
  if (!st) restore(dir, *backup);
  return st;
}

}  // namespace kestil::clientinstall
