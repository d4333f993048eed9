/*
 * Implements the engine handle and the core's shared machinery. Engine forwards each call to its
 * single core. EngineCore copies itself to make derived cores, and the copy carries the shared
 * pointers, so every derived core shares the HTTP client, key ring, retry bell and, unless
 * withConfig replaces it, the configuration store. Execute holds a command scope for the whole
 * line, so each API key is unsealed at most once per command and wiped when the last scope ends.
 * Messages are translated into the current language and go to a sink when one is set, else to the
 * front end.
 */
#include "client/core/engine.h"

#include "client/core/engine_core.h"

#include <map>
#include <mutex>

#include "base/utf8.h"
#include "client/text/language.h"
#include "client/core/auto_resume.h"
#include "client/core/secret.h"
#include "client/core/user_error.h"

namespace kestil::client {

// API keys opened during the current command, by their sealed text, so a
// command unseals each key once however many requests it sends; wiped when
// the last command scope ends.
class KeyRing {
 public:
  // Scopes are counted, not paired with an owner, so nested or overlapping commands on several
  // threads share one cache.
  void enter() {
    std::lock_guard lock(mu_);
    ++active_;
  }
  // Only the last scope to leave wipes each plain key in place and then empties the map.
  void leave() {
    std::lock_guard lock(mu_);
    if (--active_ > 0) return;
    for (auto& [sealed, plain] : opened_) wipe(plain);
    opened_.clear();
  }
  // An empty sealed text is an empty key, with nothing unsealed. The lock is not held across
  // unprotect, so two threads may unseal the same key; emplace keeps the first and ignores the
  // second. Outside any scope, or when unsealing fails, nothing is cached, so nothing is left
  // behind to wipe.
  base::Result<std::string> open(const std::string& sealed) {
    if (sealed.empty()) return std::string();
    {
      std::lock_guard lock(mu_);
      if (auto it = opened_.find(sealed); it != opened_.end()) return it->second;
    }
    auto plain = unprotect(sealed);
    std::lock_guard lock(mu_);
    if (plain && active_ > 0) opened_.emplace(sealed, *plain);
    return plain;
  }

 private:
  // Writing through a volatile pointer makes the compiler perform the stores even though the
  // string is discarded right after.
  static void wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  }

  std::mutex mu_;
  // Live command scopes; the cache is kept while this is above zero.
  int active_ = 0;
  std::map<std::string, std::string> opened_;
};

// The scope holds the ring by shared_ptr, so leave() reaches the same ring even after the core
// that opened it is gone.
EngineCore::CommandScope::CommandScope(std::shared_ptr<KeyRing> ring) : ring_(std::move(ring)) { ring_->enter(); }
EngineCore::CommandScope::~CommandScope() { ring_->leave(); }

// One client per engine, shared with every core derived from it, so
// connections are reused across workers and end with the engine.
EngineCore::EngineCore(std::shared_ptr<ConfigStore> store)
    : config_(std::move(store)),
      http_(std::make_shared<base::http::Client>()),
      frontEnd_(makeFrontEnd({})),
      keys_(std::make_shared<KeyRing>()),
      bell_(std::make_shared<RetryBell>()) {}

// Replaces the front end of this core only; cores derived earlier keep the pointer they copied.
void EngineCore::setFrontEnd(std::shared_ptr<FrontEnd> frontEnd) { frontEnd_ = std::move(frontEnd); }

void EngineCore::setHTTP(std::shared_ptr<base::http::Client> client) { http_ = std::move(client); }

// A copy that differs only in where events go. The store, client, key ring and bell stay shared.
EngineCore EngineCore::withSink(std::shared_ptr<EventSink> sink) const {
  EngineCore copy = *this;
  copy.sink_ = std::move(sink);
  return copy;
}

// The copy's edits go to a detached store, so they stay in memory and never reach config.json or
// other cores.
EngineCore EngineCore::withConfig(Config config) const {
  EngineCore copy = *this;
  copy.config_ = ConfigStore::detached(std::move(config));
  return copy;
}

// Starts from a snapshot of the current configuration, so the switched server holds only for this
// derived core.
EngineCore EngineCore::forServer(std::string server) const {
  Config c = config();
  c.Server = std::move(server);
  return withConfig(std::move(c));
}

EngineCore EngineCore::withFrontEnd(std::shared_ptr<FrontEnd> frontEnd) const {
  EngineCore copy = *this;
  copy.frontEnd_ = std::move(frontEnd);
  return copy;
}

// Uses update's default, Keep: a failed save leaves the change in memory to be written with the
// next save.
base::Status EngineCore::editConfig(const std::function<void(Config&)>& change) const {
  return config_->update(change);
}

// The error passes through UserError, then is localised into the language current when the line
// ends.
base::Status EngineCore::Execute(const base::Context& ctx, std::string_view line) {
  auto scope = command();
  return LocalizeError(UserError(execute(ctx, line)), language());
}

// A sink set through withSink takes every event in place of the front end.
void EngineCore::emit(Event e) const {
  if (sink_) {
    sink_->emit(std::move(e));
  } else {
    frontEnd_->emit(std::move(e));
  }
}

// Source keeps the untranslated text beside the translated one.
void EngineCore::say(std::string_view text) const {
  Event e;
  e.Kind = EventKind::Message;
  e.Text = Translate(text, language());
  e.Source = std::string(text);
  emit(std::move(e));
}

void EngineCore::sayLines(std::string_view text) const {
  Event e;
  e.Kind = EventKind::Message;
  e.Text = Translate(text, language());
  e.Source = std::string(text);
  e.OwnLines = true;
  emit(std::move(e));
}

void EngineCore::stage(std::string_view text) const {
  Event e;
  e.Kind = EventKind::Stage;
  e.Text = Translate(text, language());
  e.Source = std::string(text);
  emit(std::move(e));
}

void EngineCore::link(std::string_view label, std::string_view url) const {
  Event e;
  e.Kind = EventKind::Link;
  e.Text = Translate(label, language());
  e.Source = std::string(label);
  e.URL = std::string(url);
  emit(std::move(e));
}

// Without a way to prompt, the question fails at once, naming the untranslated label.
base::Result<std::string> EngineCore::ask(const base::Context& ctx, PromptKind kind, std::string_view label) const {
  if (!frontEnd_->canPrompt()) return base::fail(base::format("需要输入：%s", {label}));
  return frontEnd_->prompt(ctx, Prompt{kind, Translate(label, language())});
}

base::Status EngineCore::waitFor(const base::Context& ctx, std::chrono::nanoseconds d) const {
  return frontEnd_->wait(ctx, d);
}

// The sealed secret is read under the store's lock and unsealed after it is released. A missing
// profile yields an empty key.
base::Result<std::string> EngineCore::key() const {
  std::string sealed = config_->read([](const Config& c) {
    auto it = c.Profiles.find(c.Server);
    return it == c.Profiles.end() ? std::string() : it->second.Secret;
  });
  return openKey(sealed);
}

base::Result<std::string> EngineCore::openKey(const std::string& sealed) const { return keys_->open(sealed); }


// The handle: every call goes to the core.

Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

// This overload wraps the configuration in a store that saves.
Engine Engine::New(Config cfg) { return New(ConfigStore::open(std::move(cfg))); }

Engine Engine::New(std::shared_ptr<ConfigStore> store) {
  Engine e;
  e.core_ = std::make_unique<EngineCore>(std::move(store));
  return e;
}

void Engine::setFrontEnd(std::shared_ptr<FrontEnd> frontEnd) { core_->setFrontEnd(std::move(frontEnd)); }
void Engine::setDownloadDir(std::string dir) { core_->setDownloadDir(std::move(dir)); }
const std::string& Engine::DownloadDir() const { return core_->DownloadDir(); }

Config Engine::config() const { return core_->config(); }
std::string Engine::language() const { return core_->language(); }
std::string Engine::server() const { return core_->server(); }
Profile Engine::profile() const { return core_->configStore().profile(); }
std::string Engine::configDir() const { return core_->configStore().dir(); }

base::Status Engine::Execute(const base::Context& ctx, std::string_view line) { return core_->Execute(ctx, line); }

base::Status Engine::SetLanguage(std::string_view text, Confirm confirm) const {
  return core_->SetLanguage(text, confirm);
}
base::Status Engine::SetParallel(std::string_view text) const { return core_->SetParallel(text); }
base::Status Engine::SetResumeMinutes(std::string_view text) const { return core_->SetResumeMinutes(text); }
// All cores derived from this engine share the bell, so this ends the waits in each of them.
void Engine::retryNow() const { core_->retryBell().ring(); }
base::Status Engine::SetSpeedLimit(Direction direction, std::string_view text) const {
  return core_->SetSpeedLimit(direction, text);
}
base::Status Engine::UseSpeedLimit(std::string_view text) { return core_->UseSpeedLimit(text); }
base::Status Engine::SetUploadOptions(const UploadOptions& options) const { return core_->SetUploadOptions(options); }
base::Status Engine::SetServer(std::string_view text) const { return core_->SetServer(text); }
base::Status Engine::UseServer(std::string_view text) const { return core_->UseServer(text); }
base::Status Engine::RemoveSavedServer(const std::string& server) const { return core_->RemoveSavedServer(server); }
base::Result<base::Json> Engine::UploadCapabilities(const base::Context& ctx) const {
  return core_->UploadCapabilities(ctx);
}
base::Result<base::Json> Engine::AccountUsage(const base::Context& ctx) const { return core_->AccountUsage(ctx); }

base::Status Engine::transfer(const base::Context& ctx, std::string_view kind, std::string_view target,
                              std::string_view outputPath) {
  return core_->transfer(ctx, kind, target, outputPath);
}

// What a front end calls gets its errors in the form a person reads
// (UserError); the core's own callers still see them as they came.
base::Result<std::string> Engine::Upload(const base::Context& ctx, std::string_view path) {
  auto id = core_->Upload(ctx, path);
  if (!id) return std::unexpected(UserError(id.error()));
  return id;
}
base::Status Engine::Publish(const base::Context& ctx, std::string_view folder) {
  return UserError(core_->Publish(ctx, folder));
}
base::Status Engine::PublishSelection(const base::Context& ctx, const std::vector<std::string>& paths) {
  return UserError(core_->PublishSelection(ctx, paths));
}
base::Status Engine::Download(const base::Context& ctx, std::string_view link, std::string_view outputPath) {
  return UserError(core_->Download(ctx, link, outputPath));
}
base::Status Engine::Login(const base::Context& ctx, std::string_view email, std::string_view code) {
  return UserError(core_->Login(ctx, email, code));
}

}  // namespace kestil::client
