// The steps the engine's own operations are made of: uploads, publishing,
// downloads, task tracking and storage requests, and the derived engines and
// building blocks they are made of. They are free functions on an engine, so
// client/core/engine.h stays what a front end drives. Only src/client and the
// tests of single steps include this header; scripts/check-layers refuses it
// anywhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/engine.h"
#include "client/files/walk.h"

namespace kestil::client {

struct FileInfo;
struct FileRecord;
struct SelectionFile;

// The steps' one door to what the class keeps private: its derived
// engines, its building blocks (events, questions, pauses, the key,
// requests) and a plain copy of the handle, for a step that keeps the engine
// it was given (the task tracker forwards events through it). Steps call
// the free functions below; the engine's own members call the members.
struct EngineAccess {
  static Engine copy(const Engine& engine) { return engine; }
  static Engine withSink(const Engine& engine, std::shared_ptr<EventSink> sink) {
    return engine.withSink(std::move(sink));
  }
  static Engine withConfig(const Engine& engine, Config config) { return engine.withConfig(std::move(config)); }
  static Engine forServer(const Engine& engine, std::string server) { return engine.forServer(std::move(server)); }
  static base::http::Client& http(const Engine& engine) { return engine.HTTP(); }
  static FrontEnd& frontEnd(const Engine& engine) { return engine.frontEnd(); }
  static auto command(const Engine& engine) { return engine.command(); }
  static void say(const Engine& engine, std::string_view text) { engine.say(text); }
  static void stage(const Engine& engine, std::string_view text) { engine.stage(text); }
  static void link(const Engine& engine, std::string_view label, std::string_view url) { engine.link(label, url); }
  static void emit(const Engine& engine, Event e) { engine.emit(std::move(e)); }
  static base::Result<std::string> ask(const Engine& engine, const base::Context& ctx, PromptKind kind,
                                       std::string_view label) {
    return engine.ask(ctx, kind, label);
  }
  static base::Status waitFor(const Engine& engine, const base::Context& ctx, std::chrono::nanoseconds d) {
    return engine.waitFor(ctx, d);
  }
  static base::Result<std::string> key(const Engine& engine) { return engine.key(); }
  static base::Result<base::http::Response> request(const Engine& engine, const base::Context& ctx,
                                                    base::http::Request req,
                                                    const base::http::ResponseHandler& handler) {
    return engine.request(ctx, std::move(req), handler);
  }
  static base::Status api(const Engine& engine, const base::Context& ctx, std::string_view method,
                          std::string_view path, const std::optional<base::OrderedJson>& body, base::Json* target,
                          const base::http::Headers& extra) {
    return engine.api(ctx, method, path, body, target, extra);
  }
};

// Derived engines (see client/core/engine.h)
inline Engine withSink(const Engine& engine, std::shared_ptr<EventSink> sink) {
  return EngineAccess::withSink(engine, std::move(sink));
}
inline Engine withConfig(const Engine& engine, Config config) {
  return EngineAccess::withConfig(engine, std::move(config));
}
inline Engine forServer(const Engine& engine, std::string server) {
  return EngineAccess::forServer(engine, std::move(server));
}
inline base::http::Client& HTTP(const Engine& engine) { return EngineAccess::http(engine); }
inline FrontEnd& frontEnd(const Engine& engine) { return EngineAccess::frontEnd(engine); }
// While a command scope lives, the API key is unsealed once and kept in
// memory; the last scope to end wipes it. Execute, transfer and the public
// transfer operations open one; nested scopes share it.
inline auto command(const Engine& engine) { return EngineAccess::command(engine); }

// Building blocks
// Events: a translated message, a stage line, a labelled link, any event.
inline void say(const Engine& engine, std::string_view text) { EngineAccess::say(engine, text); }
inline void stage(const Engine& engine, std::string_view text) { EngineAccess::stage(engine, text); }
inline void link(const Engine& engine, std::string_view label, std::string_view url) {
  EngineAccess::link(engine, label, url);
}
inline void emit(const Engine& engine, Event e) { EngineAccess::emit(engine, std::move(e)); }
// Asks the front end for one value of `kind`; `label` is translated here.
inline base::Result<std::string> ask(const Engine& engine, const base::Context& ctx, PromptKind kind,
                                     std::string_view label) {
  return EngineAccess::ask(engine, ctx, kind, label);
}
// The front end's cancellable wait (tests take the time out of it).
inline base::Status waitFor(const Engine& engine, const base::Context& ctx, std::chrono::nanoseconds d) {
  return EngineAccess::waitFor(engine, ctx, d);
}
// The current server's API key; empty when none is stored. Safe from any
// thread; unsealed once per command scope.
inline base::Result<std::string> key(const Engine& engine) { return EngineAccess::key(engine); }
// One request to the current server's origin with the standard headers and
// its key; any other origin is refused before anything is sent.
inline base::Result<base::http::Response> request(const Engine& engine, const base::Context& ctx,
                                                  base::http::Request req,
                                                  const base::http::ResponseHandler& handler = {}) {
  return EngineAccess::request(engine, ctx, std::move(req), handler);
}
// A JSON call to a path of the current server. Statuses outside 2xx become
// API errors; a successful answer is decoded into `target` when given.
inline base::Status api(const Engine& engine, const base::Context& ctx, std::string_view method,
                        std::string_view path, const std::optional<base::OrderedJson>& body = std::nullopt,
                        base::Json* target = nullptr, const base::http::Headers& extra = {}) {
  return EngineAccess::api(engine, ctx, method, path, body, target, extra);
}

// Task tracking (task_history.cpp)
struct TransferTracking {
  Engine engine;  // the transfer runs on this one
  std::function<void(const base::Status&)> finish;
};
// Starts the task record and returns the engine whose events update it (a
// sink of its own wrapping this engine's), with the function that ends the
// task with the transfer's result.
TransferTracking trackTransfer(const Engine& engine, const base::Context& ctx, std::string_view kind,
                               std::string_view target, std::string_view outputPath);
// Runs one transfer by kind, without remembering or tracking it.
base::Status dispatch(Engine& engine, const base::Context& ctx, std::string_view kind, std::string_view target,
                      std::string_view outputPath);

// A request to object storage at an address the server handed out: checked
// against the announced storage origin, without credentials and with only
// the Range, If-Range, Content-MD5 and Content-Type headers of `headers`.
base::Result<base::http::Response> storageRequest(const Engine& engine, const base::Context& ctx,
                                                  base::http::Request req, std::string_view origin,
                                                  const base::http::Headers& headers,
                                                  const base::http::ResponseHandler& handler = {});

// Uploads
// The upload session of one local file; `encryptionTag` is sent as
// clientEncryption ("" for a plain file). Returns the file ID.
base::Result<std::string> uploadRaw(Engine& engine, const base::Context& ctx, std::string_view path,
                                    std::string_view displayName, std::string_view encryptionTag,
                                    const FileInfo* walked = nullptr);
// Upload of a file that a folder walk listed: opened without following a
// link, and refused unless it is still the file the walk saw.
base::Result<std::string> uploadWalked(Engine& engine, const base::Context& ctx, std::string_view path,
                                       const FileInfo& walked);
// Hashes an open file from its current position with "stage" progress
// (at 0, at most every 150 ms, and at the end).
base::Result<std::string> checksumForUpload(const Engine& engine, const base::Context& ctx, int fd,
                                            std::string_view name, int64_t size);
// The checksum cache under <config>/checksums, keyed by source path and
// valid only for the same file stamp.
std::string cachedChecksum(const Engine& engine, std::string_view key, std::string_view stamp);
void saveChecksum(const Engine& engine, std::string_view key, std::string_view stamp, std::string_view checksum);
// One part straight to object storage. nullopt: the direct way is not
// available, use the relay; a value: the part's entity tag; an error: the
// part failed.
base::Result<std::optional<std::string>> uploadCloudPart(const Engine& engine, const base::Context& ctx,
                                                         std::string_view fileID, std::string_view token,
                                                         int64_t partNumber, std::string_view bytes,
                                                         std::string_view checksum);
// The server takes a multipart upload whose checksum arrives only at completion.
bool canPipelineUpload(const Engine& engine, const base::Context& ctx, std::string_view path, int64_t size);
base::Status subscribeShare(const Engine& engine, const base::Context& ctx, std::string_view id);
// Emits the "share" event: intro line, link and the text for the recipient.
void shareInfo(const Engine& engine, std::string_view name, std::string_view link, std::string_view expiry,
               int64_t size, int count, bool complete);
// Publishes the files as one site; `paths` and `records` are parallel
// lists. Resumes the site recorded for `key` on this server.
base::Status publishFiles(Engine& engine, const base::Context& ctx, std::string_view siteName, std::string_view key,
                          int64_t total, const std::vector<std::string>& paths, const std::vector<FileRecord>& records,
                          const std::vector<FileInfo>& walked);
// Client-side encryption: the file, folder or selection is sealed with the
// password on this computer and uploaded as one envelope.
base::Result<std::string> uploadEncrypted(Engine& engine, const base::Context& ctx, std::string_view path,
                                          std::string_view displayName, std::string_view password,
                                          const std::optional<std::string>& envelopeKey = std::nullopt);
base::Status publishEncrypted(Engine& engine, const base::Context& ctx, std::string_view folder);
base::Status encryptSelection(Engine& engine, const base::Context& ctx, std::string_view siteName,
                              std::string_view publishKey, const std::vector<SelectionFile>& files);
// After a plain upload: a preview of a picture or video, sent within 8
// seconds with the session's token. Never fails and never says anything.
void uploadLocalThumbnail(const Engine& engine, const base::Context& ctx, std::string_view path, std::string_view id,
                          std::string_view uploadToken);
// End of uploads

// Downloads
// One range request: straight to storage when the probe offered a direct
// address (one refresh after a 403), otherwise or on any storage trouble
// through the server. The handler sees storage answers only when they are
// 206; a server answer reaches it whatever its status.
base::Result<base::http::Response> downloadRange(const Engine& engine, const base::Context& ctx,
                                                 const std::string& link, const base::http::Response& probe,
                                                 const base::http::Headers& headers,
                                                 const base::http::ResponseHandler& handler);
base::Status downloadSite(Engine& engine, const base::Context& ctx, const base::Url& link, std::string_view siteID,
                          std::string_view target);
// Tells the sharer about a download; never fails the download.
void reportDownload(const Engine& engine, const base::Context& ctx, std::string_view fileID,
                    std::string_view receiptToken, std::string_view event);
// End of downloads

}  // namespace kestil::client
