/*
 * Builds the chat window and runs the process's UI until it closes. Run loads the configuration,
 * claims the single window instance, checks the desktop and web view runtime, opens the chat
 * window, then wires the engine's front end, the network watch and the page bindings before it
 * loads the page and enters the loop. WindowState owns the engine and the parts the page talks to;
 * engine events reach it through PageFrontEnd and fan out to the history window, the transfer
 * notice and the download list before the page channel. A Defer made right after the window opens
 * shuts everything down on every return from Run, early ones included.
 */
#include "clientwindow/host.h"

#include <cstdlib>

#include "base/files.h"
#include "client/text/language.h"
#include "client/desktop/launch_target.h"
#include "clientwindow/dimensions.h"
#include "clientwindow/native.h"
#include "clientwindow/open_file.h"
#include "clientwindow/page.h"
#include "clientwindow/transfer_notice.h"
#include "clientwindow/window.h"

namespace kestil::clientwindow {

std::string chatWindowTitle(std::string_view language) {
  return client::Translate("Kestil · 文件传输", language);
}

// The members are built in declaration order, so engine_ exists before the history window's
// initializer asks it for configDir(); the lambdas capture this and reach the engine only when
// called.
WindowState::WindowState(std::unique_ptr<client::Engine> engine)
    : engine_(std::move(engine)),
      channel_(std::make_shared<PageChannel>([this] { return language(); })),
      history_(std::make_unique<HistoryWindow>(
          engine_->configDir(), [this] { return language(); },
          [this](const base::Error& err) { emitError(err); }, [this](std::string line) { return runLine(std::move(line)); })),
      updates_(app_, [this](base::OrderedJson event) { emit(std::move(event)); }),
      requests_(app_) {}

WindowState::~WindowState() { shutdown(); }

client::Engine& WindowState::engine() { return *engine_; }
PageChannel& WindowState::channel() { return *channel_; }
RequestRunner& WindowState::requests() { return requests_; }
UpdateController& WindowState::updates() { return updates_; }
HistoryWindow& WindowState::history() { return *history_; }
DownloadedFiles& WindowState::downloaded() { return downloaded_; }
const base::Context& WindowState::app() const { return app_; }

std::string WindowState::language() { return engine_->language(); }

// The history window records the task first, so running() and the history page already count the
// new state by the time the chat page hears it.
void WindowState::emit(const client::Event& e) {
  if (e.task) {
    history_->publish(*e.task);
    noticeTransferEnd(*this, *e.task);
    noteDownloadedFile(*this, *e.task);
  }
  channel_->emit(e);
}

void WindowState::emit(base::OrderedJson hostEvent) { channel_->emit(std::move(hostEvent)); }

void WindowState::emitError(const base::Error& err) { channel_->emitError(err); }

// Closing is allowed at once when nothing runs or when the page cannot be asked; otherwise the
// window is raised, the page is asked with the count (two running tasks give
// "window.confirmClose(2)") and this close is refused.
bool WindowState::mayClose() {
  const size_t running = history_->running();
  if (running == 0 || !channel_->standing() || !channel_->isReady()) return true;
  channel_->withView([running](WebView& view) {
    view.present();
    view.eval("window.confirmClose(" + std::to_string(running) + ")");
  });
  return false;
}

base::OrderedJson WindowState::idleEvent() {
  client::Config cfg = engine_->config();
  client::Profile p = cfg.profile();
  return {{"kind", client::kindName(client::EventKind::Idle)},
          {"server", cfg.Server},
          {"email", p.Email},
          {"loginEmail", p.LoginEmail()},
          {"parallel", p.Parallel}};
}

// The page's reply is settled from the request runner's worker, so a slow `work` never holds the
// UI thread.
void WindowState::answerInBackground(std::function<BindingResult()> work, Reply reply) {
  requests_.inBackground([this, work = std::move(work), reply = std::move(reply)] { channel_->settle(reply, work()); });
}

// The thread keeps a reference to `instance`, which must outlive it; shutdown joins it before the
// caller closes the instance.
void WindowState::forwardActivations(WindowInstance& instance, std::string launchTarget) {
  forwarder_ = std::jthread([this, &instance, target = std::move(launchTarget)] { forward(instance, target); });
}

// Nothing is forwarded when the app context ends before the page is ready; an empty target only
// raises the window, and the loop ends only when pop yields no target.
void WindowState::forward(WindowInstance& instance, const std::string& launchTarget) {
  if (!channel_->waitReady(app_)) return;
  if (!launchTarget.empty()) {
    channel_->bringToFront();
    emit(base::OrderedJson{{"kind", client::kindName(client::EventKind::OpenDownload)}, {"url", launchTarget}});
  }
  for (;;) {
    auto target = instance.activations().pop(app_);
    if (!target) return;
    channel_->bringToFront();
    if (!target->empty()) emit(base::OrderedJson{{"kind", client::kindName(client::EventKind::OpenDownload)}, {"url", *target}});
  }
}

// The page channel stops before the context is cancelled, so nothing the cancelled work reports
// reaches the page; the forwarder is joined before the runners stop.
void WindowState::shutdown() {
  history_->close();
  channel_->stop();
  app_.cancel();
  // The workers end at their next cancellation check. Waiting for them lets
  // a cancelled transfer record itself as paused before the process ends.
  if (forwarder_.joinable()) forwarder_.join();
  requests_.stop();
  updates_.stop();
}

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

// Without HOME, or with an empty one, the folder is the relative "Downloads".
std::string downloadFolder() {
  const char* home = std::getenv("HOME");
  return home && *home ? base::joinPath(home, "Downloads") : std::string("Downloads");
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

// The download folder is created before the window exists, so a failure there ends the start
// without a window; the page itself is loaded later by Run, after its functions are bound.
base::Result<std::shared_ptr<WindowState>> openChatWindow(client::Config cfg) {
  const std::string dir = cfg.Dir;
  auto engine = std::make_unique<client::Engine>(client::Engine::New(std::move(cfg)));
  engine->setDownloadDir(downloadFolder());
  if (auto st = base::makeDirs(engine->DownloadDir()); !st) return std::unexpected(st.error());
  auto s = std::make_shared<WindowState>(std::move(engine));
  Dimensions d = windowDimensions();
  WindowOptions o;
  o.title = chatWindowTitle(s->language());
  o.width = d.width;
  o.height = d.height;
  o.dataDir = base::joinPath(dir, "WebView2");
  o.maximized = true;
  // Closing the window ends the loop; shutdown then runs in Run.
  o.onClosed = [] { quitLoop(); };
  // A weak pointer, because the state owns the channel that owns this view and its callback; a
  // gone state lets the window close.
  o.onCloseRequest = [weak = std::weak_ptr<WindowState>(s)] {
    auto state = weak.lock();
    return !state || state->mayClose();
  };
  auto view = WebView::Create(o);
  if (!view) return base::fail(std::string("无法启动窗口。请安装 WebKitGTK 4.1 后重试：") + kWebKitDownload);
  (*view)->setMinimumSize(d.minWidth, d.minHeight);
  s->channel().setView(std::move(*view));
  return s;
}

}  // namespace

base::Status Run(const std::vector<std::string>& args) {
  auto cfg = client::LoadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  // Only a single argument is read as a launch target; none or several parse the empty string.
  auto target = client::ParseDownloadLaunchTarget(args.size() == 1 ? args[0] : std::string());
  if (!target) return std::unexpected(target.error());
  auto instance = claimWindowInstance(cfg->Dir, *target);
  if (!instance) return std::unexpected(instance.error());
  // A running window accepted the target, so this start ends without an error.
  if (!*instance) return {};
  // Declared before the window state, so it is released after everything else.
  std::unique_ptr<WindowInstance> owned = std::move(*instance);

  if (!initUI()) return base::fail("无法启动窗口。请在图形桌面中运行 Kestil Desktop。");
  quitLoopOnTermination();
  if (webViewRuntimeVersion().empty()) return base::fail("请先安装窗口所需的 WebKitGTK 4.1 运行库（libwebkit2gtk-4.1-0）");
  auto opened = openChatWindow(std::move(*cfg));
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<WindowState> s = *opened;
  // Declared after `owned`, so it runs before the instance is released; it holds `s`, keeping the
  // state alive until shutdown has run.
  Defer shutdown([s, instance = owned.get()] {
    s->shutdown();
    s->channel().dropView();
    instance->close();
  });
  s->channel().start();
  s->engine().setFrontEnd(std::make_shared<PageFrontEnd>(*s));
  // A transfer waiting to resume tries again as soon as the network is back
  // or the machine wakes; without either signal it keeps its own backoff.
  auto networkWatch = watchNetwork([s] { s->engine().retryNow(); });
  // Bound before setHtml, so every page function exists by the time the page's script runs.
  if (auto st = bindChatFunctions(s); !st) return st;
  if (auto st = bindOpenPath(*s); !st) return st;
  // Started before the page loads; the forwarder waits for the page to say it is ready.
  s->forwardActivations(*owned, *target);
  s->channel().view()->setHtml(std::string(kPageHTML));
  s->channel().view()->show();
  // Returns once quitLoop runs, from the window's close or a termination signal; the Defer then
  // shuts down.
  runLoop();
  return {};
}

}  // namespace kestil::clientwindow
