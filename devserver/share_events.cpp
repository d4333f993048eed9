// What happens to a share after it is made: subscriptions to mailed notices,
// the receipts a downloader's client sends, and the account's usage with the
// events recorded so far.
#include "devserver/crypto.h"
#include "devserver/server_impl.h"
#include "devserver/text_formats.h"

namespace kestil::devserver {

void Server::Impl::routeShareEvents() {
  route(*api, Origin::API, "PUT", "/api/share/subscription", &Impl::subscribe);
  route(*api, Origin::API, "POST", "/api/share/receipt", &Impl::receipt);
  route(*api, Origin::API, "GET", "/api/account/usage", &Impl::usage);
}

Reply Server::Impl::subscribe(Call& c) {
  auto body = readJSON(c);
  // The body is read and checked before `mu` is taken.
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
  // A missing key and a refused key both get this 401.
  if (!who || !*who) return refuse(401, "unauthorized", "邮件通知需要登录。", "login_required");
  if (!state.flags.shareNotifications)
    return refuse(409, "conflict", "此服务器暂未开启邮件通知。", "notifications_disabled");
  std::string owner;
  if (auto f = state.files.find(resource); f != state.files.end()) owner = f->second.owner;
  else if (auto s = state.sites.find(resource); s != state.sites.end()) owner = s->second.owner;
  else return refuse(404, "not found", "分享不存在。", "resource_not_found");
  // A share owned by another account gets the same answer as a missing one.
  if (owner != **who) return refuse(404, "not found", "分享不存在。", "resource_not_found");
  // Only the two switches are reset, so kinds already mailed stay silent after resubscribing.
  Subscription& sub = accountRec(**who).subscriptions[resource];
  sub.onUpload = onUpload;
  sub.onDownload = onDownload;
  return commit(c, 200, json{{"resourceID", resource}, {"onUpload", onUpload}, {"onDownload", onDownload}});
}

// No sign-in is needed here; the receipt token is what authorizes the call.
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
  // Files are searched before sites, so an id present in both resolves to the file.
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
  // Both sides are hashed before comparing, and `crypto::equal` does the comparison.
  if (!crypto::equal(hashToken(token), hashToken(expected)))
    return refuse(403, "forbidden", "回执令牌无效。", "invalid_receipt_token");
  // The event is always recorded; `notifyEvent` mails only when the owner subscribed.
  addEvent(owner, event, name, resource);
  notifyEvent(owner, resource, event, name);
  return commit(c, 200, json{{"accepted", true}});
}

Reply Server::Impl::usage(Call& c) {
  std::lock_guard lk(mu);
  auto who = account(c.req);
  if (!who || !*who) return refuse(401, "unauthorized", "查看用量需要登录。", "login_required");
  // `accountRec` marks the account changed even though this is a read; `sendJSON` does not save.
  const Account& a = accountRec(**who);
  int64_t storage = 0;
  // Storage counts only finished files, so uploads still open or verifying add nothing.
  for (const auto& [id, f] : state.files)
    if (f.owner == **who && f.status == "done") storage += f.size;
  json events = json::array();
  // Walked in reverse, so the answer lists events newest first.
  for (auto it = a.events.rbegin(); it != a.events.rend(); ++it)
    events.push_back(
        json{{"event", it->event}, {"createdAt", it->createdAt}, {"name", it->name}, {"resourceId", it->resourceId}});
  return sendJSON(c, 200,
                  json{{"email", a.email}, {"uploadBytes", a.uploadBytes}, {"downloadBytes", a.downloadBytes},
                       {"downloadEstimatedBytes", a.downloadEstimatedBytes}, {"storageBytes", storage},
                       {"events", events}});
}

}  // namespace kestil::devserver
