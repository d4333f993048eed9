// The one object a front end drives: it holds the configuration, the HTTP
// client and the front end's two callbacks, and runs one command at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "client/config.h"
#include "client/task.h"

namespace kestil::client {

struct FileRecord;

struct Event {
  std::string At;
  std::shared_ptr<const Task> task;  // "task" events carry their own copy
  std::string OutputPath;
  std::string Kind;
  std::string Text;
  std::string URL;
  std::string ShareText;
  int64_t Done = 0;
  int64_t Total = 0;
  int FilesDone = 0;
  int FilesTotal = 0;
  int FilesSkipped = 0;

  base::OrderedJson toJson() const;
};

using EmitFunc = std::function<void(const Event&)>;
using PromptFunc =
    std::function<base::Result<std::string>(const base::Context&, const std::string& label, bool hidden)>;

class Engine {
 public:
  std::shared_ptr<Config> config;
  std::shared_ptr<base::http::Client> HTTP;
  EmitFunc Emit;
  PromptFunc Prompt;  // empty when the front end cannot ask
  std::string DownloadDir;
  bool ReplaceExisting = false;

  static Engine New(std::shared_ptr<Config> cfg);

  // Runs one line of user input; the error comes back in the user's language.
  base::Status Execute(const base::Context& ctx, std::string_view line);

  void say(std::string_view text) const;
  void stage(std::string_view text) const;
  void link(std::string_view label, std::string_view url) const;
  void emit(Event e) const;
  base::Result<std::string> ask(const base::Context& ctx, std::string_view label, bool hidden) const;
  // The current server's API key; empty when none is stored. Reads only, so
  // worker threads may call it.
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

  base::Status SetParallel(std::string_view text);
  base::Status SetLanguage(std::string_view text);

  // A copy sharing the client and callbacks but with a private configuration.
  Engine withPrivateConfig() const;

  // The interpreter behind Execute.
  base::Status execute(const base::Context& ctx, std::string_view line);
  // Every upload, publish and download enters here: the command is
  // remembered for "resume" and the transfer runs under a task record.
  base::Status transfer(const base::Context& ctx, std::string_view kind, std::string_view target,
                        std::string_view outputPath);
  // Starts the task record and takes over Emit until the returned function is
  // called with the transfer's result.
  std::function<void(const base::Status&)> trackTransfer(const base::Context& ctx, std::string_view kind,
                                                         std::string_view target, std::string_view outputPath);

  // A request to object storage at an address the server handed out: checked
  // against the announced storage origin, without credentials and with only
  // the Range, If-Range, Content-MD5 and Content-Type headers of `headers`.
  base::Result<base::http::Response> storageRequest(const base::Context& ctx, base::http::Request req,
                                                    std::string_view origin, const base::http::Headers& headers,
                                                    const base::http::ResponseHandler& handler = {}) const;

  // The transfers themselves.
  base::Result<std::string> Upload(const base::Context& ctx, std::string_view path);
  base::Status Publish(const base::Context& ctx, std::string_view folder);
  base::Status PublishSelection(const base::Context& ctx, const std::vector<std::string>& paths);
  base::Status Download(const base::Context& ctx, std::string_view link, std::string_view outputPath);
  base::Status Login(const base::Context& ctx, std::string_view email, std::string_view code);

  // Uploads
  // The upload session of one local file; `encryptionTag` is sent as
  // clientEncryption ("" for a plain file). Returns the file ID.
  base::Result<std::string> uploadRaw(const base::Context& ctx, std::string_view path, std::string_view displayName,
                                      std::string_view encryptionTag);
  // Hashes an open file from its current position with "stage" progress
  // (at 0, at most every 150 ms, and at the end).
  base::Result<std::string> checksumForUpload(const base::Context& ctx, int fd, std::string_view name,
                                              int64_t size) const;
  // The checksum cache under <config>/checksums, keyed by source path and
  // valid only for the same file stamp.
  std::string cachedChecksum(std::string_view key, std::string_view stamp) const;
  void saveChecksum(std::string_view key, std::string_view stamp, std::string_view checksum) const;
  // One part straight to object storage. nullopt: the direct way is not
  // available, use the relay; a value: the part's entity tag; an error: the
  // part failed.
  base::Result<std::optional<std::string>> uploadCloudPart(const base::Context& ctx, std::string_view fileID,
                                                           std::string_view token, int64_t partNumber,
                                                           std::string_view bytes, std::string_view checksum) const;
  // The server takes a multipart upload whose checksum arrives only at completion.
  bool canPipelineUpload(const base::Context& ctx, std::string_view path, int64_t size) const;
  base::Status subscribeShare(const base::Context& ctx, std::string_view id) const;
  // Emits the "share" event: intro line, link and the text for the recipient.
  void shareInfo(std::string_view name, std::string_view link, std::string_view expiry, int64_t size, int count,
                 bool complete) const;
  // The pause between relay attempts and between verification polls; tests
  // replace it to record the waits instead of sleeping. Empty: wait().
  std::function<base::Status(const base::Context&, std::chrono::nanoseconds)> pause;
  // Publishes the files as one site; `paths` and `records` are parallel
  // lists. Resumes the site recorded for `key` on this server.
  base::Status publishFiles(const base::Context& ctx, std::string_view siteName, std::string_view key, int64_t total,
                            const std::vector<std::string>& paths, const std::vector<FileRecord>& records);
  // End of uploads

  // Downloads
  // One range request: straight to storage when the probe offered a direct
  // address (one refresh after a 403), otherwise or on any storage trouble
  // through the server. The handler sees storage answers only when they are
  // 206; a server answer reaches it whatever its status.
  base::Result<base::http::Response> downloadRange(const base::Context& ctx, const std::string& link,
                                                   const base::http::Response& probe,
                                                   const base::http::Headers& headers,
                                                   const base::http::ResponseHandler& handler) const;
  base::Status downloadSite(const base::Context& ctx, const base::Url& link, std::string_view siteID,
                            std::string_view target);
  // Tells the sharer about a download; never fails the download.
  void reportDownload(const base::Context& ctx, std::string_view fileID, std::string_view receiptToken,
                      std::string_view event) const;
  // End of downloads

 private:
  base::Status enterAPIKey(const base::Context& ctx);
  base::Status logout();
  base::Status setServer(std::string_view text);
  base::Status interpret(const base::Context& ctx, std::string_view text);
};

}  // namespace kestil::client
