// The page's chat lines, one at a time on the request runner, their pause,
// the prompt that asks the page, and the page's readiness.
#include "client/text/language.h"
#include "clientwindow/host.h"
#include "clientwindow/script_json.h"

namespace kestil::clientwindow {
namespace {

// Reports a failed Execute to the page: after the context has ended (a pause or stop), as a plain
// message event; otherwise as an error.
void runRequest(WindowState& s, const base::Context& ctx, const std::string& text) {
  // Read once before the request runs, so the comparison below uses the language the line started
  // in.
  const std::string language = s.language();
  auto st = s.engine().Execute(ctx, text);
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
      // Example: if localizing the cause in that language gives exactly the shown message, the
      // cause goes out; with no cause or different messages, the shown error goes out.
      const bool translated = cause && client::LocalizeError(*cause, language).message() == shown.message();
      s.emitError(translated ? *cause : shown);
    }
  }
}

}  // namespace

// The same request sendMessage starts; fails with the claim's message while another runs, and the
// idle event follows once the claim is released.
base::Status WindowState::runLine(std::string line) {
  return requests().start([this, line = std::move(line)](const base::Context& ctx) { runRequest(*this, ctx, line); },
                          [this] { emit(idleEvent()); });
}

base::Result<std::string> askPage(WindowState& s, const base::Context& ctx, const client::Prompt& question) {
  std::string defaultValue;
  // Only an email prompt gets a default, the profile's login email; every other kind sends an
  // empty one.
  if (question.kind == client::PromptKind::Email) defaultValue = s.engine().profile().LoginEmail();
  return s.channel().ask(ctx, base::OrderedJson{{"kind", client::kindName(client::EventKind::Prompt)},
                                                {"text", question.label},
                                                {"secret", question.hidden()},
                                                {"defaultValue", defaultValue}});
}

base::Status bindSendMessage(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  return s->channel().page().bind("sendMessage", [s](const base::Json& args) -> BindingResult {
    auto text = argText(args, 0);
    // A missing or non-string first argument rejects the page's promise.
    if (!text) return std::unexpected(text.error());
    auto started = s->requests().start([s, line = *text](const base::Context& ctx) { runRequest(*s, ctx, line); },
                                       [s] { s->emit(s->idleEvent()); });
    // A start refused because a request already runs rejects the promise with the claim's message.
    if (!started) return std::unexpected(started.error());
    return base::OrderedJson();
  });
}

base::Status bindPauseTask(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  return s->channel().page().bind("pauseTask", [s](const base::Json&) -> BindingResult {
    // With no running request this does nothing; the promise resolves either way.
    s->requests().pause();
    return base::OrderedJson();
  });
}

base::Status bindAnswerPrompt(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  return s->channel().page().bind("answerPrompt", [s](const base::Json& args) -> BindingResult {
    auto text = argText(args, 0);
    if (!text) return std::unexpected(text.error());
    // Rejects when the channel has no question waiting for this answer.
    if (!s->channel().answer(*text)) return base::fail("没有等待回答的问题");
    return base::OrderedJson();
  });
}

base::Status bindPauseAndClose(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  return s->channel().page().bind("pauseAndClose", [s](const base::Json&) -> BindingResult {
    s->channel().closeWindow();
    return base::OrderedJson();
  });
}

base::Status bindWindowReady(const std::shared_ptr<WindowState>& state) {
  WindowState* s = state.get();
  return s->channel().page().bind("windowReady", [s](const base::Json&) -> BindingResult {
    // When markReady reports false the call resolves without touching the view.
    if (!s->channel().markReady()) return base::OrderedJson();
    s->channel().withView([](WebView& view) {
      view.focus();
      // The guard keeps a page without that function from throwing.
      view.eval("window.focusChatInput && window.focusChatInput()");
    });
    return base::OrderedJson();
  });
}

}  // namespace kestil::clientwindow
