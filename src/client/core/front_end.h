// The seam between the engine and whoever drives it. A front end (the
// console, the window, a test) gives the engine four things from outside:
// somewhere to send events, a way to ask the user for one value, a
// cancellable wait and the clock. The engine never reaches a console, a window
// or the system clock by any other way, and nothing here is global: two
// engines with two front ends in one process never see each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/core/task.h"

namespace kestil::client {

// What an event is, as event_kinds.def lists them.
enum class EventKind {
#define KESTIL_EVENT_KIND(name, spelling) name,
#include "client/core/event_kinds.def"
#undef KESTIL_EVENT_KIND
};

// The kind's spelling in every event a front end shows or hands on.
std::string_view kindName(EventKind kind);
// The kind a spelling names; nullopt for a spelling no kind has.
std::optional<EventKind> kindFromName(std::string_view name);

// One thing a front end is told. Progress, skip and stage events carry their
// figures in the Progress part, the same figures a task record keeps.
struct Event : Progress {
  std::string At;
  std::shared_ptr<const Task> task;  // "task" events carry their own copy
  std::string OutputPath;
  EventKind Kind = EventKind::Message;
  std::string Text;
  // Text is one of the engine's own texts of several lines (the help), whose
  // line breaks a front end keeps as they are. Any other Text may carry a
  // server's words, whose line breaks must never pass for the front end's own
  // lines.
  bool OwnLines = false;
  // The text before the engine translated it (empty when Text was not
  // translated), so a front end can say the line again in another language.
  std::string Source;
  std::string URL;
  std::string ShareText;
  // A share's intro and text in each language ("zh-CN", "en"), so a front end
  // can say its card again after a language switch.
  struct ShareForm {
    std::string intro;
    std::string text;
  };
  std::map<std::string, ShareForm> ShareForms;

  base::OrderedJson toJson() const;
};

// Where one operation's events go. Transfer workers call emit from their own
// threads, several at once; the event is the receiver's own copy.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(Event e) = 0;
};

// What a question asks for. Front ends decide by the kind (the e-mail
// question offers the remembered address, secrets are not echoed), never by
// the label, which is only there to be shown.
enum class PromptKind {
  Plain,
  Email,           // the sign-in address
  Code,            // the e-mailed sign-in code
  Password,        // an encryption password, set or entered
  AccessPassword,  // a shared file's access password
  APIKey,
};

struct Prompt {
  PromptKind kind = PromptKind::Plain;
  std::string label;  // in the user's language

  // Passwords, codes and keys must not be echoed.
  bool hidden() const { return kind != PromptKind::Plain && kind != PromptKind::Email; }
};

// The mediator a front end implements. emit: any thread, concurrently.
// prompt: from the thread that runs the command, or from the workers of a
// folder download, one question at a time. wait and now: any thread; tests
// replace them to take time out of the picture.
class FrontEnd : public EventSink {
 public:
  // Without a prompt every question fails with "需要输入：%s".
  virtual bool canPrompt() const { return false; }
  // Asks for one value.
  virtual base::Result<std::string> prompt(const base::Context& ctx, const Prompt& question);
  // Sleeps for `d` or until the context ends; returns the context's error then.
  virtual base::Status wait(const base::Context& ctx, std::chrono::nanoseconds d);
  virtual std::chrono::system_clock::time_point now() const;
};

using EmitFunc = std::function<void(const Event&)>;
using PromptFunc = std::function<base::Result<std::string>(const base::Context&, const Prompt&)>;
using WaitFunc = std::function<base::Status(const base::Context&, std::chrono::nanoseconds)>;

// A front end made of plain functions, for small front ends and tests. An
// empty emit drops events, an empty prompt means no prompt, an empty wait
// sleeps on the context.
std::shared_ptr<FrontEnd> makeFrontEnd(EmitFunc emit, PromptFunc prompt = {}, WaitFunc wait = {});

// Forwards to a function: the per-operation sinks (the task tracker, the
// folder publisher) are usually a lambda around the sink they wrap.
std::shared_ptr<EventSink> makeSink(std::function<void(Event)> fn);

}  // namespace kestil::client
