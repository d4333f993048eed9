/*
 * Carries events from any thread to the chat page and back. emit and emitError stamp the time,
 * translate the text and keep both language forms; send then serializes the event and hands it to
 * the Page, but only between start and stop. WebViewPage turns deliveries and replies into work
 * dispatched onto the UI thread, where a weak pointer and the standing flag are checked again
 * before the view is touched. The page's readiness is a OneShot, and ask pairs a prompt with a
 * one-slot answer queue.
 */
#include "clientwindow/page_channel.h"

#include "base/time.h"
#include "client/text/language.h"
#include "clientwindow/script_json.h"

namespace kestil::clientwindow {

// The flag is set under the lock and the wake-up happens outside it; only the first caller sees
// true.
bool OneShot::fire() {
  {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
  }
  cv_.notify_all();
  return true;
}

bool OneShot::fired() {
  std::lock_guard lock(mu_);
  return fired_;
}

bool OneShot::wait(const base::Context& ctx) {
  // The condition variable re-checks its predicate only when notified, so cancellation must notify
  // too; taking the lock here keeps that notify from slipping in between the waiter's check and
  // its sleep.
  auto wake = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_ || ctx.done(); });
  // A context that ended counts as failure even if the signal fired as well.
  return fired_ && !ctx.done();
}

std::string localTimeStamp(std::chrono::system_clock::time_point t) {
  std::string base = base::formatLocalRFC3339(t);  // 2006-01-02T15:04:05+08:00
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  // The remainder is negative for times before the epoch, so it is brought back into 0..999999999.
  if (ns < 0) ns += 1000000000;
  // The first 19 characters are the date and time to the second; the fraction goes after them,
  // before the zone offset.
  if (ns == 0 || base.size() < 19) return base;
  std::string fraction = std::to_string(ns);
  // Padded to nine digits, then trailing zeros dropped: 5000000 ns becomes "005000000", then
  // "005", giving "…T15:04:05.005+08:00".
  fraction.insert(0, 9 - fraction.size(), '0');
  while (fraction.back() == '0') fraction.pop_back();
  return base.substr(0, 19) + "." + fraction + base.substr(19);
}

namespace {

// A line that reads differently in English carries both forms, so that a
// language change can say the whole conversation again.
void addBothForms(base::OrderedJson& event, const std::string& chinese, const std::string& english) {
  if (english != chinese) event["texts"] = {{"zh-CN", chinese}, {"en", english}};
}

class WebViewPage : public Page {
 public:
  explicit WebViewPage(PageChannel& c) : c_(c) {}
  // Binding happens at start-up on the UI thread, while the view stands.
  base::Status bind(const std::string& name, Binding fn) override {
    if (WebView* v = c_.view()) return v->bind(name, std::move(fn));
    return base::fail("Window is closing");
  }
  base::Status bindAsync(const std::string& name, AsyncBinding fn) override {
    if (WebView* v = c_.view()) return v->bindAsync(name, std::move(fn));
    return base::fail("Window is closing");
  }
  void deliver(const std::string& json) override {
    // The JSON is copied into the task; the eval runs later on the UI thread, and only while the
    // window stands.
    c_.withView([json](WebView& v) { v.eval("window.receive(" + json + ")"); });
  }
  void close() override {
    dispatch([] { quitLoop(); });
  }
  void settle(Reply reply, BindingResult result) override {
    // If the channel is gone or stopped by the time this runs, the reply is dropped instead of
    // reaching a closed page.
    dispatch([weak = c_.weak_from_this(), reply = std::move(reply), result = std::move(result)] {
      auto c = weak.lock();
      if (c && c->standing()) reply(result);
    });
  }

 private:
  PageChannel& c_;  // owns this page
};

}  // namespace

PageChannel::PageChannel(std::function<std::string()> language) : language_(std::move(language)) {}

void PageChannel::setPage(std::unique_ptr<Page> page) {
  std::lock_guard lock(mu_);
  page_ = std::move(page);
}

void PageChannel::setView(std::unique_ptr<WebView> view) {
  view_ = std::move(view);
  // Replaces any page set before with one that reaches this channel's view.
  setPage(std::make_unique<WebViewPage>(*this));
}

Page& PageChannel::page() {
  std::lock_guard lock(mu_);
  return *page_;
}

void PageChannel::start() {
  std::lock_guard lock(mu_);
  standing_ = true;
}

void PageChannel::stop() {
  std::lock_guard lock(mu_);
  standing_ = false;
}

bool PageChannel::standing() const {
  std::lock_guard lock(mu_);
  return standing_;
}

void PageChannel::dropView() { view_.reset(); }

WebView* PageChannel::view() { return view_.get(); }

Page* PageChannel::openPage() {
  std::lock_guard lock(mu_);
  return standing_ ? page_.get() : nullptr;
}

void PageChannel::send(const base::OrderedJson& event) {
  Page* page = openPage();
  if (!page) return;
  std::string json = scriptJSON(event);
  // An empty serialization is dropped rather than sent to the page.
  if (!json.empty()) page->deliver(json);
}

void PageChannel::emit(client::Event e) {
  if (e.At.empty()) e.At = localTimeStamp(std::chrono::system_clock::now());
  // Source, when present, is the untranslated text and is preferred over Text as the base of both
  // translations.
  const std::string original = e.Source.empty() ? e.Text : e.Source;
  const std::string lang = language_();
  // Progress events, most of all, carry no text: nothing to translate.
  const std::string english = original.empty() ? original : client::Translate(original, "en");
  // For English the translation already made is reused.
  e.Text = client::NormalizeLanguage(lang) == "en" ? english : client::Translate(original, lang);
  if (!standing()) return;
  base::OrderedJson event = e.toJson();
  if (!original.empty()) addBothForms(event, original, english);
  send(event);
}

void PageChannel::emitError(const base::Error& err) {
  base::OrderedJson event{{"at", localTimeStamp(std::chrono::system_clock::now())},
                          {"kind", client::kindName(client::EventKind::Error)},
                          {"text", client::LocalizeError(err, language_()).message()}};
  addBothForms(event, client::LocalizeError(err, "zh-CN").message(), client::LocalizeError(err, "en").message());
  send(event);
}

void PageChannel::emit(base::OrderedJson hostEvent) {
  auto text = hostEvent.find("text");
  if (text != hostEvent.end() && text->is_string()) {
    const std::string original = text->get<std::string>();
    *text = client::Translate(original, language_());
    addBothForms(hostEvent, original, client::Translate(original, "en"));
  }
  send(hostEvent);
}

void PageChannel::settle(Reply reply, BindingResult result) { page().settle(std::move(reply), std::move(result)); }

void PageChannel::closeWindow() { page().close(); }

bool PageChannel::markReady() { return ready_.fire(); }

bool PageChannel::isReady() { return ready_.fired(); }

bool PageChannel::waitReady(const base::Context& ctx) { return ready_.wait(ctx); }

base::Result<std::string> PageChannel::ask(const base::Context& ctx, base::OrderedJson prompt) {
  (void)answers_.tryPop();
  emit(std::move(prompt));
  auto answer = answers_.pop(ctx);
  // An empty pop is reported as the context's error.
  if (!answer) return std::unexpected(ctx.err().error());
  return *answer;
}

// The queue holds one answer, so a second is refused until ask has taken the first.
bool PageChannel::answer(std::string text) { return answers_.tryPush(std::move(text)); }

void PageChannel::withView(std::function<void(WebView&)> fn) {
  // If the channel was not created by a shared_ptr, or is already gone, the lock yields null and
  // `fn` never runs.
  dispatch([weak = weak_from_this(), fn = std::move(fn)] {
    auto c = weak.lock();
    if (c && c->standing() && c->view_) fn(*c->view_);
  });
}

void PageChannel::bringToFront() {
  withView([](WebView& v) {
    v.present();
    v.focus();
    v.eval("window.focusChatInput && window.focusChatInput()");
  });
}

}  // namespace kestil::clientwindow
