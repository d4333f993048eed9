// Installing the program files into one folder, with a backup of what was
// there and a rollback when any step fails. The install record is written
// first, marked unfinished, and completed last.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "clientinstall/payload.h"

namespace kestil::clientinstall {

// Written in this order.
inline constexpr std::array<const char*, 5> kInstalledFiles = {
    "kestil-desktop", "kestil-desktop-window", "README.txt", "THIRD-PARTY-NOTICES.txt", "SHA256SUMS.json"};
inline constexpr const char* kUninstaller = "uninstall";
inline constexpr const char* kConsoleProgram = "kestil-desktop";
inline constexpr const char* kWindowProgram = "kestil-desktop-window";
// The application icon the payload carries for the desktop integration; it
// is installed into the user's icon theme folder, not into the installation.
inline constexpr const char* kIconFile = "kestil-desktop.svg";
// The console's bash completion the payload carries; it goes where
// bash-completion looks for a user's own, under the program's name.
inline constexpr const char* kCompletionFile = "kestil-desktop.bash-completion";
// Program names of the older edition, removed from an installation.
inline constexpr std::array<const char*, 3> kLegacyPrograms = {"kestil", "kestil-vo", "kestil-window"};

// $XDG_DATA_HOME (or ~/.local/share) joined with "kestil-desktop".
base::Result<std::string> defaultInstallDir();

base::Status validateDir(const std::string& dir);
// Replaces `path` whole through a temporary file in its folder, flushed with
// its folder; `mode` is the new file's permission bits.
base::Status atomicFile(const std::string& path, std::string_view bytes, unsigned mode = 0644);
base::Status CheckInstallDirectory(const std::string& dir);

using FileWriter = std::function<base::Status(const std::string& path, std::string_view bytes, unsigned mode)>;
// `write` replaces each program file and desktop entry; tests pass one that
// fails on purpose.
base::Status Install(const std::string& dir, const std::string& setupPath, const PayloadFiles& files, bool noIntegrate,
                     const FileWriter& write = atomicFile);

}  // namespace kestil::clientinstall
