// What the installed programs need from the system: WebKitGTK 4.1 for the
// window, and the shared libraries both programs are linked with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientinstall/payload.h"

namespace kestil::clientinstall {

inline constexpr const char* kWebViewLibrary = "libwebkit2gtk-4.1.so.0";
inline constexpr const char* kWebViewPackage = "libwebkit2gtk-4.1-0";

// The version the library `library` reports, or an error when it cannot be loaded.
base::Result<std::string> webViewVersion(const char* library = kWebViewLibrary);

// The shared libraries a 64-bit ELF program names, in its order; empty for
// anything else (a script).
std::vector<std::string> neededLibraries(std::string_view program);
// Those of `libraries` that cannot be loaded here.
std::vector<std::string> missingLibraries(const std::vector<std::string>& libraries);
// The system packages that provide those of `libraries` the programs are
// known to use, each once, in the order of `libraries`; others have none.
std::vector<std::string> packagesFor(const std::vector<std::string>& libraries);
// The message naming `missing` (not empty) and the packages that provide them.
base::Error missingLibrariesError(const std::vector<std::string>& missing);

// Succeeds when the window program's web view and every library the payload's
// programs need can be loaded. A user account cannot install system
// packages, so what is missing is named for the user to install.
base::Status EnsureRuntime(const PayloadFiles& files = {});

}  // namespace kestil::clientinstall
