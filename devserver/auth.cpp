// Sign-in: e-mailed six-digit codes, short account sessions, and the long-lived
// API keys that clients keep.
#include <algorithm>

#include "base/ascii_case.h"
#include "devserver/crypto.h"
#include "devserver/server_impl.h"
#include "devserver/text_formats.h"
#include "devserver/times.h"

#ifndef KESTIL_DEVSERVER_KEY_PREFIX
// Every issued API key starts with this prefix, followed by 32 random bytes in unpadded base64url
// (43 characters). A build may define another prefix.
#define KESTIL_DEVSERVER_KEY_PREFIX "ksk_"
#endif

namespace kestil::devserver {

namespace {
// Seconds a sign-in code stays valid; 600 matches the "10 minutes" promised in the mail text.
constexpr int64_t kCodeLifetime = 600;
// Seconds a bearer session lives after a successful verify-code.
constexpr int64_t kSessionLifetime = 3600;
// Guesses allowed per code; the sixth verify-code call on one code erases it whatever it carries.
constexpr int kMaxCodeAttempts = 5;

std::string normalizeEmail(std::string e) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  e.erase(e.begin(), std::find_if(e.begin(), e.end(), notSpace));
  // The reverse iterator's base() points just past the last non-space; on an all-space string the
  // two erases together leave it empty.
  e.erase(std::find_if(e.rbegin(), e.rend(), notSpace).base(), e.end());
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return e;
}

// Returns the text after a case-insensitive "Bearer " prefix. A header of 7 characters or fewer
// yields nothing, so a returned token is never empty; it is not trimmed.
std::optional<std::string> bearer(const http::Request& req) {
  std::string h = header(req, "Authorization");
  if (h.size() <= 7 || !base::startsWithIgnoreCase(h, "Bearer ")) return std::nullopt;
  return h.substr(7);
}
}  // namespace

void Server::Impl::routeAuth() {
  route(*api, Origin::API, "POST", "/api/auth/request-code", &Impl::requestCode);
  route(*api, Origin::API, "POST", "/api/auth/verify-code", &Impl::verifyCode);
  route(*api, Origin::API, "POST", "/api/account/api-keys", &Impl::createAPIKey);
  route(*api, Origin::API, "POST", "/api/auth/logout", &Impl::logout);
}

// Normalizes and checks the address, then replaces any earlier code for it with six fresh random
// digits, a new expiry and a zero attempt count, so only the latest code mailed can verify.
Reply Server::Impl::requestCode(Call& c) {
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  std::string email;
  if (auto st = Fields(*body).text("email", email, kRequired).status(); !st) return st;
  email = normalizeEmail(email);
  if (!validEmail(email)) return refuse(400, "invalid email", "请输入有效的邮箱地址", "invalid_email");
  std::lock_guard lk(mu);
  touch(Rec::Code, email);
  // operator[] creates the record on the first request for an address.
  CodeRec& code = state.codes[email];
  code.code = crypto::randomDigits(6);
  code.expires = nowUnix() + kCodeLifetime;
  code.attempts = 0;
  mail(email, "Kestil sign-in code", "Your code is " + code.code + "; it expires in 10 minutes.", code.code);
  return commit(c, 200, json{{"sent", true}, {"expiresIn", kCodeLifetime}});
}

// A missing or expired code is refused without counting. Otherwise the attempt is counted and
// stored before the comparison, and on a match the code is erased, so each code signs in at most
// once, before a session token is issued.
Reply Server::Impl::verifyCode(Call& c) {
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  std::string email, code;
  if (auto st = Fields(*body).text("email", email, kRequired).text("code", code, kRequired).status(); !st) return st;
  email = normalizeEmail(email);
  std::lock_guard lk(mu);
  auto it = state.codes.find(email);
  if (it == state.codes.end() || it->second.expires <= nowUnix())
    return refuse(401, "invalid code", "验证码无效或已过期，请重新获取。", "invalid_code");
  touch(Rec::Code, email);
  // A code survives only a handful of guesses; after that a new one is needed.
  if (++it->second.attempts > kMaxCodeAttempts) {
    // Counts 1 to 5 reach the comparison; the sixth call makes it 6 and erases the code even if
    // that guess is right.
    state.codes.erase(it);
    if (auto st = save(); !st) return st;
    return refuse(429, "too many attempts", "验证码错误次数过多，请重新获取。", "too_many_attempts");
  }
  // crypto::equal compares without stopping at the first differing byte.
  if (!crypto::equal(it->second.code, code)) {
    // The raised attempt count is saved even though this request fails.
    if (auto st = save(); !st) return st;
    return refuse(401, "invalid code", "验证码无效或已过期，请重新获取。", "invalid_code");
  }
  state.codes.erase(it);
  // Only the token's hash keys the session; the plain token appears in this reply alone.
  std::string token = crypto::randomToken(32);
  state.sessions[hashToken(token)] = {email, nowUnix() + kSessionLifetime};
  touch(Rec::Session, hashToken(token));
  accountRec(email);
  return commit(c, 200, json{{"token", token}, {"email", email}, {"expiresIn", kSessionLifetime}});
}

// The account of a live bearer session (call with mu held).
base::Result<Server::Impl::SessionHit> Server::Impl::session(const http::Request& req) const {
  // Fails with 401 when no bearer token is sent, and with a separate code when its hash is unknown
  // or expired. The hash is returned so logout can erase that exact session.
  auto token = bearer(req);
  if (!token) return refuse(401, "unauthorized", "需要登录会话。", "session_required");
  SessionHit hit{"", hashToken(*token)};
  auto it = state.sessions.find(hit.tokenHash);
  if (it == state.sessions.end() || it->second.expires <= nowUnix())
    return refuse(401, "unauthorized", "登录会话无效或已过期。", "invalid_session");
  hit.email = it->second.email;
  return hit;
}

// The optional name (at most 100 bytes) is checked before the lock is taken, then a live session
// is required. The lookup searches sessions only, so an API key cannot create another key. The
// key's hash maps to the account email, the account lists hash, name and creation time, and the
// plain key is returned only in this 201 reply.
Reply Server::Impl::createAPIKey(Call& c) {
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  std::string name;
  if (auto st = Fields(*body).text("name", name).status(); !st) return st;
  if (name.size() > 100) return invalid("Key name is too long.", "invalid_field");
  std::lock_guard lk(mu);
  auto who = session(c.req);
  if (!who) return base::fail(who.error());
  std::string key = std::string(KESTIL_DEVSERVER_KEY_PREFIX) + crypto::randomToken(32);
  state.apiKeys[hashToken(key)] = who->email;
  touch(Rec::ApiKey, hashToken(key));
  std::string created = rfc3339(nowUnix());
  accountRec(who->email).keys.push_back({hashToken(key), name, created});
  return commit(c, 201, json{{"apiKey", {{"key", key}, {"name", name}, {"createdAt", created}}}});
}

// Drains the unused body so the connection stays usable, then erases only the calling session; the
// account's other sessions and API keys remain.
Reply Server::Impl::logout(Call& c) {
  drainBody(c);
  std::lock_guard lk(mu);
  auto who = session(c.req);
  if (!who) return base::fail(who.error());
  state.sessions.erase(who->tokenHash);
  touch(Rec::Session, who->tokenHash);
  return commit(c, 200, json{{"loggedOut", true}});
}

}  // namespace kestil::devserver
