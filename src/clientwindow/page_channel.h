// What the chat window sends to its page and keeps of it: events for
// window.receive in the user's language, the question the engine waits on,
// whether the page has said it is ready, and the web view it all reaches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/core/front_end.h"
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
  bool fired();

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

// RFC 3339 local time with up to nine fraction digits and the zone offset.
std::string localTimeStamp(std::chrono::system_clock::time_point t);

// Any thread unless a member says otherwise. The view is the UI thread's
// alone: it is set, used and dropped there only, and functions dispatched
// there reach it through this channel while the window stands.
class PageChannel : public std::enable_shared_from_this<PageChannel> {
 public:
  // `language` names the user's language at the moment it is called.
  explicit PageChannel(std::function<std::string()> language);
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  // The page the host functions are bound on and events go to. Before start.
  void setPage(std::unique_ptr<Page> page);
  // The chat window's web view, with the page on it. UI thread, before start.
  void setView(std::unique_ptr<WebView> view);
  // Where host functions are bound; lives as long as this channel.
  Page& page();

  // Between start and stop the window stands: events reach the page, and
  // what was dispatched onto the UI thread finds the view.
  void start();
  void stop();
  bool standing() const;
  // UI thread, after stop: the view goes.
  void dropView();
  // UI thread: the view, or nullptr without one (a test's page) or after dropView.
  WebView* view();

  // The emitter; never waits for the page. A line goes in the user's
  // language, with its other form beside it when the two differ.
  void emit(client::Event e);
  void emit(base::OrderedJson hostEvent);
  // An error line; `err` is the error before translation.
  void emitError(const base::Error& err);
  // See Page::settle and Page::close.
  void settle(Reply reply, BindingResult result);
  void closeWindow();

  // The page's windowReady: true for the first call only.
  bool markReady();
  bool isReady();
  // True once the page is ready; false when the context ended first.
  bool waitReady(const base::Context& ctx);

  // Shows `prompt` (a prompt event) and waits for the page's answer; an
  // answer left over from an earlier question is dropped first.
  base::Result<std::string> ask(const base::Context& ctx, base::OrderedJson prompt);
  // The page's answer; false while an earlier one is still untaken.
  bool answer(std::string text);

  // Runs `fn` on the UI thread with the view, only while the window stands.
  void withView(std::function<void(WebView&)> fn);
  // Raises the window and puts the cursor in the chat input.
  void bringToFront();

 private:
  // The page while the window stands, else nullptr.
  Page* openPage();
  void send(const base::OrderedJson& event);

  const std::function<std::string()> language_;
  OneShot ready_;
  TextQueue answers_{1};
  mutable std::mutex mu_;
  std::unique_ptr<Page> page_;  // guarded; set before start, kept until the end
  bool standing_ = false;       // guarded
  std::unique_ptr<WebView> view_;  // the UI thread's
};

}  // namespace kestil::clientwindow
