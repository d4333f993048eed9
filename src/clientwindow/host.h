// What the chat window keeps for its whole life, shared by the UI thread, the
// request worker, the update worker and the activation forwarder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "client/core/config.h"
#include "client/core/engine.h"
#include "clientwindow/history_window.h"
#include "clientwindow/instance.h"
#include "clientwindow/open_file.h"
#include "clientwindow/text_queue.h"
#include "clientwindow/webview.h"

namespace kestil::clientwindow {

// A signal that fires once and that threads wait for with a context.
class OneShot {
 public:
  // True for the call that fired it.
  bool fire();
  // True once fired; false when the context ended first.
  bool wait(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// The page as the host functions and the emitter reach it: the chat window's
// web view in the program, a recording page where a test drives the functions.
class Page {
 public:
  virtual ~Page() = default;
  virtual base::Status bind(const std::string& name, Binding fn) = 0;
  virtual base::Status bindAsync(const std::string& name, AsyncBinding fn) = 0;
  // Hands one event (a JSON text) to window.receive; any thread, never waits.
  virtual void deliver(const std::string& json) = 0;
  // Ends the window's message loop; any thread.
  virtual void close() = 0;
  // Settles an asynchronous call from any thread: the reply runs on the UI
  // thread, and only while the window still stands.
  virtual void settle(Reply reply, BindingResult result) = 0;
};

// Workers of host functions whose answer takes a while: every window of the
// process shares one UI thread, which must not wait for a server. A worker is
// joined once it has ended, at the next start or at the latest when these
// are destroyed.
class BackgroundCalls {
 public:
  ~BackgroundCalls() { joinAll(); }
  void start(std::function<void()> work);
  void joinAll();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu_;
  std::vector<Worker> workers_;
};

struct WindowState : std::enable_shared_from_this<WindowState> {
  // The only engine of the process; its configuration store keeps reads
  // consistent and saves one change at a time.
  std::unique_ptr<client::Engine> engine;
  std::unique_ptr<WebView> view;
  std::unique_ptr<Page> page;
  // Where updates come from: the service's built-in server, whatever server
  // the user chose.
  std::string updateServer = client::kDefaultServer;
  base::Context app;
  std::atomic<bool> busy{false};
  std::atomic<bool> updating{false};
  std::atomic<bool> alive{false};
  std::mutex cancelMu;
  std::function<void()> cancelTask;
  TextQueue answers{1};
  OneShot ready;
  std::unique_ptr<HistoryWindow> history;
  WindowInstance* instance = nullptr;  // owned by Run, released after the state
  std::string launchTarget;
  // What "Open" may open: only this window's own downloads.
  DownloadedFiles downloaded;
  // The verified setup program of the last finished update download.
  std::mutex installerMu;
  std::string installerPath;
  std::string installerSHA256;

  std::mutex workersMu;
  std::thread requestWorker;
  std::thread updateWorker;
  std::thread forwarder;
  // Last, so its workers end before anything they use goes.
  BackgroundCalls calls;

  std::string language();
  // The page emitter: any thread, never waits for the page.
  void emit(const client::Event& e);
  void emit(base::OrderedJson hostEvent);
  // An error line; `err` is the error before translation.
  void emitError(const base::Error& err);
  // Claims the busy flag, or fails with the message every claiming call uses.
  base::Status claimBusy();
  base::Status busyCheck() const;
  // The current profile's figures the page shows after each request.
  base::OrderedJson idleEvent();
  void bringToFront();
  // Answers the page's call with what `work` returns, run on a worker of
  // `calls` instead of the UI thread.
  void answerInBackground(std::function<BindingResult()> work, Reply reply);
};

// The page of the chat window's own web view.
std::unique_ptr<Page> webViewPage(WindowState& state);

// The chat window's title in the user's language.
std::string chatWindowTitle(std::string_view language);

// RFC 3339 local time with up to nine fraction digits and the zone offset.
std::string localTimeStamp(std::chrono::system_clock::time_point t);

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
// The engine's prompt: asks the page and waits for its answer.
base::Result<std::string> askPage(WindowState& state, const base::Context& ctx, const client::Prompt& question);

}  // namespace kestil::clientwindow
