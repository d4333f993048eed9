// The window's desktop update: the check against the update server, the
// verified download on the update worker, and the hand-over to the setup
// program that download left.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/desktop/update.h"

namespace kestil::clientwindow {

// Any thread. Destroying it stops it.
class UpdateController {
 public:
  // What the page hears of a download: progress, the finished installer or
  // the error. Called on the update worker, never under this one's lock.
  using Tell = std::function<void(base::OrderedJson event)>;

  // Everything runs under a child of `app`.
  UpdateController(const base::Context& app, Tell tell);
  ~UpdateController();
  UpdateController(const UpdateController&) = delete;
  UpdateController& operator=(const UpdateController&) = delete;

  // Where updates come from: the service's built-in server, whatever server
  // the user chose; a test points it at its own.
  void setServer(std::string server);

  // Asks the update server, for up to ten seconds.
  base::Result<client::DesktopUpdate> check();
  // Checks again and downloads on the update worker, within one limit;
  // fails while a download runs.
  base::Status startDownload();
  bool downloading() const;
  // Starts the verified setup program of the last finished download, which
  // replaces this program in `language`; fails when there is none.
  base::Status install(std::string_view language);

  // Cancels the download and waits for its worker; none starts afterwards.
  void stop();

 private:
  void download(const base::Context& ctx);
  std::string server() const;

  const base::Context ctx_;
  const Tell tell_;
  std::atomic<bool> downloading_{false};
  mutable std::mutex mu_;
  std::string server_ = client::kDefaultServer;  // guarded
  std::string installerPath_;                    // guarded
  std::string installerSHA256_;                  // guarded
  bool stopped_ = false;                         // guarded
  std::jthread worker_;                          // guarded
};

}  // namespace kestil::clientwindow
