/*
 * Checks that an address has the syntax of a single addr-spec, then signs in. Login asks for the
 * address (falling back to the remembered one) and records it as the server's last address. It
 * then has the server send a code, trades the code for a session token, uses that token to create
 * an API key and ends the session. Finally it seals the key and stores it, together with the
 * address, in that server's profile.
 */
#include <string_view>

#include "base/utf8.h"
#include "client/core/engine_core.h"
#include "client/core/secret.h"

namespace kestil::client {

namespace {

constexpr const char* kKeyName = "Kestil Vo Linux";

// Bytes of 0x80 and up pass one by one; the whole address is checked as UTF-8 once, in
// validEmailAddress.
bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // internationalised addresses carry UTF-8 here
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Reading s[i - 1] can't go before the start, because a leading dot is rejected first. "a..b"
// fails at its second dot.
bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!isAtext(c)) {
      return false;
    }
  }
  return true;
}

// A backslash escapes whatever byte follows it, but not the closing quote: in "a\" the escape
// would take the final quote, so it fails.
bool quotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (++i + 1 >= s.size()) return false;
      continue;
    }
    if (c == '"' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// No escapes are allowed inside the brackets, and spaces and control bytes are refused.
bool domainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '[' || c == ']' || c == '\\' || c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// One RFC 5322 addr-spec and nothing else: no display name, no angle
// brackets, no comments or folding white space.
bool validEmailAddress(std::string_view s) {
  // Splitting at the last '@' lets a quoted local part hold '@' itself, as in "a@b"@example.com.
  if (s.size() > 254 || !base::validUtf8(s)) return false;
  size_t at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = s.substr(0, at);
  std::string_view domain = s.substr(at + 1);
  return (dotAtom(local) || quotedString(local)) && (dotAtom(domain) || domainLiteral(domain));
}

base::Status EngineCore::Login(const base::Context& ctx, std::string_view emailArg, std::string_view codeArg) {
  auto scope = command();
  std::string email(emailArg);
  if (email.empty()) {
    auto answer = ask(ctx, PromptKind::Email, "邮箱");
    if (!answer) return std::unexpected(answer.error());
    // A blank answer takes the profile's remembered LoginEmail. Any other answer is trimmed and
    // lowercased on the next line.
    email = base::trimSpace(*answer).empty() ? config_->profile().LoginEmail() : *answer;
  }
  email = base::toLowerASCII(base::trimSpace(email));
  if (!validEmailAddress(email)) return base::fail("请输入有效的邮箱地址");

  const std::string current = server();
  // The address is saved before any request, so it is remembered even if sign-in fails later.
  // current fixes the profile for the whole sign-in.
  if (auto st = editConfig([current, email](Config& c) { c.profileFor(current).LastEmail = email; }); !st) return st;

  std::string code(codeArg);
  // A code given as an argument skips the request step.
  if (code.empty()) {
    if (auto st = api(ctx, "POST", "/api/auth/request-code", base::OrderedJson{{"email", email}}); !st) return st;
    say("验证码已发送，请查看邮箱（10 分钟内有效）。");
    auto answer = ask(ctx, PromptKind::Code, "邮箱验证码");
    if (!answer) return std::unexpected(answer.error());
    code = *answer;
  }

  base::Json verified;
  base::OrderedJson verifyBody{{"code", base::trimSpace(code)}, {"email", email}};
  if (auto st = api(ctx, "POST", "/api/auth/verify-code", verifyBody, &verified); !st) return st;
  // A missing token reads as an empty string and fails here.
  std::string token = base::getString(verified, "token").value_or("");
  if (token.empty()) return base::fail("服务器没有返回账户会话");

  base::http::Headers bearer{{"Authorization", "Bearer " + token}};
  base::Json created;
  // The creation result is kept and checked only after the logout call, so the session ends
  // whether or not a key was made.
  auto createStatus = api(ctx, "POST", "/api/account/api-keys", base::OrderedJson{{"name", kKeyName}}, &created, bearer);
  // The session is only a means to make the key; end it whatever happened.
  (void)api(ctx, "POST", "/api/auth/logout", base::OrderedJson::object(), nullptr, bearer);
  if (!createStatus) return createStatus;
  std::string apiKey;
  // The key sits inside the reply's "apiKey" object, under "key".
  if (const base::Json* k = base::findKey(created, "apiKey")) apiKey = base::getString(*k, "key").value_or("");
  if (apiKey.empty()) return base::fail("服务器没有返回 API Key");

  // The key is stored only in sealed form; an empty key was already rejected above.
  auto sealed = protect(apiKey);
  if (!sealed) return std::unexpected(sealed.error());
  auto saved = editConfig([current, email, secret = *sealed](Config& c) {
    Profile& p = c.profileFor(current);
    p.Secret = secret;
    p.Email = email;
  });
  if (!saved) return saved;
  say("已登录：" + email + "。凭据已在本机加密保存。");
  return {};
}

}  // namespace kestil::client
