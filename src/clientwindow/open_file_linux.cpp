/*
 * Decides whether a downloaded path may be opened and opens it through GIO's default handler. The
 * check rejects relative paths, names ending in .desktop in any case, symbolic links, anything
 * that is not a regular file, and files with any execute bit. Opening repeats the check, because
 * the file may have changed since the download was remembered.
 */
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/files.h"
#include "clientwindow/open_file.h"

namespace kestil::clientwindow {

base::Status checkOpenableFile(const std::string& path) {
  // A NUL inside the string would cut the path short once it is passed as a C string.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    return base::fail("无效的本地路径");
  }
  std::string name = base::baseName(path);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name.ends_with(".desktop")) return base::fail("这个文件不能直接打开，请在文件夹中查看");
  // O_NOFOLLOW fails on a final symbolic link, O_NONBLOCK keeps the open from blocking on a FIFO,
  // and fstat then describes the very file that was opened.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::fail("路径不存在或无法访问");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail("路径不存在或无法访问");
  // An execute bit for owner, group or others is enough to refuse.
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) {
    return base::fail("这个文件不能直接打开，请在文件夹中查看");
  }
  return {};
}

base::Status openWithDefaultApplication(const std::string& path) {
  if (auto st = checkOpenableFile(path); !st) return st;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  GError* error = nullptr;
  // A null URI from a failed conversion skips the launch and reports the failure.
  bool opened = uri && g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (error) g_error_free(error);
  if (!opened) return base::fail("无法打开文件");
  return {};
}

}  // namespace kestil::clientwindow
