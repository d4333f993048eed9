// Share subscriptions and receipts, account usage, the interpretation planner
// and desktop releases.
#include <algorithm>
#include <regex>

#include "devserver/crypto.h"
#include "devserver/server_impl.h"
#include "devserver/platform.h"

namespace kestil::devserver {

namespace {

const char kReleasePrefix[] = "/client-releases/vo/linux-amd64/";

std::string setupName(const std::string& version) { return "Kestil-Desktop-" + version + "-linux-x64-setup.run"; }

std::vector<int> versionParts(const std::string& v) {
  static const std::regex re(R"(^(\d{1,9})\.(\d{1,9})\.(\d{1,9})$)");
  std::smatch m;
  if (!std::regex_match(v, m, re)) return {};
  return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

std::string lowerASCII(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool containsAny(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

// A small deterministic planner: it only ever names what the user wrote, so the
// client's "target must appear in the input" rule is exercised by scripted plans.
json planFor(const std::string& message, bool english) {
  const std::string lower = lowerASCII(message);
  static const std::regex url(R"(https?://[^\s"'<>]+)");
  static const std::regex path(R"((?:^|\s)["']?((?:/|~/|\./|[A-Za-z]:\\)[^\s"']+))");
  std::smatch m;
  std::string link, file;
  if (std::regex_search(message, m, url)) link = m[0];
  if (std::regex_search(message, m, path)) file = m[1];
  json plan{{"action", "clarify"}, {"target", ""}, {"value", ""}, {"message", ""}, {"options", json::object()}};
  if (!link.empty() && containsAny(lower, {"server", "服务器"})) {
    plan["action"] = "set_server";
    plan["value"] = link;
  } else if (!link.empty() && (link.find("/d/") != std::string::npos || link.find("/sites/") != std::string::npos)) {
    plan["action"] = "download";
    plan["target"] = link;
  } else if (!file.empty() && containsAny(lower, {"upload", "send", "share", "publish", "上传", "发送", "分享", "发布"})) {
    plan["action"] = "upload";
    plan["target"] = file;
  } else if (containsAny(lower, {"help", "how", "帮助", "怎么", "如何"})) {
    plan["action"] = "help";
  } else {
    plan["message"] = english ? "Tell me the full path of the file to upload, or the share link to download."
                              : "请告诉我要上传的文件完整路径，或要下载的分享链接。";
  }
  return plan;
}

void Server::Impl::routeMisc() {
  route(*api, Origin::API, "PUT", "/api/share/subscription", &Impl::subscribe);
  route(*api, Origin::API, "POST", "/api/share/receipt", &Impl::receipt);
  route(*api, Origin::API, "GET", "/api/account/usage", &Impl::usage);
  route(*api, Origin::API, "POST", "/api/chat/interpret", &Impl::interpret);
  route(*api, Origin::API, "GET", "/api/client/releases/latest", &Impl::releaseLatest);
  route(*api, Origin::API, "GET", R"(/client-releases/vo/linux-amd64/([0-9.]+)/([^/]+))", &Impl::releaseFile);
}

Reply Server::Impl::subscribe(Call& c) {
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  std::string resource;
  bool onUpload = false, onDownload = false;
  auto st = Fields(*body)
                .text("resourceID", resource, kRequired)
                .flag("onUpload", onUpload)
                .flag("onDownload", onDownload)
                .status();
  if (!st) return st;
  std::lock_guard lk(mu);
  auto who = account(c.req);
  if (!who || !*who) return refuse(401, "unauthorized", "邮件通知需要登录。", "login_required");
  if (!state.flags.shareNotifications)
    return refuse(409, "conflict", "此服务器暂未开启邮件通知。", "notifications_disabled");
  std::string owner;
  if (auto f = state.files.find(resource); f != state.files.end()) owner = f->second.owner;
  else if (auto s = state.sites.find(resource); s != state.sites.end()) owner = s->second.owner;
  else return refuse(404, "not found", "分享不存在。", "resource_not_found");
  if (owner != **who) return refuse(404, "not found", "分享不存在。", "resource_not_found");
  Subscription& sub = accountRec(**who).subscriptions[resource];
  sub.onUpload = onUpload;
  sub.onDownload = onDownload;
  return commit(c, 200, json{{"resourceID", resource}, {"onUpload", onUpload}, {"onDownload", onDownload}});
}

Reply Server::Impl::receipt(Call& c) {
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  std::string resource, token, event;
  auto st = Fields(*body)
                .text("fileID", resource, kRequired)
                .text("token", token, kRequired)
                .text("event", event, kRequired)
                .status();
  if (!st) return st;
  if (event != "download-requested" && event != "download-reported-complete")
    return invalid("未知的回执事件。", "invalid_event");
  std::lock_guard lk(mu);
  std::string owner, name, expected;
  if (auto f = state.files.find(resource); f != state.files.end()) {
    owner = f->second.owner;
    name = f->second.filename;
    expected = f->second.receiptToken;
  } else if (auto s = state.sites.find(resource); s != state.sites.end()) {
    owner = s->second.owner;
    name = s->second.name;
    expected = s->second.receiptToken;
  } else {
    return refuse(404, "not found", "分享不存在。", "resource_not_found");
  }
  if (!crypto::equal(hashToken(token), hashToken(expected)))
    return refuse(403, "forbidden", "回执令牌无效。", "invalid_receipt_token");
  addEvent(owner, event, name, resource);
  notifyEvent(owner, resource, event, name);
  return commit(c, 200, json{{"accepted", true}});
}

Reply Server::Impl::usage(Call& c) {
  std::lock_guard lk(mu);
  auto who = account(c.req);
  if (!who || !*who) return refuse(401, "unauthorized", "查看用量需要登录。", "login_required");
  const Account& a = accountRec(**who);
  int64_t storage = 0;
  for (const auto& [id, f] : state.files)
    if (f.owner == **who && f.status == "done") storage += f.size;
  json events = json::array();
  for (auto it = a.events.rbegin(); it != a.events.rend(); ++it)
    events.push_back(
        json{{"event", it->event}, {"createdAt", it->createdAt}, {"name", it->name}, {"resourceId", it->resourceId}});
  return sendJSON(c, 200,
                  json{{"email", a.email}, {"uploadBytes", a.uploadBytes}, {"downloadBytes", a.downloadBytes},
                       {"downloadEstimatedBytes", a.downloadEstimatedBytes}, {"storageBytes", storage},
                       {"events", events}});
}

Reply Server::Impl::interpret(Call& c) {
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  std::string message, language = "zh";
  if (auto st = Fields(*body).text("message", message, kRequired).status(); !st) return st;
  if (auto ctx = body->find("context"); ctx != body->end()) {
    if (!ctx->is_object() || !Fields(*ctx).text("language", language).status())
      return invalid("context must be an object.", "invalid_field");
  }
  if (message.empty() || message.size() > 4000) return invalid("消息为空或过长。", "invalid_message");
  {
    std::lock_guard lk(mu);
    if (auto who = account(c.req); !who) return base::fail(who.error());
  }
  json plan;
  {
    std::lock_guard lk(hookMu);
    if (!plans.empty()) {
      plan = plans.front();
      plans.pop_front();
    }
  }
  if (plan.is_null()) plan = planFor(message, language == "en");
  return sendJSON(c, 200, json{{"plan", plan}});
}

// Releases are folders under DATA/releases named by version, each holding
// the setup file; release.json is derived from the file itself.
std::string Server::Impl::latestRelease() const {
  std::string best;
  std::vector<int> bestParts;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(opt.dataDir / "releases", ec)) {
    std::string v = e.path().filename().string();
    auto parts = versionParts(v);
    if (parts.empty() || !fs::is_regular_file(e.path() / setupName(v), ec)) continue;
    if (best.empty() || parts > bestParts) {
      best = v;
      bestParts = parts;
    }
  }
  return best;
}

Reply Server::Impl::releaseLatest(Call& c) {
  std::string v = latestRelease();
  if (v.empty()) return refuse(404, "not found", "没有可用的版本。", "no_release");
  return sendJSON(c, 200,
                  json{{"version", v}, {"setupUrl", baseURL(c.req) + kReleasePrefix + v + "/" + setupName(v)}});
}

namespace {

base::Result<json> releaseJSON(const std::string& v, const fs::path& setup) {
  base::Fd fd = platform::openForReading(setup);
  if (!fd) return refuse(404, "not found", "没有这个版本。", "no_release");
  crypto::Hasher h(crypto::Hasher::Kind::SHA256);
  std::vector<char> buf(1 << 20);
  int64_t size = 0;
  int64_t n;
  while ((n = platform::readSome(fd.get(), buf.data(), buf.size())) > 0) {
    h.update(buf.data(), static_cast<size_t>(n));
    size += n;
  }
  if (n < 0) return refuse(500, "storage failure", "The release cannot be read.", "storage_failure");
  return json{{"version", v}, {"files", {{setupName(v), {{"sha256", crypto::hex(h.finish())}, {"size", size}}}}}};
}

}  // namespace

Reply Server::Impl::releaseFile(Call& c) {
  std::string v = c.req.matches[1], name = c.req.matches[2];
  if (versionParts(v).empty()) return refuse(404, "not found", "没有这个版本。", "no_release");
  fs::path setup = opt.dataDir / "releases" / v / setupName(v);
  std::error_code ec;
  if (!fs::is_regular_file(setup, ec)) return refuse(404, "not found", "没有这个版本。", "no_release");
  if (name == "release.json") {
    auto j = releaseJSON(v, setup);
    if (!j) return base::fail(j.error());
    return sendJSON(c, 200, *j);
  }
  if (name != setupName(v)) return refuse(404, "not found", "没有这个文件。", "not_found");
  ObjectRec obj{static_cast<int64_t>(fs::file_size(setup, ec)), "", "\"r-" + v + "\""};
  setHeader(c.res, "ETag", obj.etag);
  return serveObject(c, setup, obj, "application/octet-stream", nullptr);
}

}  // namespace kestil::devserver
