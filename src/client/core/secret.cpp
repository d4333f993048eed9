/*
 * Wraps the platform's sealing as the "dpapi:" prefix plus Base64, and maps empty to empty both
 * ways. unprotect gives a distinct message for a missing prefix, for bad or empty Base64 and for a
 * blob that fails to open.
 */
#include "client/core/secret.h"

#include "base/crypto.h"
#include "base/utf8.h"

namespace kestil::client {

namespace {
constexpr std::string_view kSealedPrefix = "dpapi:";
}

base::Result<std::string> protect(std::string_view secret) {
  if (secret.empty()) return std::string();
  auto blob = sealForUser(secret);
  if (!blob) return std::unexpected(blob.error());
  return std::string(kSealedPrefix) + base::base64Encode(*blob);
}

base::Result<std::string> unprotect(std::string_view sealed) {
  if (sealed.empty()) return std::string();
  if (!base::startsWith(sealed, kSealedPrefix)) return base::fail("无法读取此电脑的凭据，请重新登录");
  auto blob = base::base64Decode(sealed.substr(kSealedPrefix.size()));
  if (!blob || blob->empty()) return base::fail("凭据损坏，请重新登录");
  auto plain = openForUser(*blob);
  if (!plain) return base::fail("无法解密凭据，请重新登录");
  return plain;
}

}  // namespace kestil::client
