// Making an installation part of the user's desktop: the application icon,
// menu and desktop entries, the uninstall entry, the kestil link handler, the
// command links and their bash completion, and
// taking all of it away again.
//
// Everything it writes outside the installation folder is listed in the
// install record, with what it wrote there. Setup replaces only what that
// list names and is still as recorded (or what already is exactly what it
// would write); a place held by anything else is the user's and is left
// alone. Uninstall removes only what the list names, and only while it still
// is what setup made; the rest stays, and the user is told.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/files/install_record.h"

namespace kestil::clientinstall {

// Where the desktop keeps the user's things; each follows the XDG rules with
// the usual fallbacks under $HOME.
struct UserFolders {
  std::string applications;  // $XDG_DATA_HOME/applications
  std::string menu;          // applications/kestil-desktop
  std::string icons;         // $XDG_DATA_HOME/icons/hicolor/scalable/apps
  std::string completions;   // $XDG_DATA_HOME/bash-completion/completions
  std::string desktop;       // `xdg-user-dir DESKTOP`, else ~/Desktop
  std::string bin;           // ~/.local/bin
  std::string mimeapps;      // $XDG_CONFIG_HOME/mimeapps.list
  std::string home;          // $HOME
  std::string config;        // $XDG_CONFIG_HOME, else ~/.config
  std::string downloads;     // ~/Downloads, the entries' working folder
};
base::Result<UserFolders> userFolders();

// The desktop entry that handles kestil links; it sits directly in the
// applications folder, where every launcher finds it by its name.
inline constexpr const char* kSchemeEntry = "kestil-desktop-url-handler.desktop";
inline constexpr const char* kSchemeType = "x-scheme-handler/kestil";
// The icon every entry names; setup puts it in the user's icon theme folder as
// "<name>.svg", the Debian package in /usr/share/icons/hicolor.
inline constexpr const char* kIconName = "kestil-desktop";

// Writes one desktop entry; the installation passes its own writer so that a
// test can make a chosen write fail.
using EntryWriter = std::function<base::Status(const std::string& path, std::string_view bytes, unsigned mode)>;

// One integration of `dir` into the desktop: prepared (every place checked)
// before anything is written, applied, and taken back when the installation
// fails later on.
class Integration {
 public:
  // Fails, naming them, when places it would write are held by something this
  // installation did not make. `previous` is the folder's valid record, if any;
  // `icon` is the application icon's SVG, `completion` the console's bash
  // completion script.
  static base::Result<Integration> prepare(const std::string& dir, const client::InstallRecord* previous,
                                           std::string_view icon, std::string_view completion);

  // The paths to list in the install record, and what is written at those
  // it writes whole.
  std::vector<std::string> owned() const;
  std::map<std::string, client::MadeEntry> made() const;
  // Writes every entry and link and makes the link handler the default;
  // stops at the first error. What it changed is remembered for rollBack.
  base::Status apply(const EntryWriter& write);
  // Puts back what apply changed, newest first, and removes the folders it
  // made once they are empty again; errors are ignored.
  void rollBack();

  struct Item {
    enum Kind { File, Link } kind;
    std::string path;
    std::string content;  // the file's text, or the link's target
    unsigned mode = 0644;
    // Setups whose record lists nothing made this too, so under such a record
    // a file here counts as theirs.
    bool madeByOlderSetups = true;
  };

 private:
  UserFolders folders_;
  std::vector<Item> items_;
  bool listMimeapps_ = false;  // the list is ours: we create it, or made it before
  std::vector<std::function<void()>> undo_;
  std::vector<std::string> madeFolders_;  // by apply, parents first
};

// Removes the older edition's entries and links, when `previous` is that
// edition's record; errors are ignored.
void removeLegacyShortcuts(const std::string& dir, const client::InstallRecord& previous);

// Removes the installation in `dir` and, unless `noIntegrate`, what it made
// on the desktop. Returns the paths it kept because they no longer are what
// setup made there (the user replaced or changed them).
base::Result<std::vector<std::string>> Uninstall(const std::string& dir, bool noIntegrate);

// A desktop entry's Exec value for `program` with `args` (already valid
// desktop-entry arguments such as "%u").
std::string execLine(const std::string& program, std::string_view args);
// mimeapps.list text with `entry` made the first default for `type` (add),
// earlier defaults kept after it, or with `entry` taken out of that default
// (remove; the line goes when nothing else is left on it); every other line
// stays as it was.
std::string editMimeapps(const std::string& text, std::string_view type, std::string_view entry, bool add);

}  // namespace kestil::clientinstall
