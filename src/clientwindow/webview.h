// A top-level window showing one HTML page, with named host functions the page
// calls as promises, script evaluation and dispatch onto the UI thread. Every
// window of the process shares one UI thread and its loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kestil::clientwindow {

// What a bound function answers: a JSON value resolves the page's promise, an
// error rejects it with the error's text.
using BindingResult = base::Result<base::OrderedJson>;
using Reply = std::function<void(BindingResult)>;
// Runs on the UI thread. `reply` must be called exactly once, at once or later
// (also on the UI thread), for the function to finish in the page.
using AsyncBinding = std::function<void(const base::Json& args, Reply reply)>;
using Binding = std::function<BindingResult(const base::Json& args)>;

struct WindowOptions {
  std::string title;
  int width = 0;  // physical pixels
  int height = 0;
  std::string dataDir;  // the page's storage and cache
  bool maximized = false;
  std::function<void()> onClosed;  // after the user closed the window
  // When the user asks to close the window; false keeps it open. Unset: it closes.
  std::function<bool()> onCloseRequest;
};

class WebView {
 public:
  struct Impl;
  static base::Result<std::unique_ptr<WebView>> Create(const WindowOptions& options);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  void setMinimumSize(int width, int height);
  void setTitle(const std::string& title);
  // Whether the window has the keyboard focus of the desktop.
  bool isActive() const;
  // Binds before setHtml; the page sees window[name](...args) -> Promise.
  base::Status bind(const std::string& name, Binding fn);
  base::Status bindAsync(const std::string& name, AsyncBinding fn);
  void setHtml(const std::string& html);
  void eval(const std::string& script);
  void show();
  // Restores a minimized window and raises it; gives focus to the page.
  void present();
  void focus();
  // The toolkit's window, for owners of dialogs.
  void* nativeWindow() const;
  // Closes the window now; onClosed is not called.
  void destroy();

 private:
  explicit WebView(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Where the web view's runtime comes from, for the message when it fails.
inline constexpr const char* kWebKitDownload = "https://webkitgtk.org/";
// The version of the loaded web view runtime, empty when it is unusable.
std::string webViewRuntimeVersion();

// The toolkit on the calling thread, which becomes the UI thread. False when
// no display can be opened.
bool initUI();
// Runs `fn` on the UI thread, after everything dispatched before it.
void dispatch(std::function<void()> fn);
void runLoop();
// A request to end the program (a session logging out, kill, Ctrl+C in the
// terminal that started it) ends the loop the way closing the window does,
// so shutdown still pauses the running transfer and releases the instance.
void quitLoopOnTermination();
void quitLoop();
// Physical pixels per logical pixel of the primary monitor, and its work area
// in physical pixels; false when there is no monitor to ask.
bool primaryWorkArea(int& scale, int& width, int& height);

}  // namespace kestil::clientwindow
