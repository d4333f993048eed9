// The web view the window program needs: WebKitGTK 4.1 from the system.
#pragma once

#include <string>

#include "base/error.h"

namespace kestil::clientinstall {

inline constexpr const char* kWebViewLibrary = "libwebkit2gtk-4.1.so.0";
inline constexpr const char* kWebViewPackage = "libwebkit2gtk-4.1-0";

// The version the library `library` reports, or an error when it cannot be loaded.
base::Result<std::string> webViewVersion(const char* library = kWebViewLibrary);

// Succeeds when the window program's web view can be loaded. A user account
// cannot install system packages, so a missing library is reported with the
// package that provides it.
base::Status EnsureRuntime();

}  // namespace kestil::clientinstall
