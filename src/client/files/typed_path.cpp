/*
 * Turns text the user typed or pasted into a path: stripping quotes and a call operator, resolving
 * against a folder, expanding "~", and telling whether text reads as a local path.
 */
#include "client/files/typed_path.h"

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/utf8.h"

namespace kestil::client {

std::string cleanPath(std::string_view text) {
  std::string s = base::trimSpace(text);
  // Trimmed again after the "& ", so "& '/a b'" becomes "'/a b'" before the quotes go.
  if (s.starts_with("& ")) s = base::trimSpace(std::string_view(s).substr(2));
  size_t a = 0;
  size_t b = s.size();
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (a < b && quote(s[a])) ++a;
  while (b > a && quote(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::string pathIn(std::string_view folder, std::string_view path) {
  if (folder.empty() || path.empty() || std::filesystem::path(path).is_absolute()) return base::absolutePath(path);
  return base::absolutePath(base::joinPath(folder, path));
}

std::string expandHome(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  const char* home = std::getenv("HOME");
  // With HOME unset or not absolute, "~" stays as typed.
  if (home == nullptr || home[0] != '/') return std::string(path);
  return std::string(home) + std::string(path.substr(1));
}

bool looksLikeLocalPath(std::string_view path) {
  if (path.find_first_of("\r\n") != std::string_view::npos) return false;
  return (path.starts_with('/') && !path.starts_with("//")) || path == "~" || path.starts_with("~/");
}

}  // namespace kestil::client
