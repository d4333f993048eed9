// The desktop's thumbnail route on Linux: the freedesktop thumbnailers
// registered for the video's MIME type, each a program that writes an image
// file. Runs inside the helper process, so a crashing or hanging thumbnailer
// only ever takes the helper with it.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/process.h"
#include "base/utf8.h"
#include "client/desktop/thumbnail.h"
#include "thumbnail/thumbnail.h"

namespace kestil::client {

namespace {

namespace fs = std::filesystem;

// The helper's own bound: shorter than its parent's, so that the helper ends
// its thumbnailer and removes its folder itself rather than being killed
// with them, and still bounded when the parent died before it could end it.
constexpr auto kHelperLimit = std::chrono::seconds(6);
// No helper lives this long: a folder left unchanged for longer is stale
// whatever its name says.
constexpr auto kStaleFolderAge = std::chrono::minutes(10);
constexpr std::string_view kTempPrefix = "kestil-thumb-";

struct Thumbnailer {
  std::string tryExec;
  std::vector<std::string> exec;
  std::vector<std::string> mimeTypes;
};

std::string videoMimeType(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".mp4", "video/mp4"},         {".mov", "video/quicktime"}, {".m4v", "video/x-m4v"},
      {".avi", "video/x-msvideo"},   {".mkv", "video/x-matroska"}, {".webm", "video/webm"},
      {".wmv", "video/x-ms-wmv"},
  };
  const size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  auto it = types.find(base::toLowerASCII(path.substr(dot)));
  return it == types.end() ? std::string() : it->second;
}

// The user's data folder first, then the system's, as the XDG base
// directories order them. Relative entries are ignored.
std::vector<std::string> dataDirs() {
  std::vector<std::string> dirs;
  auto env = [](const char* name) -> std::string {
    const char* v = ::getenv(name);
    return v ? v : "";
  };
  std::string home = env("XDG_DATA_HOME");
  if (home.empty() && !env("HOME").empty()) home = env("HOME") + "/.local/share";
  if (home.starts_with('/')) dirs.push_back(home);
  std::string system = env("XDG_DATA_DIRS");
  if (system.empty()) system = "/usr/local/share:/usr/share";
  std::string_view rest = system;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.starts_with('/')) dirs.emplace_back(dir);
  }
  return dirs;
}

// A key file value: "\s", "\n", "\t", "\r" and "\\" stand for themselves.
std::string unescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    const char c = v[++i];
    out.push_back(c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
  }
  return out;
}

// Exec splits at spaces outside double quotes; inside them a backslash keeps
// the next character.
std::vector<std::string> splitExec(std::string_view line) {
  std::vector<std::string> args;
  std::string cur;
  bool quoted = false;
  bool any = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) cur.push_back(line[++i]);
      else if (c == '"') quoted = false;
      else cur.push_back(c);
    } else if (c == ' ' || c == '\t') {
      if (any) args.push_back(std::move(cur));
      cur.clear();
      any = false;
      continue;
    } else if (c == '"') {
      quoted = true;
    } else {
      cur.push_back(c);
    }
    any = true;
  }
  if (any) args.push_back(std::move(cur));
  return args;
}

Thumbnailer parseThumbnailer(std::string_view text) {
  Thumbnailer t;
  bool inEntry = false;
  for (std::string_view raw : base::splitLines(text)) {
    std::string line = base::trimSpace(raw);
    if (line.starts_with('[')) inEntry = line == "[Thumbnailer Entry]";
    const size_t eq = line.find('=');
    if (!inEntry || line.starts_with('#') || eq == std::string::npos) continue;
    const std::string key = base::trimSpace(std::string_view(line).substr(0, eq));
    const std::string value = unescapeValue(base::trimSpace(std::string_view(line).substr(eq + 1)));
    if (key == "TryExec") t.tryExec = value;
    if (key == "Exec") t.exec = splitExec(value);
    if (key != "MimeType") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      if (semi != 0) t.mimeTypes.emplace_back(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    }
  }
  return t;
}

// Thumbnailers for `mime` in folder order; a file name met again in a later
// folder is hidden by the first.
std::vector<Thumbnailer> thumbnailersFor(const std::string& mime) {
  std::vector<Thumbnailer> found;
  std::vector<std::string> seen;
  for (const std::string& dir : dataDirs()) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::path(dir) / "thumbnailers", ec)) {
      if (entry.path().extension() == ".thumbnailer") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const std::string name = file.filename().string();
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      auto text = base::readFile(file.string());
      if (!text) continue;
      Thumbnailer t = parseThumbnailer(*text);
      if (!t.exec.empty() && std::find(t.mimeTypes.begin(), t.mimeTypes.end(), mime) != t.mimeTypes.end()) {
        found.push_back(std::move(t));
      }
    }
  }
  return found;
}

std::string fileURI(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

// %i, %u, %o and %s in place; other field codes are dropped.
std::vector<std::string> expandExec(const std::vector<std::string>& exec, const std::string& input,
                                    const std::string& output) {
  std::vector<std::string> args;
  for (const std::string& arg : exec) {
    std::string out;
    bool onlyCodes = true;
    for (size_t i = 0; i < arg.size(); ++i) {
      if (arg[i] != '%' || i + 1 == arg.size()) {
        out.push_back(arg[i]);
        onlyCodes = false;
        continue;
      }
      const char code = arg[++i];
      if (code == 'i') out += input;
      else if (code == 'u') out += fileURI(input);
      else if (code == 'o') out += output;
      else if (code == 's') out += std::to_string(thumbnail::kBoxWidth);
      else if (code == '%') out.push_back('%');
      else continue;
      onlyCodes = false;
    }
    if (!onlyCodes) args.push_back(std::move(out));
  }
  return args;
}

std::string tempRoot() {
  const char* tmp = ::getenv("TMPDIR");
  return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

// The helper's id from a folder name "kestil-thumb-<pid>-XXXXXX"; 0 for any
// other form.
int folderOwnerProcess(std::string_view name) {
  name.remove_prefix(kTempPrefix.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return 0;
  int pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Folders that helpers killed before they could clean up left behind: ours,
// real folders (never a link), and either named after a helper that is gone
// or untouched for longer than any helper lives.
void removeStaleFolders(const std::string& root) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kTempPrefix)) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    const int pid = folderOwnerProcess(name);
    std::error_code timeErr;
    const auto changed = fs::last_write_time(entry.path(), timeErr);
    const bool old = !timeErr && now - changed > kStaleFolderAge;
    if (old || (pid > 0 && !base::processRunning(pid))) {
      std::error_code removeErr;
      fs::remove_all(entry.path(), removeErr);
    }
  }
}

// A private folder for the thumbnailer's output, gone on every way out. Its
// name carries this helper's id, so that a later helper can tell it stale
// once this one was killed before its end.
class TempDir {
 public:
  TempDir() {
    const std::string root = tempRoot();
    removeStaleFolders(root);
    std::string pattern = root + "/" + std::string(kTempPrefix) + std::to_string(::getpid()) + "-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

base::Result<std::string> runThumbnailer(const base::Context& ctx, const Thumbnailer& t, const std::string& input) {
  if (!t.tryExec.empty() && base::lookPath(t.tryExec).empty()) return base::fail("thumbnailer not installed");
  TempDir dir;
  if (dir.path().empty()) return base::fail("video thumbnail unavailable");
  const std::string output = dir.path() + "/thumbnail.png";
  std::vector<std::string> argv = expandExec(t.exec, input, output);
  if (argv.empty()) return base::fail("video thumbnail unavailable");
  argv[0] = base::lookPath(argv[0]);
  if (argv[0].empty()) return base::fail("thumbnailer not installed");
  // In the helper's own group: the parent's kill of that group at the
  // helper's end reaches the thumbnailer and everything it started.
  auto code = base::runProcess(ctx, {argv, {}, true});
  if (!code) return std::unexpected(code.error());
  if (*code != 0) return base::fail("video thumbnail unavailable");
  std::error_code ec;
  const auto size = fs::file_size(output, ec);
  if (ec || size == 0 || size > thumbnail::kMaxInputBytes) return base::fail("video thumbnail unavailable");
  auto bytes = base::readFile(output);
  if (!bytes || bytes->empty()) return base::fail("video thumbnail unavailable");
  return thumbnail::FromBytes(*bytes);
}

}  // namespace

base::Result<std::string> nativeVideoThumbnail(std::string_view path) {
  std::error_code ec;
  const std::string input = fs::absolute(fs::path(path), ec).string();
  const std::string mime = videoMimeType(path);
  const std::vector<Thumbnailer> candidates = mime.empty() || ec ? std::vector<Thumbnailer>{} : thumbnailersFor(mime);
  if (candidates.empty()) return base::fail("video has no thumbnail provider");
  const base::Context ctx = base::Context().withTimeout(kHelperLimit);
  for (const Thumbnailer& t : candidates) {
    if (auto jpeg = runThumbnailer(ctx, t, input)) return jpeg;
    if (ctx.done()) break;
  }
  return base::fail("video thumbnail unavailable");
}

}  // namespace kestil::client
