/*
 * Maps each event kind to its spelling through one table built from event_kinds.def, and turns an
 * Event into JSON that leaves out empty and zero fields but always carries the kind. FrontEnd's
 * defaults fail every prompt, sleep on the context and read the system clock. makeFrontEnd and
 * makeSink wrap plain functions in those interfaces. An empty emit, prompt or wait function falls
 * back to dropping the event or to the default behaviour.
 */
#include "client/core/front_end.h"

#include <utility>

namespace kestil::client {

namespace {

// The table gets one entry per KESTIL_EVENT_KIND line, in the order the enum is built from the
// same file, and both lookups below scan it from the start.
constexpr std::pair<EventKind, std::string_view> kKindNames[] = {
#define KESTIL_EVENT_KIND(name, spelling) {EventKind::name, spelling},
#include "client/core/event_kinds.def"
#undef KESTIL_EVENT_KIND
};

}  // namespace

// Returns an empty view for a kind with no entry in the table.
std::string_view kindName(EventKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return {};
}

// Spellings are matched exactly and case-sensitively; if two kinds shared a spelling, the one
// listed first would be returned.
std::optional<EventKind> kindFromName(std::string_view name) {
  for (const auto& [k, spelling] : kKindNames) {
    if (spelling == name) return k;
  }
  return std::nullopt;
}

// A reader must treat a missing key as empty or zero, since only set fields are written; OwnLines
// and Source are never written.
base::OrderedJson Event::toJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  if (!At.empty()) j["at"] = At;
  if (task) j["task"] = task->toJson();
  if (!OutputPath.empty()) j["outputPath"] = OutputPath;
  j["kind"] = std::string(kindName(Kind));
  if (!Text.empty()) j["text"] = Text;
  if (!URL.empty()) j["url"] = URL;
  if (!ShareText.empty()) j["shareText"] = ShareText;
  if (!ShareForms.empty()) {
    base::OrderedJson forms = base::OrderedJson::object();
    // Each language becomes an object holding its intro and text, e.g. {"en": {"intro": …, "text":
    // …}}.
    for (const auto& [language, form] : ShareForms) forms[language] = {{"intro", form.intro}, {"text", form.text}};
    j["shareTexts"] = std::move(forms);
  }
  if (Done != 0) j["done"] = Done;
  if (Total != 0) j["total"] = Total;
  if (FilesDone != 0) j["filesDone"] = FilesDone;
  if (FilesTotal != 0) j["filesTotal"] = FilesTotal;
  if (FilesSkipped != 0) j["filesSkipped"] = FilesSkipped;
  return j;
}

// The error names the question's label, so the user sees what was wanted.
base::Result<std::string> FrontEnd::prompt(const base::Context&, const Prompt& question) {
  return base::fail(base::format("需要输入：%s", {question.label}));
}

base::Status FrontEnd::wait(const base::Context& ctx, std::chrono::nanoseconds d) { return ctx.wait(d); }

std::chrono::system_clock::time_point FrontEnd::now() const { return std::chrono::system_clock::now(); }

namespace {

class FunctionFrontEnd : public FrontEnd {
 public:
  FunctionFrontEnd(EmitFunc emit, PromptFunc prompt, WaitFunc wait)
      : emit_(std::move(emit)), prompt_(std::move(prompt)), wait_(std::move(wait)) {}

  // Events reach emit_ by const reference.
  void emit(Event e) override {
    if (emit_) emit_(e);
  }
  bool canPrompt() const override { return static_cast<bool>(prompt_); }
  // When prompt_ is empty, canPrompt reports false and this call falls back to the failing
  // default, so both answers agree.
  base::Result<std::string> prompt(const base::Context& ctx, const Prompt& question) override {
    return prompt_ ? prompt_(ctx, question) : FrontEnd::prompt(ctx, question);
  }
  base::Status wait(const base::Context& ctx, std::chrono::nanoseconds d) override {
    return wait_ ? wait_(ctx, d) : FrontEnd::wait(ctx, d);
  }

 private:
  EmitFunc emit_;
  PromptFunc prompt_;
  WaitFunc wait_;
};

class FunctionSink : public EventSink {
 public:
  explicit FunctionSink(std::function<void(Event)> fn) : fn_(std::move(fn)) {}
  // Unlike emit in makeFrontEnd, fn_ is called without a check, so it must not be empty.
  void emit(Event e) override { fn_(std::move(e)); }

 private:
  std::function<void(Event)> fn_;
};

}  // namespace

std::shared_ptr<FrontEnd> makeFrontEnd(EmitFunc emit, PromptFunc prompt, WaitFunc wait) {
  return std::make_shared<FunctionFrontEnd>(std::move(emit), std::move(prompt), std::move(wait));
}

std::shared_ptr<EventSink> makeSink(std::function<void(Event)> fn) {
  return std::make_shared<FunctionSink>(std::move(fn));
}

}  // namespace kestil::client
