/*
 * Builds the engine's events and its small settings commands. say, stage and link translate their
 * text into the configured language and pass it through emit to the front end, and ask forwards
 * prompts to the Prompt callback. SetParallel and SetLanguage validate their text, change the
 * configuration and save it.
 */
#include "client/engine.h"

#include <charconv>

#include "base/utf8.h"
#include "client/language.h"
#include "client/secret.h"

namespace kestil::client {

// Empty strings, zero counts and a null task are left out; only kind is always written.
base::OrderedJson Event::toJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  if (!At.empty()) j["at"] = At;
  if (task) j["task"] = task->toJson();
  if (!OutputPath.empty()) j["outputPath"] = OutputPath;
  j["kind"] = Kind;
  if (!Text.empty()) j["text"] = Text;
  if (!URL.empty()) j["url"] = URL;
  if (!ShareText.empty()) j["shareText"] = ShareText;
  if (Done != 0) j["done"] = Done;
  if (Total != 0) j["total"] = Total;
  if (FilesDone != 0) j["filesDone"] = FilesDone;
  if (FilesTotal != 0) j["filesTotal"] = FilesTotal;
  if (FilesSkipped != 0) j["filesSkipped"] = FilesSkipped;
  return j;
}

Engine Engine::New(std::shared_ptr<Config> cfg) {
  Engine e;
  e.config = std::move(cfg);
  // Every engine of the process shares one client, so connections are reused.
  e.HTTP = std::shared_ptr<base::http::Client>(std::shared_ptr<base::http::Client>(), &base::http::sharedClient());
  // A no-op Emit drops events until the front end sets its own.
  e.Emit = [](const Event&) {};
  return e;
}

Engine Engine::withPrivateConfig() const {
  Engine copy = *this;
  // The configuration is deep-copied, so changes through the copy leave the original untouched.
  // The HTTP client stays shared and the callbacks are copied.
  copy.config = std::make_shared<Config>(*config);
  return copy;
}

base::Status Engine::Execute(const base::Context& ctx, std::string_view line) {
  return LocalizeError(execute(ctx, line), config->Language);
}

void Engine::emit(Event e) const {
  if (Emit) Emit(e);
}

void Engine::say(std::string_view text) const {
  Event e;
  e.Kind = "message";
  e.Text = Translate(text, config->Language);
  emit(std::move(e));
}

void Engine::stage(std::string_view text) const {
  Event e;
  e.Kind = "stage";
  e.Text = Translate(text, config->Language);
  emit(std::move(e));
}

void Engine::link(std::string_view label, std::string_view url) const {
  Event e;
  e.Kind = "link";
  e.Text = Translate(label, config->Language);
  e.URL = std::string(url);
  emit(std::move(e));
}

base::Result<std::string> Engine::ask(const base::Context& ctx, std::string_view label, bool hidden) const {
  // Without a Prompt callback, the command fails with an error naming the label.
  if (!Prompt) return base::fail(base::format("需要输入：%s", {label}));
  return Prompt(ctx, Translate(label, config->Language), hidden);
}

base::Result<std::string> Engine::key() const {
  auto it = config->Profiles.find(config->Server);
  // A current server with no profile is not an error; it yields an empty key.
  if (it == config->Profiles.end()) return std::string();
  return unprotect(it->second.Secret);
}

base::Status Engine::SetParallel(std::string_view text) {
  std::string s(text);
  // Accepts an optional sign, as a decimal integer parser does.
  std::string_view digits = s;
  bool negative = false;
  // std::from_chars takes no leading plus, so the sign is stripped here and applied after parsing.
  // +8 gives 8, -3 gives -3 and then fails the range check, and 8x fails because parsing stops
  // before the end.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  long long value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return base::fail("并行数量应为 1 到 16");
  }
  if (negative) value = -value;
  if (value < 1 || value > 16) return base::fail("并行数量应为 1 到 16");
  config->currentProfile().Parallel = static_cast<int>(value);
  if (auto st = config->Save(); !st) return st;
  say(base::format("上传和下载并行数已设为 %d。", {std::to_string(value)}));
  return {};
}

base::Status Engine::SetLanguage(std::string_view text) {
  std::string lang = NormalizeLanguage(text);
  if (lang.empty()) return base::fail("请选择简体中文或 English");
  std::string old = config->Language;
  config->Language = lang;
  // On a failed save the old language is restored, so memory and the saved file agree.
  if (auto st = config->Save(); !st) {
    config->Language = old;
    return st;
  }
  say("语言已保存：" + lang);
  return {};
}

}  // namespace kestil::client
