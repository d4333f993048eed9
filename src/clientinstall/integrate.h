// Making an installation part of the user's desktop: menu and desktop entries,
// the uninstall entry, the kestil link handler and the command links, and
// taking all of it away again.
#pragma once

#include <string>

#include "base/error.h"

namespace kestil::clientinstall {

// Where the desktop keeps the user's things; each follows the XDG rules with
// the usual fallbacks under $HOME.
struct UserFolders {
  std::string applications;  // $XDG_DATA_HOME/applications
  std::string menu;          // applications/kestil-desktop
  std::string desktop;       // `xdg-user-dir DESKTOP`, else ~/Desktop
  std::string bin;           // ~/.local/bin
  std::string mimeapps;      // $XDG_CONFIG_HOME/mimeapps.list
  std::string downloads;     // ~/Downloads, the entries' working folder
};
base::Result<UserFolders> userFolders();

// The desktop entry that handles kestil links; it sits directly in the
// applications folder, where every launcher finds it by its name.
inline constexpr const char* kSchemeEntry = "kestil-desktop-url-handler.desktop";
inline constexpr const char* kSchemeType = "x-scheme-handler/kestil";

base::Status integrate(const std::string& dir);
base::Status Uninstall(const std::string& dir, bool noIntegrate);

base::Status shortcuts(const std::string& dir, bool remove);
void removeLegacyShortcuts();
// The command links in ~/.local/bin, this system's form of the user PATH entry.
base::Status changePath(const std::string& dir, bool add);
base::Status registerScheme(const std::string& dir, bool add);

// A desktop entry's Exec value for `program` with `args` (already valid
// desktop-entry arguments such as "%u").
std::string execLine(const std::string& program, std::string_view args);
// mimeapps.list text with the default for `type` set to `entry` (add), or
// with that default removed when it names `entry` (remove); every other line
// stays as it was.
std::string editMimeapps(const std::string& text, std::string_view type, std::string_view entry, bool add);

}  // namespace kestil::clientinstall
