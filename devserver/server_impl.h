// The server's state and the declarations of its handlers, shared by the
// files of the devserver library only; each group names the file it is in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "devserver/call.h"
#include "devserver/hooks.h"
#include "devserver/http_server.h"
#include "devserver/records.h"
#include "devserver/server.h"
#include "devserver/store.h"

namespace kestil::devserver {

struct Server::Impl {
  Options opt;
  Endpoints ends;
  std::string hmacKey;

  mutable std::mutex mu;  // guards `state`, the verification queue and the files they name
  State state;
  std::deque<std::string> verifyQueue;  // IDs of files waiting for assembly
  std::condition_variable verifyCv;     // with `mu`: a verification ended
  std::condition_variable verifyWake;   // with `mu`: queued work or stopping
  std::thread verifier;

  mutable std::mutex hookMu;  // guards faults, log and plans
  std::vector<Fault> faults;
  int nextFaultId = 1;
  std::deque<LoggedRequest> log;
  int64_t nextSeq = 1;
  std::deque<json> plans;

  std::unique_ptr<http::Listener> api;
  std::unique_ptr<http::Listener> storage;
  std::atomic<bool> stopping{false};
  std::mutex stopMu;
  std::condition_variable stopCv;
  base::Fd lockFd;
  bool started = false;

  // persistence (persist.cpp; call with mu held)
  std::unique_ptr<Store> store;
  std::set<std::pair<Rec, std::string>> dirty;  // changed since the last save
  // Marks a record as changed; a record that is gone by the next save is deleted.
  void touch(Rec kind, const std::string& key = "") { dirty.emplace(kind, key); }
  // Writes the changed records in one transaction; on failure they stay marked.
  base::Status save(std::vector<Store::Change> extra = {});
  std::optional<std::string> recordText(Rec kind, const std::string& key) const;
  base::Status load();
  base::Status importLegacy(const fs::path& file);
  // Saves, then answers `body`; a failed save is the answer instead.
  Reply commit(Call& c, int status, const json& body);

  fs::path path(const std::string& sub) const { return opt.dataDir / sub; }
  fs::path objectPath(const std::string& name) const { return opt.dataDir / "objects" / name; }
  fs::path partPath(const std::string& storeKey, int part) const {
    return opt.dataDir / "parts" / storeKey / std::to_string(part);
  }
  fs::path tmpPath() const;

  // life cycle (server.cpp)
  base::Status prepareDataDir();
  base::Status loadSigningKey();
  base::Status listen();
  void stopServing();

  // routing (server.cpp)
  using Handler = Reply (Impl::*)(Call&);
  void route(http::Listener& l, Origin origin, const std::string& method, const std::string& pattern, Handler h);
  void serve(Origin origin, Handler h, const http::Request& req, http::Response& res, const http::BodyReader* reader);
  bool injectFault(Call& c);
  void applyFaultAfter(Call& c);
  void hangUp(Call& c, int64_t bytes);
  void routeAll();
  void routeAuth();
  void routeUpload();
  void routeDownload();
  void routeSites();
  void routeShareEvents();
  void routePlanner();
  void routeReleases();
  void routeHooks();
  void routeStorage();

  // helpers for handlers (server.cpp)
  std::string baseURL(const http::Request& req) const;
  // Resolves X-API-Key: nullopt without one; a refusal for a key that is not valid.
  base::Result<std::optional<std::string>> account(const http::Request& req) const;
  Account& accountRec(const std::string& email);
  void addEvent(const std::string& owner, const std::string& event, const std::string& name,
                const std::string& resourceId);
  // Records a mailed message; the line reaches opt.mailLog through deliverMail,
  // which the thread that queued it calls once it holds no lock.
  void mail(const std::string& to, const std::string& subject, const std::string& text,
            const std::string& code = "");
  void deliverMail();
  void notifyEvent(const std::string& owner, const std::string& resourceId, const std::string& event,
                   const std::string& name);
  std::string signStorage(const std::string& method, const std::string& path, int64_t expires) const;
  bool waitStop(std::chrono::milliseconds d);
  // Moves a received file into place; a refusal (500) when it cannot.
  base::Status place(const fs::path& from, const fs::path& to) const;

  // auth (auth.cpp)
  struct SessionHit {
    std::string email;
    std::string tokenHash;
  };
  base::Result<SessionHit> session(const http::Request& req) const;
  Reply requestCode(Call& c);
  Reply verifyCode(Call& c);
  Reply createAPIKey(Call& c);
  Reply logout(Call& c);

  // uploads (upload.cpp)
  base::Result<FileRec*> uploadFor(Call& c, const std::string& id, bool mustBeOpen);
  json sessionJSON(const FileRec& f, const std::string& base) const;
  std::optional<std::string> newFileID() const;
  json issueFile(FileRec& f, const std::string& base);
  void startVerification(const std::string& id);
  void verifierLoop();
  void verify(const std::string& id);
  base::Result<std::string> assemble(const FileRec& f, const fs::path& to);
  void settleVerification(const std::string& id, const fs::path& tmp, const std::string& digest, std::string error);
  Reply uploadConfig(Call& c);
  Reply uploadPrepare(Call& c);
  std::optional<json> reuseStored(const FileRec& wanted, const std::string& base);
  Reply uploadStatus(Call& c);
  Reply relayPart(Call& c);
  Reply directPartAddress(Call& c);
  Reply directPartComplete(Call& c);
  Reply uploadComplete(Call& c);
  Reply closeUpload(Call& c, FileRec& f, const json& parts, const std::string& checksum);
  Reply awaitVerdict(Call& c, std::unique_lock<std::mutex>& lk, const std::string& id, bool progress);
  Reply uploadThumbnail(Call& c);

  // downloads and storage (download.cpp)
  Reply shareLink(Call& c);
  base::Status checkSigned(Call& c, const std::string& method, const std::string& path) const;
  Reply storageObject(Call& c);
  Reply storagePart(Call& c);

  // sites (sites.cpp)
  Reply sitePrepare(Call& c);
  Reply siteComplete(Call& c);
  Reply siteManifest(Call& c);
  Reply sitePage(Call& c);

  // share subscriptions, receipts and usage (share_events.cpp)
  Reply subscribe(Call& c);
  Reply receipt(Call& c);
  Reply usage(Call& c);

  // the interpretation planner (planner.cpp)
  Reply interpret(Call& c);

  // desktop releases (releases.cpp)
  std::string latestRelease() const;
  Reply releaseLatest(Call& c);
  Reply releaseFile(Call& c);

  // test hooks: the fault table, the request log and the /_test endpoints (hooks.cpp)
  std::optional<Fault> matchFault(Origin origin, const std::string& method, const std::string& path);
  int64_t logRequest(Origin origin, const http::Request& req);
  void logStatus(int64_t seq, int status);
  base::Status parseFault(const json& j, Fault& f);
  json faultJSON(const Fault& f) const;
  json faultsJSON() const;
  json requestsJSON(const std::string& origin, const std::string& prefix) const;
  Reply hookMail(Call& c);
  Reply hookCode(Call& c);
  Reply hookQueuePlan(Call& c);
  Reply hookClearPlans(Call& c);
  Reply hookFaults(Call& c);
  Reply hookAddFault(Call& c);
  Reply hookClearFaults(Call& c);
  Reply hookRequests(Call& c);
  Reply hookClearRequests(Call& c);
  Reply hookFlags(Call& c);
  Reply hookSetFlags(Call& c);
  Reply hookSeedFile(Call& c);
  Reply hookFile(Call& c);
  Reply hookThumbnail(Call& c);
  Reply hookLink(Call& c);
  Reply hookRelease(Call& c);
};

}  // namespace kestil::devserver
