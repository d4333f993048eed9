/*
 * Runs one window's desktop update: a bounded check, one download at a time on its own jthread,
 * and starting the setup program the last download produced. An atomic flag admits one download;
 * the mutex guards the server, the installer's path and hash, the stop flag and the worker. The
 * download thread reports through tell_ and clears the flag as its last step. stop cancels the
 * child context and joins the worker, and the destructor calls it.
 */
#include "clientwindow/update_controller.h"

#include <chrono>

#include "base/files.h"
#include "client/core/config.h"
#include "client/core/front_end.h"

namespace kestil::clientwindow {

// A child of app, so cancelling it in stop ends every check and download derived from it without
// touching app.
UpdateController::UpdateController(const base::Context& app, Tell tell) : ctx_(app.child()), tell_(std::move(tell)) {}

UpdateController::~UpdateController() { stop(); }

void UpdateController::setServer(std::string server) {
  std::lock_guard lock(mu_);
  server_ = std::move(server);
}

std::string UpdateController::server() const {
  std::lock_guard lock(mu_);
  return server_;
}

base::Result<client::DesktopUpdate> UpdateController::check() {
  // Each check gets its own ten-second limit under ctx_.
  return client::CheckDesktopUpdate(ctx_.withTimeout(std::chrono::seconds(10)), server());
}

base::Status UpdateController::startDownload() {
  bool expected = false;
  if (!downloading_.compare_exchange_strong(expected, true)) return base::fail("正在下载更新");
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(worker_);
  }
  // The previous worker has released the flag and is at its very end.
  if (previous.joinable()) previous.join();
  std::lock_guard lock(mu_);
  // stop may have run during the join; then no worker starts.
  if (stopped_) return base::fail("Window is closing");
  // One 600-second limit covers both the repeated check and the download.
  worker_ = std::jthread([this, ctx = ctx_.withTimeout(std::chrono::seconds(600))] { download(ctx); });
  return {};
}

bool UpdateController::downloading() const { return downloading_; }

void UpdateController::download(const base::Context& ctx) {
  auto progress = [this](int64_t done, int64_t total) {
    tell_(base::OrderedJson{{"kind", client::kindName(client::EventKind::UpdateProgress)}, {"done", done}, {"total", total}});
  };
  auto installer = [&]() -> base::Result<client::DesktopInstaller> {
    auto update = client::CheckDesktopUpdate(ctx, server());
    if (!update) return std::unexpected(update.error());
    auto dir = client::configDir();
    if (!dir) return std::unexpected(dir.error());
    return client::DownloadDesktopInstaller(ctx, *update, base::joinPath(*dir, "updates"), progress);
  }();
  if (installer) {
    {
      // Stored before UpdateReady is told, so an install after the page hears of it finds the
      // installer.
      std::lock_guard lock(mu_);
      installerPath_ = installer->Path;
      installerSHA256_ = installer->SHA256;
    }
    tell_(base::OrderedJson{{"kind", client::kindName(client::EventKind::UpdateReady)}, {"version", installer->Version}});
  } else {
    tell_(base::OrderedJson{{"kind", client::kindName(client::EventKind::UpdateError)}, {"text", installer.error().message()}});
  }
  // Cleared only after the event is told, so a new download cannot report before this one's
  // result.
  downloading_ = false;
}

base::Status UpdateController::install(std::string_view language) {
  std::string path, sha256;
  {
    std::lock_guard lock(mu_);
    path = installerPath_;
    sha256 = installerSHA256_;
  }
  // A later failed download leaves the earlier installer's path and hash in place, so install
  // still starts that one.
  if (path.empty()) return base::fail("请先下载更新");
  return client::StartDesktopUpdate(path, sha256, language);
}

void UpdateController::stop() {
  std::jthread worker;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    worker = std::move(worker_);
  }
  // Cancelled after the worker is taken out and outside the lock, so the download is asked to end
  // before the join waits.
  ctx_.cancel();
  if (worker.joinable()) worker.join();
}

}  // namespace kestil::clientwindow
