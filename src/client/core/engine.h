// The one object a front end drives: it holds the configuration, the HTTP
// client and the front end (front_end.h), and runs one command at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "client/core/config.h"
#include "client/core/config_store.h"
#include "client/core/front_end.h"
#include "client/core/task.h"

namespace kestil::client {

class KeyRing;
struct EngineAccess;

// An engine is a handle: copies made through the derive functions share
// the configuration store (unless given a private one), the HTTP client, the
// front end and the per-command key ring, and differ only in what they were
// derived for. There is no public copy and no public field to change, so
// nothing running can see its settings swapped under it.
//
// The variants other operations need (free functions of
// client/core/engine_internal.h, as are the steps made of them):
//   withSink(sink)        events of one operation go to `sink` (the task
//                          tracker, the folder publisher's per-file handler),
//                          which forwards to whatever it wraps;
//   withConfig(config)    a private configuration kept in memory and never
//                          saved: another Server (a download's link server,
//                          a folder link's server), adjusted upload options
//                          (no notifications for the files of a folder);
//   forServer(server)     withConfig of the current configuration with
//                          Server replaced.
class Engine {
 public:
  // The engine of one front end, saving to config.json in the
  // configuration's Dir. Events go nowhere and every question fails until a
  // front end is set.
  static Engine New(Config cfg);
  static Engine New(std::shared_ptr<ConfigStore> store);

  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) noexcept = default;
  ~Engine();

  // Wiring, done by the front end before it runs commands.
  void setFrontEnd(std::shared_ptr<FrontEnd> frontEnd);
  void setDownloadDir(std::string dir) { downloadDir_ = std::move(dir); }
  // The client every request goes through; tests give each engine its own.
  void setHTTP(std::shared_ptr<base::http::Client> client);

  const std::string& DownloadDir() const { return downloadDir_; }

  // A consistent copy of the configuration; the store for edits.
  Config config() const { return config_->snapshot(); }
  ConfigStore& configStore() const { return *config_; }
  // Applies one change to the configuration and saves it (see ConfigStore).
  base::Status editConfig(const std::function<void(Config&)>& change) const;
  std::string language() const { return config_->language(); }
  std::string server() const { return config_->server(); }

  // Runs one line of user input; the error comes back in the user's language.
  base::Status Execute(const base::Context& ctx, std::string_view line);

  // Settings (settings.cpp). Each checks its value once and saves it; a save
  // that fails leaves the previous value in memory and in config.json and
  // returns the save's error. The same calls serve the interpreter, the
  // console's options and the window's settings functions.
  enum class Confirm { Say, Quietly };
  // "语言已保存：…" unless told to be quiet (the console's "--language", the
  // window, whose page shows the switch itself).
  base::Status SetLanguage(std::string_view text, Confirm confirm = Confirm::Say) const;
  // 1..16 connections for the current server; says the new number.
  base::Status SetParallel(std::string_view text) const;
  // The current server's upload options; notifications need an e-mail sign-in.
  base::Status SetUploadOptions(const UploadOptions& options) const;
  // Switches to the server and saves; says which server is now in use.
  base::Status SetServer(std::string_view text) const;
  // Switches to the server for this run only; the next save of any command
  // writes it (the console's "--server").
  base::Status UseServer(std::string_view text) const;
  // Removes the profile of a server other than the current one.
  base::Status RemoveSavedServer(const std::string& server) const;
  // What the current server allows for uploads, and the account's usage, as
  // the server's JSON objects.
  base::Result<base::Json> UploadCapabilities(const base::Context& ctx) const;
  base::Result<base::Json> AccountUsage(const base::Context& ctx) const;

  // Every upload, publish and download enters here: the command is
  // remembered for "resume" and the transfer runs under a task record.
  base::Status transfer(const base::Context& ctx, std::string_view kind, std::string_view target,
                        std::string_view outputPath);

  // The transfers themselves.
  base::Result<std::string> Upload(const base::Context& ctx, std::string_view path);
  base::Status Publish(const base::Context& ctx, std::string_view folder);
  base::Status PublishSelection(const base::Context& ctx, const std::vector<std::string>& paths);
  base::Status Download(const base::Context& ctx, std::string_view link, std::string_view outputPath);
  base::Status Login(const base::Context& ctx, std::string_view email, std::string_view code);

 private:
  // The internal steps reach what follows through EngineAccess
  // (engine_internal.h); the engine's own members call it directly.
  friend struct EngineAccess;

  Engine() = default;
  Engine(const Engine&) = default;
  Engine& operator=(const Engine&) = default;

  Engine withSink(std::shared_ptr<EventSink> sink) const;
  Engine withConfig(Config config) const;
  Engine forServer(std::string server) const;
  base::http::Client& HTTP() const { return *http_; }
  FrontEnd& frontEnd() const { return *frontEnd_; }

  // While a command scope lives, the API key is unsealed once and kept in
  // memory; the last scope to end wipes it. Execute, transfer and the public
  // transfer operations open one; nested scopes share it.
  class CommandScope {
   public:
    explicit CommandScope(std::shared_ptr<KeyRing> ring);
    CommandScope(CommandScope&&) = delete;
    ~CommandScope();

   private:
    std::shared_ptr<KeyRing> ring_;
  };
  CommandScope command() const { return CommandScope(keys_); }

  void say(std::string_view text) const;
  // Says one of the engine's own texts of several lines (the help), marked so
  // that front ends show its lines as composed.
  void sayLines(std::string_view text) const;
  void stage(std::string_view text) const;
  void link(std::string_view label, std::string_view url) const;
  void emit(Event e) const;
  // Asks the front end for one value of `kind`; `label` is translated here.
  base::Result<std::string> ask(const base::Context& ctx, PromptKind kind, std::string_view label) const;
  // The front end's cancellable wait (tests take the time out of it).
  base::Status waitFor(const base::Context& ctx, std::chrono::nanoseconds d) const;
  // The current server's API key; empty when none is stored. Safe from any
  // thread; unsealed once per command scope.
  base::Result<std::string> key() const;

  // One request to the current server's origin with the standard headers and
  // its key; any other origin is refused before anything is sent.
  base::Result<base::http::Response> request(const base::Context& ctx, base::http::Request req,
                                             const base::http::ResponseHandler& handler = {}) const;
  // A JSON call to a path of the current server. Statuses outside 2xx become
  // API errors; a successful answer is decoded into `target` when given.
  base::Status api(const base::Context& ctx, std::string_view method, std::string_view path,
                   const std::optional<base::OrderedJson>& body = std::nullopt, base::Json* target = nullptr,
                   const base::http::Headers& extra = {}) const;

  // A sealed key opened through the command's key ring.
  base::Result<std::string> openKey(const std::string& sealed) const;
  base::Status enterAPIKey(const base::Context& ctx);
  base::Status logout();
  // The interpreter behind Execute.
  base::Status execute(const base::Context& ctx, std::string_view line);
  base::Status saveSetting(const ConfigStore::Change& change) const;
  // Drops the transfer "继续" would resume (discard.cpp).
  base::Status discard();
  // Runs the remembered command again, in `folder` (where it ran) when known.
  base::Status resume(const base::Context& ctx, const std::string& command, const std::string& folder);
  base::Status interpret(const base::Context& ctx, std::string_view text);
  // The interpreter's rules in three runs (language, links, help, version,
  // parallelism, resume; server and credentials; transfers); nullopt when no
  // rule of the run matched.
  std::optional<base::Status> executeBasic(const base::Context& ctx, const std::string& text,
                                           const std::string& lower);
  std::optional<base::Status> executeAccount(const base::Context& ctx, const std::string& text,
                                             const std::string& lower);
  std::optional<base::Status> executeTransfer(const base::Context& ctx, const std::string& text,
                                              const std::string& lower);

  std::shared_ptr<ConfigStore> config_;
  std::shared_ptr<base::http::Client> http_;
  std::shared_ptr<FrontEnd> frontEnd_;
  std::shared_ptr<EventSink> sink_;  // empty: events go to the front end
  std::shared_ptr<KeyRing> keys_;
  std::string downloadDir_;
};

}  // namespace kestil::client
