#include "client/core/engine.h"

#include <map>
#include <mutex>

#include "base/utf8.h"
#include "client/text/language.h"
#include "client/core/secret.h"

namespace kestil::client {

// API keys opened during the current command, by their sealed text, so a
// command unseals each key once however many requests it sends; wiped when
// the last command scope ends.
class KeyRing {
 public:
  void enter() {
    std::lock_guard lock(mu_);
    ++active_;
  }
  void leave() {
    std::lock_guard lock(mu_);
    if (--active_ > 0) return;
    for (auto& [sealed, plain] : opened_) wipe(plain);
    opened_.clear();
  }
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
  static void wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  }

  std::mutex mu_;
  int active_ = 0;
  std::map<std::string, std::string> opened_;
};

Engine::CommandScope::CommandScope(std::shared_ptr<KeyRing> ring) : ring_(std::move(ring)) { ring_->enter(); }
Engine::CommandScope::~CommandScope() { ring_->leave(); }

Engine::~Engine() = default;

Engine Engine::New(Config cfg) { return New(ConfigStore::open(std::move(cfg))); }

Engine Engine::New(std::shared_ptr<ConfigStore> store) {
  Engine e;
  e.config_ = std::move(store);
  // One client per engine, shared with every engine derived from it, so
  // connections are reused across workers and end with the engine.
  e.http_ = std::make_shared<base::http::Client>();
  e.frontEnd_ = makeFrontEnd({});
  e.keys_ = std::make_shared<KeyRing>();
  return e;
}

void Engine::setFrontEnd(std::shared_ptr<FrontEnd> frontEnd) { frontEnd_ = std::move(frontEnd); }

void Engine::setHTTP(std::shared_ptr<base::http::Client> client) { http_ = std::move(client); }

Engine Engine::withSink(std::shared_ptr<EventSink> sink) const {
  Engine copy = *this;
  copy.sink_ = std::move(sink);
  return copy;
}

Engine Engine::withConfig(Config config) const {
  Engine copy = *this;
  copy.config_ = ConfigStore::detached(std::move(config));
  return copy;
}

Engine Engine::forServer(std::string server) const {
  Config c = config();
  c.Server = std::move(server);
  return withConfig(std::move(c));
}

base::Status Engine::editConfig(const std::function<void(Config&)>& change) const { return config_->update(change); }

base::Status Engine::Execute(const base::Context& ctx, std::string_view line) {
  auto scope = command();
  return LocalizeError(execute(ctx, line), language());
}

void Engine::emit(Event e) const {
  if (sink_) {
    sink_->emit(std::move(e));
  } else {
    frontEnd_->emit(std::move(e));
  }
}

void Engine::say(std::string_view text) const {
  Event e;
  e.Kind = EventKind::Message;
  e.Text = Translate(text, language());
  e.Source = std::string(text);
  emit(std::move(e));
}

void Engine::sayLines(std::string_view text) const {
  Event e;
  e.Kind = EventKind::Message;
  e.Text = Translate(text, language());
  e.Source = std::string(text);
  e.OwnLines = true;
  emit(std::move(e));
}

void Engine::stage(std::string_view text) const {
  Event e;
  e.Kind = EventKind::Stage;
  e.Text = Translate(text, language());
  e.Source = std::string(text);
  emit(std::move(e));
}

void Engine::link(std::string_view label, std::string_view url) const {
  Event e;
  e.Kind = EventKind::Link;
  e.Text = Translate(label, language());
  e.Source = std::string(label);
  e.URL = std::string(url);
  emit(std::move(e));
}

base::Result<std::string> Engine::ask(const base::Context& ctx, PromptKind kind, std::string_view label) const {
  if (!frontEnd_->canPrompt()) return base::fail(base::format("需要输入：%s", {label}));
  return frontEnd_->prompt(ctx, Prompt{kind, Translate(label, language())});
}

base::Status Engine::waitFor(const base::Context& ctx, std::chrono::nanoseconds d) const {
  return frontEnd_->wait(ctx, d);
}

base::Result<std::string> Engine::key() const {
  std::string sealed = config_->read([](const Config& c) {
    auto it = c.Profiles.find(c.Server);
    return it == c.Profiles.end() ? std::string() : it->second.Secret;
  });
  return openKey(sealed);
}

base::Result<std::string> Engine::openKey(const std::string& sealed) const { return keys_->open(sealed); }

}  // namespace kestil::client
