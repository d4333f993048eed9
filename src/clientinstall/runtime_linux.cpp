#include <dlfcn.h>

#include "clientinstall/runtime.h"

namespace kestil::clientinstall {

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

base::Status EnsureRuntime() {
  auto version = webViewVersion();
  if (version && !version->empty()) return {};
  return base::fail(std::string("缺少窗口所需的 WebKitGTK 运行库，请先安装系统软件包 ") + kWebViewPackage + "，然后重新运行安装包");
}

}  // namespace kestil::clientinstall
