#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "clientinstall/install.h"
#include "clientinstall/runtime.h"

namespace kestil::clientinstall {

namespace {

// A value of type T at `offset` of `bytes`, or nullopt past its end.
template <class T>
std::optional<T> at(std::string_view bytes, uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace

base::Result<std::string> webViewVersion(const char* library) {
  // Kept loaded: the library registers types with GLib that cannot be unregistered.
  void* handle = ::dlopen(library, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::fail(why != nullptr ? why : library);
  }
  using VersionPart = unsigned (*)();
  auto major = reinterpret_cast<VersionPart>(::dlsym(handle, "webkit_get_major_version"));
  auto minor = reinterpret_cast<VersionPart>(::dlsym(handle, "webkit_get_minor_version"));
  auto micro = reinterpret_cast<VersionPart>(::dlsym(handle, "webkit_get_micro_version"));
  if (major == nullptr || minor == nullptr || micro == nullptr) {
    ::dlclose(handle);
    return base::fail(std::string(library) + ": no version");
  }
  std::string version = std::to_string(major()) + "." + std::to_string(minor()) + "." + std::to_string(micro());
  ::dlclose(handle);
  return version;
}

std::vector<std::string> neededLibraries(std::string_view program) {
  std::vector<std::string> out;
  auto header = at<Elf64_Ehdr>(program, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_ident[EI_DATA] != ELFDATA2LSB || header->e_shentsize != sizeof(Elf64_Shdr)) {
    return out;
  }
  auto section = [&](uint64_t index) { return at<Elf64_Shdr>(program, header->e_shoff + index * sizeof(Elf64_Shdr)); };
  for (uint64_t i = 0; i < header->e_shnum; ++i) {
    auto dynamic = section(i);
    if (!dynamic || dynamic->sh_type != SHT_DYNAMIC) continue;
    auto strings = section(dynamic->sh_link);
    if (!strings || strings->sh_offset > program.size()) return out;
    std::string_view table = program.substr(strings->sh_offset, strings->sh_size);
    for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= dynamic->sh_size; off += sizeof(Elf64_Dyn)) {
      auto entry = at<Elf64_Dyn>(program, dynamic->sh_offset + off);
      if (!entry || entry->d_tag == DT_NULL) break;
      if (entry->d_tag != DT_NEEDED || entry->d_un.d_val >= table.size()) continue;
      std::string_view name = table.substr(entry->d_un.d_val);
      out.emplace_back(name.substr(0, name.find('\0')));
    }
    break;
  }
  return out;
}

std::vector<std::string> missingLibraries(const std::vector<std::string>& libraries) {
  std::vector<std::string> missing;
  for (const std::string& name : libraries) {
    // Loading only finds the file and what it needs in turn; nothing of it runs
    // beyond its constructors, and it stays loaded for the web view check.
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
      missing.push_back(name);
    } else {
      ::dlclose(handle);
    }
  }
  return missing;
}

base::Status EnsureRuntime(const PayloadFiles& files) {
  std::vector<std::string> needed;
  for (const char* name : {kConsoleProgram, kWindowProgram}) {
    auto it = files.find(name);
    if (it == files.end()) continue;
    for (std::string& lib : neededLibraries(it->second)) {
      if (std::find(needed.begin(), needed.end(), lib) == needed.end()) needed.push_back(std::move(lib));
    }
  }
  auto version = webViewVersion();
  if (!version || version->empty()) {
    return base::fail(std::string("缺少窗口所需的 WebKitGTK 运行库，请先安装系统软件包 ") + kWebViewPackage + "，然后重新运行安装包");
  }
  std::vector<std::string> missing = missingLibraries(needed);
  if (missing.empty()) return {};
  std::string names;
  for (const std::string& lib : missing) names += (names.empty() ? "" : ", ") + lib;
  return base::fail(base::format("缺少程序所需的系统运行库：%s。请先安装提供这些库的系统软件包，然后重新运行安装包", {names}));
}

}  // namespace kestil::clientinstall
