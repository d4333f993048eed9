/*
 * Checks, before installing, that this system can load what the programs need. EnsureRuntime reads
 * the dynamic section of the programs named kConsoleProgram and kWindowProgram from the payload to
 * collect the shared libraries they name. It tries to load each of them with dlopen and separately
 * asks the WebKitGTK library for its version. Everything missing is then reported in one message,
 * together with the packages that a fixed table knows provide it.
 */
#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "clientinstall/install.h"
#include "clientinstall/runtime.h"

namespace kestil::clientinstall {

namespace {

// A value of type T at `offset` of `bytes`, or nullopt past its end.
template <class T>
std::optional<T> at(std::string_view bytes, uint64_t offset) {
  // The bounds check subtracts instead of adding, so offset plus size cannot overflow: offset 10
  // in a 12-byte view fails for an 8-byte T. memcpy also allows unaligned offsets.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace

// Loads the library and calls its three version functions, joining their answers with dots: 2, 44
// and 1 give "2.44.1". If any of the functions is absent, that is an error.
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

// Only a little-endian 64-bit ELF with the standard section header size is read; anything else
// yields an empty list.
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
    // The dynamic section's sh_link is the index of its string table, and each DT_NEEDED value is
    // an offset into that table.
    auto strings = section(dynamic->sh_link);
    if (!strings || strings->sh_offset > program.size()) return out;
    // substr clamps a size that runs past the end of the program, so a truncated table only
    // shortens names.
    std::string_view table = program.substr(strings->sh_offset, strings->sh_size);
    for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= dynamic->sh_size; off += sizeof(Elf64_Dyn)) {
      auto entry = at<Elf64_Dyn>(program, dynamic->sh_offset + off);
      // DT_NULL ends the array; an entry whose offset falls outside the table is skipped. Only the
      // first dynamic section is read.
      if (!entry || entry->d_tag == DT_NULL) break;
      if (entry->d_tag != DT_NEEDED || entry->d_un.d_val >= table.size()) continue;
      std::string_view name = table.substr(entry->d_un.d_val);
      out.emplace_back(name.substr(0, name.find('\0')));
    }
    break;
  }
  return out;
}

// A library counts as missing whenever dlopen fails, which also happens when one of its own
// dependencies cannot be loaded.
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

std::vector<std::string> packagesFor(const std::vector<std::string>& libraries) {
  // The libraries the two programs are linked with, by the packages of the
  // Debian release they are built on; the C and C++ runtimes are on every system.
  static constexpr std::pair<std::string_view, const char*> kPackages[] = {
      {kWebViewLibrary, kWebViewPackage},
      {"libjavascriptcoregtk-4.1.so.0", "libjavascriptcoregtk-4.1-0"},
      {"libgtk-3.so.0", "libgtk-3-0"},
      {"libgdk-3.so.0", "libgtk-3-0"},
      {"libgdk_pixbuf-2.0.so.0", "libgdk-pixbuf-2.0-0"},
      {"libglib-2.0.so.0", "libglib2.0-0"},
      {"libgobject-2.0.so.0", "libglib2.0-0"},
      {"libgio-2.0.so.0", "libglib2.0-0"},
      {"libcurl.so.4", "libcurl4"},
      {"libcrypto.so.3", "libssl3"},
      {"libssl.so.3", "libssl3"},
      {"libre2.so.9", "libre2-9"},
      {"libzip.so.4", "libzip4"},
      {"libturbojpeg.so.0", "libturbojpeg0"},
      {"libpng16.so.16", "libpng16-16"},
      {"libgif.so.7", "libgif7"},
  };
  std::vector<std::string> packages;
  for (const std::string& library : libraries) {
    for (const auto& [name, package] : kPackages) {
      if (name != library) continue;
      // Two libraries from one package, such as libgtk-3 and libgdk-3, add that package only once,
      // at the position of the first.
      if (std::find(packages.begin(), packages.end(), package) == packages.end()) packages.emplace_back(package);
    }
  }
  return packages;
}

// Chooses among three messages: no package known, packages known for all libraries, or packages
// known for only some.
base::Error missingLibrariesError(const std::vector<std::string>& missing) {
  auto joined = [](const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
  };
  std::string names = joined(missing, ", ");
  std::vector<std::string> packages = packagesFor(missing);
  if (packages.empty()) {
    return base::Error(base::format("缺少程序所需的系统运行库：%s。请先安装提供这些库的系统软件包，然后重新运行安装包", {names}));
  }
  bool allKnown = true;
  // Each library is checked alone because the combined list cannot show a gap: missing
  // libgtk-3.so.0 and libfoo.so.1 yield one package, yet allKnown is false.
  for (const std::string& library : missing) allKnown = allKnown && !packagesFor({library}).empty();
  if (allKnown) {
    return base::Error(base::format("缺少程序所需的系统运行库：%s。请先安装系统软件包 %s，然后重新运行安装包",
                                   {names, joined(packages, " ")}));
  }
  return base::Error(
      base::format("缺少程序所需的系统运行库：%s。请先安装系统软件包 %s 以及提供其余运行库的系统软件包，然后重新运行安装包",
                   {names, joined(packages, " ")}));
}

base::Status EnsureRuntime(const PayloadFiles& files) {
  std::vector<std::string> needed;
  // A program absent from files is skipped, so an empty table checks only the web view.
  for (const char* name : {kConsoleProgram, kWindowProgram}) {
    auto it = files.find(name);
    if (it == files.end()) continue;
    for (std::string& lib : neededLibraries(it->second)) {
      if (std::find(needed.begin(), needed.end(), lib) == needed.end()) needed.push_back(std::move(lib));
    }
  }
  std::vector<std::string> missing = missingLibraries(needed);
  auto version = webViewVersion();
  bool noWebView = !version || version->empty();
  // A web view that loads but reports no version is still counted as missing, and it is placed
  // first.
  if (noWebView && std::find(missing.begin(), missing.end(), kWebViewLibrary) == missing.end()) {
    missing.insert(missing.begin(), kWebViewLibrary);
  }
  if (missing.empty()) return {};
  // When the web view alone is missing, the message names its package directly.
  if (missing.size() == 1 && noWebView) {
    return base::fail(std::string("缺少窗口所需的 WebKitGTK 运行库，请先安装系统软件包 ") + kWebViewPackage + "，然后重新运行安装包");
  }
  // Every missing library is named at once, so that one round of installing
  // packages is enough.
  return base::fail(missingLibrariesError(missing));
}

}  // namespace kestil::clientinstall
