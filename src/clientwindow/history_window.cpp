#include "clientwindow/history_window.h"

#include "base/files.h"
#include "client/core/config.h"
#include "client/core/front_end.h"
#include "client/text/language.h"
#include "client/core/task_history.h"
#include "clientwindow/desktop_bindings.h"
#include "clientwindow/dimensions.h"
#include "clientwindow/page.h"
#include "clientwindow/script_json.h"
#include "clientwindow/webview.h"

namespace kestil::clientwindow {

HistoryWindow::HistoryWindow(std::string configDir, std::function<std::string()> language,
                             std::function<void(const base::Error&)> onError,
                             std::function<base::Status(std::string line)> run)
    : dir_(std::move(configDir)), language_(std::move(language)), onError_(std::move(onError)), run_(std::move(run)) {}

namespace {

// What a row's button asks for, as the line the chat runs: only a task ID's
// hex digits ever reach it.
base::Result<std::string> taskActionLine(const base::Json& args) {
  auto action = argText(args, 0);
  if (!action) return std::unexpected(action.error());
  auto id = argText(args, 1);
  if (!id) return std::unexpected(id.error());
  const bool hex = !id->empty() && id->size() <= 64 &&
                   id->find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex || (*action != "resume" && *action != "discard")) return base::fail("Invalid task action");
  return (*action == "resume" ? "resume " : "cancel ") + *id;
}

}  // namespace

HistoryWindow::~HistoryWindow() { close(); }

base::Status HistoryWindow::open() {
  WebView* shown = nullptr;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail("Window is closing");
    if (view_) {
      // Only the UI thread, where this runs, ever destroys the view.
      shown = view_.get();
    } else if (!opening_) {
      opening_ = true;
      start = true;
    }
  }
  if (shown) shown->present();
  if (start) {
    // Created from the loop rather than inside the page's call, so the call
    // that asked for it returns at once.
    dispatch([this, life = std::weak_ptr<char>(life_)] {
      if (!life.expired()) create();
    });
  }
  return {};
}

void HistoryWindow::create() {
  std::string language = language_();
  Dimensions d = windowDimensions();
  WindowOptions o;
  o.title = client::Translate("Kestil · 历史任务", language);
  o.width = d.width;
  o.height = d.height;
  o.dataDir = base::joinPath(dir_, "WebView2History");
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
  }
  o.onClosed = [this, generation, life = std::weak_ptr<char>(life_)] {
    dispatch([this, generation, life] {
      if (!life.expired()) dropView(generation);
    });
  };
  auto view = WebView::Create(o);
  if (!view) {
    {
      std::lock_guard lock(mu_);
      opening_ = false;
    }
    // The error may come back here as a task (publish), so never under the lock.
    onError_(base::Error("Unable to open task history window"));
    return;
  }
  (*view)->setMinimumSize(d.minWidth, d.minHeight);
  base::Status bound = (*view)->bind("appInfo", [this](const base::Json&) -> BindingResult {
    return base::OrderedJson{{"version", client::kVersion}, {"language", language_()}, {"historyWindow", true}};
  });
  if (bound) {
    bound = (*view)->bind("taskHistory", [this](const base::Json&) -> BindingResult {
      auto tasks = snapshot();
      if (!tasks) return std::unexpected(tasks.error());
      base::OrderedJson list = base::OrderedJson::array();
      for (const auto& t : *tasks) list.push_back(t.toJson());
      return list;
    });
  }
  if (bound) bound = (*view)->bind("openURL", openURLBinding());
  if (bound) bound = (*view)->bindAsync("revealPath", revealPathBinding(language_));
  if (bound) {
    bound = (*view)->bind("taskAction", [this](const base::Json& args) -> BindingResult {
      auto line = taskActionLine(args);
      if (!line) return std::unexpected(line.error());
      if (!run_) return base::fail("Invalid task action");
      if (auto st = run_(*line); !st) return std::unexpected(st.error());
      return base::OrderedJson();
    });
  }
  if (!bound) {
    {
      std::lock_guard lock(mu_);
      opening_ = false;
    }
    onError_(bound.error());
    return;
  }
  // The page is loaded before the view becomes current, so nothing reaches
  // it earlier; the UI thread, where this runs, is the only one that drops it.
  (*view)->setHtml(std::string(kPageHTML));
  WebView* shown = nullptr;
  {
    std::lock_guard lock(mu_);
    opening_ = false;
    if (closed_) return;  // the view is destroyed on the way out
    view_ = std::move(*view);
    shown = view_.get();
  }
  shown->show();
}

void HistoryWindow::relabel() {
  WebView* shown = nullptr;
  {
    std::lock_guard lock(mu_);
    shown = view_.get();
  }
  // Only this thread drops the view, so it outlives the calls below, made
  // without the lock.
  if (!shown) return;
  const std::string language = language_();
  shown->setTitle(client::Translate("Kestil · 历史任务", language));
  shown->eval("applyLanguage(" + scriptJSON(language) + ")");
}

void HistoryWindow::dropView(uint64_t generation) {
  std::unique_ptr<WebView> gone;
  std::lock_guard lock(mu_);
  if (generation == generation_) gone = std::move(view_);
}

void HistoryWindow::publish(const client::Task& task) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    live_[task.ID] = task;
    if (!view_ || closed_) return;
    generation = generation_;
  }
  base::OrderedJson ev = {{"kind", client::kindName(client::EventKind::Task)}, {"task", task.toJson()}};
  std::string script = "if(window.receive)window.receive(" + scriptJSON(ev) + ")";
  dispatch([this, generation, script, life = std::weak_ptr<char>(life_)] {
    if (life.expired()) return;
    WebView* shown = nullptr;
    {
      std::lock_guard lock(mu_);
      if (view_ && !closed_ && generation == generation_) shown = view_.get();
    }
    // Only the UI thread, where this runs, ever destroys the view.
    if (shown) shown->eval(script);
  });
}

size_t HistoryWindow::running() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, t] : live_) n += t.Status == "running" ? 1 : 0;
  return n;
}

base::Result<std::vector<client::Task>> HistoryWindow::snapshot() {
  auto stored = client::LoadTaskHistory(dir_);
  if (!stored) return std::unexpected(stored.error());
  // A stored task still marked running whose process is gone was not finished;
  // one that another client is running now stays running.
  client::markInterrupted(*stored);
  std::map<std::string, client::Task> byID;
  for (auto& t : *stored) byID[t.ID] = std::move(t);
  std::lock_guard lock(mu_);
  for (const auto& [id, t] : live_) byID[id] = t;
  std::vector<client::Task> out;
  for (auto& [id, t] : byID) out.push_back(std::move(t));
  return out;
}

void HistoryWindow::close() {
  std::unique_ptr<WebView> gone;
  std::lock_guard lock(mu_);
  closed_ = true;
  ++generation_;
  gone = std::move(view_);
}

}  // namespace kestil::clientwindow
