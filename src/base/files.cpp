/*
 * Builds the product's system-error texts and does lexical arithmetic on '/'-separated paths; only
 * absolutePath consults the system, for the working folder.
 */
#include "base/files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kestil::base {

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string text = std::string(op) + " " + std::string(path) + ": " + std::strerror(err);
  // Only ENOENT becomes NotFound, which is how callers tell a missing file from other failures.
  return Error(std::move(text), err == ENOENT ? ErrorKind::NotFound : ErrorKind::None);
}

std::string dirName(const std::string& path) {
  // Trailing slashes are kept: "a/b/" gives "a/b", "file" gives "." and "/x" gives "/".
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  // Trailing slashes are dropped first, so "a/b/" gives "b"; a lone "/" is returned as is.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string cleanPath(std::string_view path) {
  // "a/./b/../c/" normalises to "a/c/", and the loop below trims that to "a/c"; a root "/" is
  // kept.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string absolutePath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) p = std::filesystem::path(path);
  return cleanPath(p.string());
}

}  // namespace kestil::base
