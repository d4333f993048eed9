// The inside of the engine: the state an Engine (client/core/engine.h) hands
// to every operation, the building blocks the operations are made of, and the
// steps of uploads, publishing, downloads, task tracking and storage
// requests, which all take the core. A front end holds an Engine, which holds
// one core and forwards its public calls to it; only src/client and the tests
// of single steps include this header (scripts/check-layers refuses it
// anywhere else).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "client/core/config.h"
#include "client/core/config_store.h"
#include "client/core/engine.h"
#include "client/core/front_end.h"
#include "client/core/task.h"
#include "client/files/walk.h"

namespace kestil::client {

class KeyRing;
class RetryBell;
struct FileInfo;
struct FileRecord;
struct SelectionFile;

// A core is a value whose parts are shared: copies (and the cores derived
// from it) share the configuration store (unless given a private one), the
// HTTP client, the front end and the per-command key ring, and differ only in
// what they were derived for. A step that keeps the core it was given (the
// task tracker forwards events through it) keeps a copy.
class EngineCore {
 public:
  // Events go nowhere and every question fails until a front end is set.
  explicit EngineCore(std::shared_ptr<ConfigStore> store);

  // Wiring, done by the front end before it runs commands.
  void setFrontEnd(std::shared_ptr<FrontEnd> frontEnd);
  void setDownloadDir(std::string dir) { downloadDir_ = std::move(dir); }
  // The client every request goes through; tests give each engine its own
  // (tests/support/engine_doors.h).
  void setHTTP(std::shared_ptr<base::http::Client> client);
  const std::string& DownloadDir() const { return downloadDir_; }

  // The configuration: a consistent copy, reads of the current values, and
  // the store, whose reads (dir(), profile(), server()) the steps use.
  Config config() const { return config_->snapshot(); }
  ConfigStore& configStore() const { return *config_; }
  std::string language() const { return config_->language(); }
  std::string server() const { return config_->server(); }
  // Applies one change to the configuration and saves it (see ConfigStore).
  // The settings below check their values first; this is for the engine's
  // own records (keys, the remembered command).
  base::Status editConfig(const std::function<void(Config&)>& change) const;

  // Derived cores:
  //   withSink(sink)        events of one operation go to `sink` (the task
  //                          tracker, the folder publisher's per-file handler),
  //                          which forwards to whatever it wraps;
  //   withConfig(config)    a private configuration kept in memory and never
  //                          saved: another Server (a download's link server,
  //                          a folder link's server), adjusted upload options
  //                          (no notifications for the files of a folder);
  //   forServer(server)     withConfig of the current configuration with
  //                          Server replaced;
  //   withTransferLimits()  the speed limits of one transfer (this run's,
  //                          else the server's saved ones), shared by all its
  //                          requests (rate_limits.cpp).
  EngineCore withSink(std::shared_ptr<EventSink> sink) const;
  EngineCore withConfig(Config config) const;
  EngineCore forServer(std::string server) const;
  //   withFrontEnd(f)       questions, waits and the clock go to `f`, which
  //                          wraps this core's (the automatic resume's
  //                          memory of answers).
  EngineCore withFrontEnd(std::shared_ptr<FrontEnd> frontEnd) const;
  EngineCore withTransferLimits() const;
  // Puts the transfer's speed limits on a request about to be sent.
  void limit(base::http::Request& req) const {
    req.receiveLimit = downLimit_;
    req.sendLimit = upLimit_;
  }
  base::http::Client& http() const { return *http_; }
  // Rung to cut the automatic resume's pauses short (Engine::retryNow).
  RetryBell& retryBell() const { return *bell_; }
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

  // Building blocks
  // Events: a translated message, a stage line, a labelled link, any event.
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

  // The operations behind the engine's public calls, documented there
  // (client/core/engine.h), each defined in the room that carries it out.
  base::Status Execute(const base::Context& ctx, std::string_view line);
  base::Status SetLanguage(std::string_view text, Engine::Confirm confirm = Engine::Confirm::Say) const;
  base::Status SetParallel(std::string_view text) const;
  base::Status SetResumeMinutes(std::string_view text) const;
  base::Status SetSpeedLimit(Engine::Direction direction, std::string_view text) const;
  base::Status UseSpeedLimit(std::string_view text);
  base::Status SetUploadOptions(const UploadOptions& options) const;
  base::Status SetServer(std::string_view text) const;
  base::Status UseServer(std::string_view text) const;
  base::Status RemoveSavedServer(const std::string& server) const;
  base::Result<base::Json> UploadCapabilities(const base::Context& ctx) const;
  base::Result<base::Json> AccountUsage(const base::Context& ctx) const;
  // `continueID` names the paused record a resume goes on in.
  base::Status transfer(const base::Context& ctx, std::string_view kind, std::string_view target,
                        std::string_view outputPath, std::string_view continueID = {});
  base::Result<std::string> Upload(const base::Context& ctx, std::string_view path);
  base::Status Publish(const base::Context& ctx, std::string_view folder);
  base::Status PublishSelection(const base::Context& ctx, const std::vector<std::string>& paths);
  base::Status Download(const base::Context& ctx, std::string_view link, std::string_view outputPath);
  base::Status Login(const base::Context& ctx, std::string_view email, std::string_view code);

 private:
  // A sealed key opened through the command's key ring.
  base::Result<std::string> openKey(const std::string& sealed) const;
  base::Status enterAPIKey(const base::Context& ctx);
  base::Status logout();
  // The interpreter behind Execute.
  base::Status execute(const base::Context& ctx, std::string_view line);
  // A setting's save: a failure leaves the previous value in memory too.
  base::Status saveSetting(const ConfigStore::Change& change) const;
  // Drops the transfer "继续" would resume (discard.cpp).
  base::Status discard();
  // Drops the paused, failed or interrupted task whose ID starts with
  // `prefix`, wherever it ran (discard.cpp).
  base::Status discardTask(std::string_view prefix);
  // Drops the states of `command` run in `folder` (with `output` for a
  // download given one, and `placed`, the folder a folder download went to
  // as its task record says); the name it says it cancelled.
  base::Result<std::string> discardStates(const Config& cfg, const std::string& command, const std::string& folder,
                                          const std::string& output, const std::string& placed = {});
  // Runs the remembered command again, in `folder` (where it ran) when known,
  // going on in the task record `taskID` (or the one that matches).
  base::Status resume(const base::Context& ctx, const std::string& command, const std::string& folder,
                      const std::string& output = "", const std::string& taskID = "");
  // "resume ID": the task whose ID starts with `prefix`, wherever it ran.
  base::Status resumeTask(const base::Context& ctx, std::string_view prefix);
  // "tasks": the history, newest first, one line a task (task_list.cpp).
  base::Status listTasks() const;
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
  std::shared_ptr<RetryBell> bell_;
  std::string downloadDir_;
  int64_t runLimit_ = 0;  // bytes a second both ways for this run; 0: the saved ones
  // The limits every request of the transfer passes through; empty: none.
  std::shared_ptr<base::RateLimiter> downLimit_;
  std::shared_ptr<base::RateLimiter> upLimit_;
};

// Task tracking (task_history.cpp)
struct TransferTracking {
  EngineCore engine;  // the transfer runs on this one
  std::function<void(const base::Status&)> finish;
};
// Starts the task record and returns the core whose events update it (a
// sink of its own wrapping this core's), with the function that ends the
// task with the transfer's result.
// A resume names the record it continues (`continueID`); `folder` is where
// the transfer runs, kept in the record for "resume ID".
TransferTracking trackTransfer(const EngineCore& engine, const base::Context& ctx, std::string_view kind,
                               std::string_view target, std::string_view outputPath,
                               std::string_view folder = {}, std::string_view continueID = {});
// Runs one transfer by kind, without remembering or tracking it.
base::Status dispatch(EngineCore& engine, const base::Context& ctx, std::string_view kind, std::string_view target,
                      std::string_view outputPath);

// A request to object storage at an address the server handed out: checked
// against the announced storage origin, without credentials and with only
// the Range, If-Range, Content-MD5 and Content-Type headers of `headers`.
base::Result<base::http::Response> storageRequest(const EngineCore& engine, const base::Context& ctx,
                                                  base::http::Request req, std::string_view origin,
                                                  const base::http::Headers& headers,
                                                  const base::http::ResponseHandler& handler = {});

// Uploads
// The upload session of one local file; `encryptionTag` is sent as
// clientEncryption ("" for a plain file). Returns the file ID.
base::Result<std::string> uploadRaw(EngineCore& engine, const base::Context& ctx, std::string_view path,
                                    std::string_view displayName, std::string_view encryptionTag,
                                    const FileInfo* walked = nullptr);
// Upload of a file that a folder walk listed: opened without following a
// link, and refused unless it is still the file the walk saw.
base::Result<std::string> uploadWalked(EngineCore& engine, const base::Context& ctx, std::string_view path,
                                       const FileInfo& walked);
// Hashes an open file from its current position with "stage" progress
// (at 0, at most every 150 ms, and at the end).
base::Result<std::string> checksumForUpload(const EngineCore& engine, const base::Context& ctx, int fd,
                                            std::string_view name, int64_t size);
// The checksum cache under <config>/checksums, keyed by source path and
// valid only for the same file stamp.
std::string cachedChecksum(const EngineCore& engine, std::string_view key, std::string_view stamp);
void saveChecksum(const EngineCore& engine, std::string_view key, std::string_view stamp,
                  std::string_view checksum);
// One part straight to object storage. nullopt: the direct way is not
// available, use the relay; a value: the part's entity tag; an error: the
// part failed.
base::Result<std::optional<std::string>> uploadCloudPart(const EngineCore& engine, const base::Context& ctx,
                                                         std::string_view fileID, std::string_view token,
                                                         int64_t partNumber, std::string_view bytes,
                                                         std::string_view checksum);
// The server takes a multipart upload whose checksum arrives only at completion.
bool canPipelineUpload(const EngineCore& engine, const base::Context& ctx, std::string_view path, int64_t size);
base::Status subscribeShare(const EngineCore& engine, const base::Context& ctx, std::string_view id);
// Emits the "share" event: intro line, link and the text for the recipient.
void shareInfo(const EngineCore& engine, std::string_view name, std::string_view link, std::string_view expiry,
               int64_t size, int count, bool complete);
// Publishes the files as one site; `paths` and `records` are parallel
// lists. Resumes the site recorded for `key` on this server.
base::Status publishFiles(EngineCore& engine, const base::Context& ctx, std::string_view siteName,
                          std::string_view key, int64_t total, const std::vector<std::string>& paths,
                          const std::vector<FileRecord>& records, const std::vector<FileInfo>& walked);
// Client-side encryption: the file, folder or selection is sealed with the
// password on this computer and uploaded as one envelope.
base::Result<std::string> uploadEncrypted(EngineCore& engine, const base::Context& ctx, std::string_view path,
                                          std::string_view displayName, std::string_view password,
                                          const std::optional<std::string>& envelopeKey = std::nullopt);
base::Status publishEncrypted(EngineCore& engine, const base::Context& ctx, std::string_view folder);
base::Status encryptSelection(EngineCore& engine, const base::Context& ctx, std::string_view siteName,
                              std::string_view publishKey, const std::vector<SelectionFile>& files);
// After a plain upload: a preview of a picture or video, sent within 8
// seconds with the session's token. Never fails and never says anything.
void uploadLocalThumbnail(const EngineCore& engine, const base::Context& ctx, std::string_view path,
                          std::string_view id, std::string_view uploadToken);
// End of uploads

// Downloads
// One range request: straight to storage when the probe offered a direct
// address (one refresh after a 403), otherwise or on any storage trouble
// through the server. The handler sees storage answers only when they are
// 206; a server answer reaches it whatever its status.
base::Result<base::http::Response> downloadRange(const EngineCore& engine, const base::Context& ctx,
                                                 const std::string& link, const base::http::Response& probe,
                                                 const base::http::Headers& headers,
                                                 const base::http::ResponseHandler& handler);
base::Status downloadSite(EngineCore& engine, const base::Context& ctx, const base::Url& link,
                          std::string_view siteID, std::string_view target);
// Tells the sharer about a download; never fails the download.
void reportDownload(const EngineCore& engine, const base::Context& ctx, std::string_view fileID,
                    std::string_view receiptToken, std::string_view event);
// End of downloads

}  // namespace kestil::client
