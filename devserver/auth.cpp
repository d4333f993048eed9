// Sign-in: e-mailed six-digit codes, short account sessions, and the long-lived
// API keys that clients keep.
#include <algorithm>

#include "devserver/crypto.h"
#include "devserver/internal.h"

#ifndef KESTIL_DEVSERVER_KEY_PREFIX
#define KESTIL_DEVSERVER_KEY_PREFIX "ksk_"
#endif

namespace kestil::devserver {

namespace {
constexpr int64_t kCodeLifetime = 600;
constexpr int64_t kSessionLifetime = 3600;
constexpr int kMaxCodeAttempts = 5;

std::string normalizeEmail(std::string e) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  e.erase(e.begin(), std::find_if(e.begin(), e.end(), notSpace));
  e.erase(std::find_if(e.rbegin(), e.rend(), notSpace).base(), e.end());
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return e;
}

std::optional<std::string> bearer(const httplib::Request& req) {
  std::string h = header(req, "Authorization");
  if (h.size() <= 7 || strncasecmp(h.c_str(), "Bearer ", 7) != 0) return std::nullopt;
  return h.substr(7);
}
}  // namespace

void Server::Impl::routeAuth() {
  route(*api, Origin::API, "POST", "/api/auth/request-code", [this](Call& c) {
    APIError err;
    auto body = readJSON(c, &err);
    std::string email;
    if (!body || !getString(*body, "email", email, &err, true)) return sendError(c, err);
    email = normalizeEmail(email);
    if (!validEmail(email))
      return sendError(c, 400, "invalid email", "请输入有效的邮箱地址", "invalid_email");
    std::lock_guard lk(mu);
    CodeRec& code = state.codes[email];
    code.code = crypto::randomDigits(6);
    code.expires = nowUnix() + kCodeLifetime;
    code.attempts = 0;
    mail(email, "Kestil sign-in code", "Your code is " + code.code + "; it expires in 10 minutes.", code.code);
    save();
    sendJSON(c, 200, json{{"sent", true}, {"expiresIn", kCodeLifetime}});
  });

  route(*api, Origin::API, "POST", "/api/auth/verify-code", [this](Call& c) {
    APIError err;
    auto body = readJSON(c, &err);
    std::string email, code;
    if (!body || !getString(*body, "email", email, &err, true) || !getString(*body, "code", code, &err, true))
      return sendError(c, err);
    email = normalizeEmail(email);
    std::lock_guard lk(mu);
    auto it = state.codes.find(email);
    if (it == state.codes.end() || it->second.expires <= nowUnix()) {
      return sendError(c, 401, "invalid code", "验证码无效或已过期，请重新获取。", "invalid_code");
    }
    // A code survives only a handful of guesses; after that a new one is needed.
    if (++it->second.attempts > kMaxCodeAttempts) {
      state.codes.erase(it);
      save();
      return sendError(c, 429, "too many attempts", "验证码错误次数过多，请重新获取。", "too_many_attempts");
    }
    if (!crypto::equal(it->second.code, code)) {
      save();
      return sendError(c, 401, "invalid code", "验证码无效或已过期，请重新获取。", "invalid_code");
    }
    state.codes.erase(it);
    std::string token = crypto::randomToken(32);
    state.sessions[hashToken(token)] = {email, nowUnix() + kSessionLifetime};
    accountRec(email);
    save();
    sendJSON(c, 200, json{{"token", token}, {"email", email}, {"expiresIn", kSessionLifetime}});
  });

  // Session lookup; answers 401 itself when the bearer token is missing or dead.
  auto session = [this](Call& c, std::string* tokenHash) -> std::optional<std::string> {
    auto token = bearer(c.req);
    if (!token) {
      sendError(c, 401, "unauthorized", "需要登录会话。", "session_required");
      return std::nullopt;
    }
    *tokenHash = hashToken(*token);
    auto it = state.sessions.find(*tokenHash);
    if (it == state.sessions.end() || it->second.expires <= nowUnix()) {
      sendError(c, 401, "unauthorized", "登录会话无效或已过期。", "invalid_session");
      return std::nullopt;
    }
    return it->second.email;
  };

  route(*api, Origin::API, "POST", "/api/account/api-keys", [this, session](Call& c) {
    APIError err;
    auto body = readJSON(c, &err);
    std::string name;
    if (!body || !getString(*body, "name", name, &err, false)) return sendError(c, err);
    if (name.size() > 100) return sendError(c, 400, "invalid request", "Key name is too long.", "invalid_field");
    std::lock_guard lk(mu);
    std::string tokenHash;
    auto email = session(c, &tokenHash);
    if (!email) return;
    std::string key = std::string(KESTIL_DEVSERVER_KEY_PREFIX) + crypto::randomToken(32);
    state.apiKeys[hashToken(key)] = *email;
    std::string created = rfc3339(nowUnix());
    accountRec(*email).keys.push_back({hashToken(key), name, created});
    save();
    sendJSON(c, 201, json{{"apiKey", {{"key", key}, {"name", name}, {"createdAt", created}}}});
  });

  route(*api, Origin::API, "POST", "/api/auth/logout", [this, session](Call& c) {
    drainBody(c);
    std::lock_guard lk(mu);
    std::string tokenHash;
    if (!session(c, &tokenHash)) return;
    state.sessions.erase(tokenHash);
    save();
    sendJSON(c, 200, json{{"loggedOut", true}});
  });
}

}  // namespace kestil::devserver
