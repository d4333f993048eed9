// Opening a file this window downloaded with the desktop's default
// application. Only the window's own downloads qualify, and never a program
// or a launcher: opening a download must not run it.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "base/error.h"
#include "client/core/task.h"

namespace kestil::clientwindow {

class WindowState;

// The files this window's downloads produced. Any thread.
class DownloadedFiles {
 public:
  // Remembers a finished download's file; true when it is one the window
  // may open.
  bool remember(const client::Task& task);
  bool contains(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> paths_;
};

// A regular file, reached without following a link, with no execute bit and
// no launcher's name.
base::Status checkOpenableFile(const std::string& path);
// Opens it with its default application.
base::Status openWithDefaultApplication(const std::string& path);

// Records a finished download and tells the page that its line may offer
// "Open".
void noteDownloadedFile(WindowState& state, const client::Task& task);
// The page's openPath(path).
base::Status bindOpenPath(WindowState& state);

}  // namespace kestil::clientwindow
