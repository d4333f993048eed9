// The chat window's parts and the wiring between them. Each part keeps its
// own state behind its own lock: the page channel (what goes to the page),
// the request runner (the engine requests the page sends), the update
// controller, the task-history window and the window's downloads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "client/core/config.h"
#include "client/core/engine.h"
#include "clientwindow/history_window.h"
#include "clientwindow/instance.h"
#include "clientwindow/open_file.h"
#include "clientwindow/page_channel.h"
#include "clientwindow/request_runner.h"
#include "clientwindow/update_controller.h"
#include "clientwindow/webview.h"

namespace kestil::clientwindow {

// Any thread unless a member says otherwise.
class WindowState {
 public:
  // `engine` is the only engine of the process; its configuration store
  // keeps reads consistent and saves one change at a time.
  explicit WindowState(std::unique_ptr<client::Engine> engine);
  // Shuts down first: no part's worker outlives what it uses.
  ~WindowState();
  WindowState(const WindowState&) = delete;
  WindowState& operator=(const WindowState&) = delete;

  client::Engine& engine();
  PageChannel& channel();
  RequestRunner& requests();
  UpdateController& updates();
  HistoryWindow& history();
  // What "Open" may open: only this window's own downloads.
  DownloadedFiles& downloaded();
  // Ends at shutdown, and with it everything the window started.
  const base::Context& app() const;

  std::string language();
  // The engine's events: the task-history window, the desktop's notice and
  // the window's downloads learn of the task, and the page hears the line.
  // Never waits for the page.
  void emit(const client::Event& e);
  // A host event, and an error line; see PageChannel.
  void emit(base::OrderedJson hostEvent);
  void emitError(const base::Error& err);
  // The user asked to close the window: true lets it close. While transfers
  // run, the page asks whether to pause them and close, and the window stays
  // until the answer comes (pauseAndClose). On the UI thread.
  bool mayClose();
  // The current profile's figures the page shows after each request.
  base::OrderedJson idleEvent();
  // Runs a line as the chat's next request, as if typed there (the history
  // window's Resume and Discard); fails while another request runs.
  base::Status runLine(std::string line);
  // Answers the page's call with what `work` returns, run on a worker of the
  // request runner instead of the UI thread.
  void answerInBackground(std::function<BindingResult()> work, Reply reply);

  // Once the page is ready, shows `launchTarget` and then the links later
  // starts hand over to `instance`, which outlives this, on the forwarder.
  void forwardActivations(WindowInstance& instance, std::string launchTarget);
  // The history window closes (so on the UI thread where there is one), the
  // page hears nothing more, the running request and the update download are
  // cancelled, and every worker is waited for. Later calls do nothing more.
  void shutdown();

 private:
  void forward(WindowInstance& instance, const std::string& launchTarget);

  // The order is the wiring's: a part is made after, and goes before, what
  // it uses.
  base::Context app_;
  std::unique_ptr<client::Engine> engine_;
  std::shared_ptr<PageChannel> channel_;
  DownloadedFiles downloaded_;
  std::unique_ptr<HistoryWindow> history_;
  UpdateController updates_;
  RequestRunner requests_;
  std::jthread forwarder_;  // started once, on the UI thread
};

// The chat window's title in the user's language.
std::string chatWindowTitle(std::string_view language);

// Binds every chat page function in the page's order.
base::Status bindChatFunctions(const std::shared_ptr<WindowState>& state);
// The update functions; kept apart so the update work plugs in here alone.
base::Status bindCheckUpdate(const std::shared_ptr<WindowState>& state);
base::Status bindDownloadUpdate(const std::shared_ptr<WindowState>& state);
base::Status bindApplyUpdate(const std::shared_ptr<WindowState>& state);
// sendMessage, pauseTask, answerPrompt and windowReady.
base::Status bindSendMessage(const std::shared_ptr<WindowState>& state);
base::Status bindPauseTask(const std::shared_ptr<WindowState>& state);
base::Status bindAnswerPrompt(const std::shared_ptr<WindowState>& state);
base::Status bindWindowReady(const std::shared_ptr<WindowState>& state);
// The page's answer to mayClose's question: the window closes, and shutdown
// pauses what runs, which stays resumable.
base::Status bindPauseAndClose(const std::shared_ptr<WindowState>& state);
// The engine's prompt: asks the page and waits for its answer.
base::Result<std::string> askPage(WindowState& state, const base::Context& ctx, const client::Prompt& question);

}  // namespace kestil::clientwindow
