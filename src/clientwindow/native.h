// The desktop services the chat window needs from the system: file and folder
// pickers, the clipboard behind Ctrl+V, the browser and the file manager, and
// word of the network coming back. Pickers, clipboard and reveal answer
// later, on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestil::clientwindow {

// Exactly one of the two is non-empty, or both are empty when the clipboard
// holds neither files nor text.
struct ClipboardContent {
  std::vector<std::string> paths;
  std::string text;
  base::OrderedJson toJson() const { return {{"paths", paths}, {"text", text}}; }
};

using PathsDone = std::function<void(base::Result<std::vector<std::string>>)>;

// An empty list without an error: the user cancelled. `owner` is the window
// the dialog belongs to.
void choosePath(void* owner, bool folder, const std::string& language, PathsDone done);
void clipboardContent(std::function<void(base::Result<ClipboardContent>)> done);
// Opens an http or https address in the user's browser.
base::Status openURL(const std::string& address);
// Shows a local file (selected in its folder) or folder in the file manager.
void revealPath(const std::string& path, std::function<void(base::Status)> done);

// Watching lasts as long as the handle.
class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
};
// Calls `onBack` on the UI loop whenever the network comes back or the
// machine has woken from sleep (network_watch_linux.cpp), when a transfer's
// pause before its next attempt is pointless. Null when the system tells
// neither; the transfers then keep their own backoff.
std::unique_ptr<NetworkWatch> watchNetwork(std::function<void()> onBack);

// The checks behind the services, shared by every platform.
base::Status checkOpenURL(const std::string& address);
// The cleaned absolute path and whether it is a folder.
base::Result<std::pair<std::string, bool>> checkedRevealPath(const std::string& path);
// Paths of a "text/uri-list" clipboard entry (file:// addresses only).
base::Result<std::vector<std::string>> clipboardPaths(std::string_view uriList);
// True when a "text/uri-list" entry holds an http or https address: a link
// copied from a browser, which is pasted as its text rather than as files.
bool uriListHasWebAddress(std::string_view uriList);
// The folder picker's accepted result: one absolute path of a folder that
// can be read.
base::Result<std::vector<std::string>> chosenFolder(const std::vector<std::string>& paths);
// The picker's result checked like any other list of chosen files.
base::Result<std::vector<std::string>> selectedFilePaths(std::vector<std::string> paths);
// Clipboard text as the page may receive it.
base::Result<std::string> clipboardText(std::string_view text);

}  // namespace kestil::clientwindow
