// One user request at a time on a worker, its pause, the prompt that asks the
// page, and the page's readiness.
#include "client/text/language.h"
#include "clientwindow/host.h"
#include "clientwindow/script_json.h"

namespace kestil::clientwindow {
namespace {

void runRequest(WindowState& s, const base::Context& ctx, const std::string& text) {
  const std::string language = s.language();
  auto st = s.engine->Execute(ctx, text);
  if (!st) {
    if (ctx.done()) {
      client::Event e;
      e.Kind = client::EventKind::Message;
      e.Text = "已暂停。输入“继续”可以恢复传输。";
      s.emit(e);
    } else {
      // The answer came translated; the page keeps both forms of the line.
      const base::Error& shown = st.error();
      const base::Error* cause = shown.cause();
      const bool translated = cause && client::LocalizeError(*cause, language).message() == shown.message();
      s.emitError(translated ? *cause : shown);
    }
  }
  {
    std::lock_guard lock(s.cancelMu);
    s.cancelTask = nullptr;
  }
  s.busy = false;
  s.emit(s.idleEvent());
  ctx.cancel();
}

}  // namespace

base::Result<std::string> askPage(WindowState& s, const base::Context& ctx, const client::Prompt& question) {
  (void)s.answers.tryPop();
  std::string defaultValue;
  if (question.kind == client::PromptKind::Email) defaultValue = s.engine->configStore().profile().LoginEmail();
  s.emit(base::OrderedJson{{"kind", client::kindName(client::EventKind::Prompt)},
                           {"text", question.label},
                           {"secret", question.hidden()},
                           {"defaultValue", defaultValue}});
  auto answer = s.answers.pop(ctx);
  if (!answer) return std::unexpected(ctx.err().error());
  return *answer;
}

base::Status bindSendMessage(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  return s->page->bind("sendMessage", [s](const base::Json& args) -> BindingResult {
    auto text = argText(args, 0);
    if (!text) return std::unexpected(text.error());
    if (auto st = s->claimBusy(); !st) return std::unexpected(st.error());
    base::Context ctx = s->app.child();
    {
      std::lock_guard lock(s->cancelMu);
      s->cancelTask = [ctx] { ctx.cancel(); };
    }
    std::lock_guard lock(s->workersMu);
    // The previous worker has released the busy flag and is at its very end.
    if (s->requestWorker.joinable()) s->requestWorker.join();
    s->requestWorker = std::thread([s, ctx, line = *text] { runRequest(*s, ctx, line); });
    return base::OrderedJson();
  });
}

base::Status bindPauseTask(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  return s->page->bind("pauseTask", [s](const base::Json&) -> BindingResult {
    std::lock_guard lock(s->cancelMu);
    if (s->cancelTask) s->cancelTask();
    return base::OrderedJson();
  });
}

base::Status bindAnswerPrompt(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  return s->page->bind("answerPrompt", [s](const base::Json& args) -> BindingResult {
    auto text = argText(args, 0);
    if (!text) return std::unexpected(text.error());
    if (!s->answers.tryPush(*text)) return base::fail("没有等待回答的问题");
    return base::OrderedJson();
  });
}

base::Status bindWindowReady(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  return s->page->bind("windowReady", [s](const base::Json&) -> BindingResult {
    if (!s->ready.fire()) return base::OrderedJson();
    dispatch([weak = s->weak_from_this()] {
      auto st = weak.lock();
      if (!st || !st->alive || !st->view) return;
      st->view->focus();
      st->view->eval("window.focusChatInput && window.focusChatInput()");
    });
    return base::OrderedJson();
  });
}

}  // namespace kestil::clientwindow
