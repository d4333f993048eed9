#include "clientwindow/host.h"

#include <cstdlib>

#include "base/files.h"
#include "base/time.h"
#include "client/text/language.h"
#include "client/desktop/launch_target.h"
#include "clientwindow/dimensions.h"
#include "clientwindow/open_file.h"
#include "clientwindow/page.h"
#include "clientwindow/script_json.h"
#include "clientwindow/transfer_notice.h"
#include "clientwindow/window.h"

namespace kestil::clientwindow {

bool OneShot::fire() {
  {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
  }
  cv_.notify_all();
  return true;
}

bool OneShot::wait(const base::Context& ctx) {
  auto wake = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_ || ctx.done(); });
  return fired_ && !ctx.done();
}

std::string localTimeStamp(std::chrono::system_clock::time_point t) {
  std::string base = base::formatLocalRFC3339(t);  // 2006-01-02T15:04:05+08:00
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  if (ns < 0) ns += 1000000000;
  if (ns == 0 || base.size() < 19) return base;
  std::string fraction = std::to_string(ns);
  fraction.insert(0, 9 - fraction.size(), '0');
  while (fraction.back() == '0') fraction.pop_back();
  return base.substr(0, 19) + "." + fraction + base.substr(19);
}

std::string chatWindowTitle(std::string_view language) {
  return client::Translate("Kestil · 文件传输", language);
}

std::string WindowState::language() { return engine->language(); }

namespace {

// A line that reads differently in English carries both forms, so that a
// language change can say the whole conversation again.
void addBothForms(base::OrderedJson& event, const std::string& chinese, const std::string& english) {
  if (english != chinese) event["texts"] = {{"zh-CN", chinese}, {"en", english}};
}

}  // namespace

void WindowState::emit(const client::Event& in) {
  client::Event e = in;
  if (e.task && history) history->publish(*e.task);
  if (e.task) {
    noticeTransferEnd(*this, *e.task);
    noteDownloadedFile(*this, *e.task);
  }
  if (e.At.empty()) e.At = localTimeStamp(std::chrono::system_clock::now());
  const std::string original = e.Source.empty() ? e.Text : e.Source;
  const std::string lang = language();
  // Progress events, most of all, carry no text: nothing to translate.
  const std::string english = original.empty() ? original : client::Translate(original, "en");
  e.Text = client::NormalizeLanguage(lang) == "en" ? english : client::Translate(original, lang);
  if (!alive) return;
  base::OrderedJson event = e.toJson();
  if (!original.empty()) addBothForms(event, original, english);
  std::string json = scriptJSON(event);
  if (!json.empty()) page->deliver(json);
}

void WindowState::emitError(const base::Error& err) {
  base::OrderedJson event{{"at", localTimeStamp(std::chrono::system_clock::now())},
                          {"kind", client::kindName(client::EventKind::Error)},
                          {"text", client::LocalizeError(err, language()).message()}};
  addBothForms(event, client::LocalizeError(err, "zh-CN").message(), client::LocalizeError(err, "en").message());
  if (!alive) return;
  std::string json = scriptJSON(event);
  if (!json.empty()) page->deliver(json);
}

void WindowState::emit(base::OrderedJson hostEvent) {
  auto text = hostEvent.find("text");
  if (text != hostEvent.end() && text->is_string()) {
    const std::string original = text->get<std::string>();
    *text = client::Translate(original, language());
    addBothForms(hostEvent, original, client::Translate(original, "en"));
  }
  if (!alive) return;
  std::string json = scriptJSON(hostEvent);
  if (!json.empty()) page->deliver(json);
}

base::Status WindowState::claimBusy() {
  bool expected = false;
  if (!busy.compare_exchange_strong(expected, true)) return base::fail("请先完成或暂停当前任务");
  return {};
}

base::Status WindowState::busyCheck() const {
  if (busy) return base::fail("请先完成或暂停当前任务");
  return {};
}

base::OrderedJson WindowState::idleEvent() {
  client::Config cfg = engine->config();
  client::Profile p = cfg.profile();
  return {{"kind", client::kindName(client::EventKind::Idle)},
          {"server", cfg.Server},
          {"email", p.Email},
          {"loginEmail", p.LoginEmail()},
          {"parallel", p.Parallel}};
}

void WindowState::bringToFront() {
  dispatch([weak = weak_from_this()] {
    auto s = weak.lock();
    if (!s || !s->alive || !s->view) return;
    s->view->present();
    s->view->focus();
    s->view->eval("window.focusChatInput && window.focusChatInput()");
  });
}

void BackgroundCalls::start(std::function<void()> work) {
  std::lock_guard lock(mu_);
  std::erase_if(workers_, [](Worker& w) {
    if (!*w.ended) return false;
    w.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({std::thread([work = std::move(work), ended] {
                        work();
                        *ended = true;
                      }),
                      ended});
}

void BackgroundCalls::joinAll() {
  std::vector<Worker> all;
  {
    std::lock_guard lock(mu_);
    all.swap(workers_);
  }
  for (Worker& w : all) w.thread.join();
}

void WindowState::answerInBackground(std::function<BindingResult()> work, Reply reply) {
  calls.start([this, work = std::move(work), reply = std::move(reply)] { page->settle(reply, work()); });
}

namespace {

class WebViewPage : public Page {
 public:
  explicit WebViewPage(WindowState& s) : s_(s) {}
  base::Status bind(const std::string& name, Binding fn) override { return s_.view->bind(name, std::move(fn)); }
  base::Status bindAsync(const std::string& name, AsyncBinding fn) override {
    return s_.view->bindAsync(name, std::move(fn));
  }
  // The script runs on the UI thread, and only while the window still stands.
  void deliver(const std::string& json) override {
    dispatch([weak = s_.weak_from_this(), json] {
      auto s = weak.lock();
      if (s && s->alive && s->view) s->view->eval("window.receive(" + json + ")");
    });
  }
  void close() override {
    dispatch([] { quitLoop(); });
  }
  void settle(Reply reply, BindingResult result) override {
    dispatch([weak = s_.weak_from_this(), reply = std::move(reply), result = std::move(result)] {
      auto s = weak.lock();
      if (s && s->alive) reply(result);
    });
  }

 private:
  WindowState& s_;  // owns this page
};

}  // namespace

std::unique_ptr<Page> webViewPage(WindowState& state) { return std::make_unique<WebViewPage>(state); }

namespace {

// Runs its function on every way out of the scope it was made in.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (fn_) fn_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};

std::string downloadFolder() {
  const char* home = std::getenv("HOME");
  return home && *home ? base::joinPath(home, "Downloads") : std::string("Downloads");
}

void forwardActivations(WindowState& s) {
  if (!s.ready.wait(s.app)) return;
  if (!s.launchTarget.empty()) {
    s.bringToFront();
    s.emit(base::OrderedJson{{"kind", client::kindName(client::EventKind::OpenDownload)}, {"url", s.launchTarget}});
  }
  for (;;) {
    auto target = s.instance->activations().pop(s.app);
    if (!target) return;
    s.bringToFront();
    if (!target->empty()) {
      s.emit(base::OrderedJson{{"kind", client::kindName(client::EventKind::OpenDownload)}, {"url", *target}});
    }
  }
}

// The engine's way to the page: events through the page emitter, questions
// through the page's prompt dialog.
class PageFrontEnd : public client::FrontEnd {
 public:
  explicit PageFrontEnd(WindowState& s) : s_(s) {}
  void emit(client::Event e) override { s_.emit(e); }
  bool canPrompt() const override { return true; }
  base::Result<std::string> prompt(const base::Context& ctx, const client::Prompt& question) override {
    return askPage(s_, ctx, question);
  }

 private:
  WindowState& s_;  // outlives the engine, which it owns
};

base::Result<std::shared_ptr<WindowState>> openChatWindow(client::Config cfg, std::string target) {
  auto s = std::make_shared<WindowState>();
  const std::string dir = cfg.Dir;
  s->launchTarget = std::move(target);
  s->engine = std::make_unique<client::Engine>(client::Engine::New(std::move(cfg)));
  s->engine->setDownloadDir(downloadFolder());
  if (auto st = base::makeDirs(s->engine->DownloadDir()); !st) return std::unexpected(st.error());
  Dimensions d = windowDimensions();
  WindowOptions o;
  o.title = chatWindowTitle(s->language());
  o.width = d.width;
  o.height = d.height;
  o.dataDir = base::joinPath(dir, "WebView2");
  o.maximized = true;
  // Closing the window ends the loop; shutdown then runs in Run.
  o.onClosed = [] { quitLoop(); };
  auto view = WebView::Create(o);
  if (!view) return base::fail(std::string("无法启动窗口。请安装 WebKitGTK 4.1 后重试：") + kWebKitDownload);
  s->view = std::move(*view);
  s->page = webViewPage(*s);
  s->view->setMinimumSize(d.minWidth, d.minHeight);
  return s;
}

}  // namespace

base::Status Run(const std::vector<std::string>& args) {
  auto cfg = client::LoadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  auto target = client::ParseDownloadLaunchTarget(args.size() == 1 ? args[0] : std::string());
  if (!target) return std::unexpected(target.error());
  auto instance = claimWindowInstance(cfg->Dir, *target);
  if (!instance) return std::unexpected(instance.error());
  if (!*instance) return {};
  // Declared before the window state, so it is released after everything else.
  std::unique_ptr<WindowInstance> owned = std::move(*instance);

  if (!initUI()) return base::fail("无法启动窗口。请在图形桌面中运行 Kestil Desktop。");
  quitLoopOnTermination();
  if (webViewRuntimeVersion().empty()) return base::fail("请先安装窗口所需的 WebKitGTK 4.1 运行库（libwebkit2gtk-4.1-0）");
  auto opened = openChatWindow(std::move(*cfg), *target);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<WindowState> s = *opened;
  s->instance = owned.get();
  Defer shutdown([s] {
    if (s->history) s->history->close();
    s->alive = false;
    s->app.cancel();
    {
      std::lock_guard lock(s->cancelMu);
      if (s->cancelTask) s->cancelTask();
    }
    // The workers end at their next cancellation check. Waiting for them lets
    // a cancelled transfer record itself as paused before the process ends.
    std::lock_guard lock(s->workersMu);
    for (std::thread* t : {&s->forwarder, &s->requestWorker, &s->updateWorker}) {
      if (t->joinable()) t->join();
    }
    s->calls.joinAll();
    s->view.reset();
    s->instance->close();
  });
  s->alive = true;
  WindowState* raw = s.get();
  s->history = std::make_unique<HistoryWindow>(
      s->engine->configStore().dir(), [raw] { return raw->language(); },
      [raw](const base::Error& err) { raw->emitError(err); });
  s->engine->setFrontEnd(std::make_shared<PageFrontEnd>(*s));
  if (auto st = bindChatFunctions(s); !st) return st;
  if (auto st = bindOpenPath(*s); !st) return st;
  {
    std::lock_guard lock(s->workersMu);
    s->forwarder = std::thread([raw] { forwardActivations(*raw); });
  }
  s->view->setHtml(std::string(kPageHTML));
  s->view->show();
  runLoop();
  return {};
}

}  // namespace kestil::clientwindow
