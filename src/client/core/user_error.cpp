/*
 * Leads the failures a person can act on (an unreachable server, a refused certificate, a gone
 * link) with a sentence, keeping the original error as the cause. ledBy checks whether the text
 * already starts with that sentence, so wrapping twice changes nothing.
 */
#include "client/core/user_error.h"

#include <string>
#include <string_view>


namespace kestil::client {

namespace {

constexpr std::string_view kUnreachable = "无法连接服务器（%s）。请检查地址或网络连接。";
constexpr std::string_view kCertificate = "服务器的证书被拒绝。";
constexpr std::string_view kLinkGone = "这个链接不存在或已过期。";

// The sentence first, then the cause's own text on the next line: the
// console indents it under the sentence, the window shows it below.
base::Error led(std::string sentence, const base::Error& cause) {
  return base::Error::withCause(sentence + "\n" + cause.message(), cause);
}

bool ledBy(const base::Error& err, std::string_view pattern) {
  // Only the text before "%s" is compared, since the filled-in endpoint varies. kCertificate has
  // no "%s", so find gives npos and the whole pattern is used.
  const std::string_view head = pattern.substr(0, pattern.find("%s"));
  return err.message().starts_with(head);
}

}  // namespace

base::Error UserError(const base::Error& err) {
  if (err.cancelled()) return err;
  if (err.is(base::ErrorKind::NameLookup) || err.is(base::ErrorKind::ConnectFailed)) {
    if (ledBy(err, kUnreachable)) return err;
    // An error without an endpoint still fills the sentence's "%s", with "?".
    const std::string where = err.endpoint().empty() ? std::string("?") : err.endpoint();
    return led(base::format(kUnreachable, {where}), err);
  }
  if (err.is(base::ErrorKind::CertificateRefused)) {
    if (ledBy(err, kCertificate)) return err;
    return led(std::string(kCertificate), err);
  }
  return err;
}

base::Status UserError(const base::Status& st) {
  if (st) return st;
  return std::unexpected(UserError(st.error()));
}

base::Error LinkGone(base::Error cause) {
  if (ledBy(cause, kLinkGone)) return cause;
  return led(std::string(kLinkGone), cause);
}

// Only 404 and 410 count; every other status is not a gone link.
bool linkGoneStatus(int status) { return status == 404 || status == 410; }

}  // namespace kestil::client
