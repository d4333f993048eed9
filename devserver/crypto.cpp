/*
 * Supplies randomness, encodings, digests and comparison for the dev server on top of OpenSSL and
 * the base helpers. Random bytes come from RAND_bytes, and the process aborts if they cannot be
 * had; codes and tokens are built from them. Hasher keeps an EVP digest context for streaming
 * SHA-256 or MD5, and the one-shot sha256 and md5 each run one Hasher.
 */
#include "devserver/crypto.h"

#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace kestil::devserver::crypto {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  // The process ends rather than returning bytes that did not come from the generator; n of 0
  // skips the call and gives an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("kestil-devserver: random source failed\n", stderr);
    std::abort();
  }
  return out;
}

namespace {
// Rejection sampling keeps every symbol equally likely.
std::string randomFrom(std::string_view alphabet, size_t n) {
  std::string out;
  out.reserve(n);
  // limit is the largest multiple of the alphabet size not above 256: 250 for the ten digits (25
  // byte values each) and 248 for the 62 alphanumerics (4 each). Bytes at or above it are
  // discarded.
  const unsigned limit = 256 - (256 % alphabet.size());
  while (out.size() < n) {
    // Each round draws 2n bytes, so one round almost always suffices.
    for (unsigned char c : randomBytes(n * 2)) {
      if (c < limit) out.push_back(alphabet[c % alphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}
}  // namespace

std::string randomAlnum(size_t n) {
  return randomFrom("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", n);
}
std::string randomDigits(size_t n) { return randomFrom("0123456789", n); }
// 32 bytes encode to 44 base64 characters ending in one "=", which base64Url drops, giving 43.
std::string randomToken(size_t bytes) { return base64Url(randomBytes(bytes)); }

std::string hex(std::string_view bytes) { return base::hexEncode(bytes); }

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    // Both cases are accepted, so "0a" and "0A" give byte 10; odd length or any other character
    // gives nullopt.
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string base64(std::string_view bytes) { return base::base64Encode(bytes); }

std::string base64Url(std::string_view bytes) {
  std::string s = base64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::optional<std::string> unbase64(std::string_view text) {
  auto out = base::base64Decode(text);
  // Only the canonical encoding is accepted, so one digest has one spelling.
  if (!out || base64(*out) != text) return std::nullopt;
  return *out;
}

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
};

Hasher::Hasher(Kind kind) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, kind == Kind::SHA256 ? EVP_sha256() : EVP_md5(), nullptr);
}
Hasher::~Hasher() { EVP_MD_CTX_free(state_->ctx); }
void Hasher::update(const void* data, size_t n) { EVP_DigestUpdate(state_->ctx, data, n); }
std::string Hasher::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len comes back as the digest size: 32 bytes for SHA-256, 16 for MD5.
  EVP_DigestFinal_ex(state_->ctx, md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string sha256(std::string_view data) {
  Hasher h(Hasher::Kind::SHA256);
  h.update(data.data(), data.size());
  return h.finish();
}
std::string md5(std::string_view data) {
  Hasher h(Hasher::Kind::MD5);
  h.update(data.data(), data.size());
  return h.finish();
}

std::string hmacSha256(std::string_view key, std::string_view data) { return base::hmacSha256(key, data); }

bool equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp takes time independent of where the bytes differ; only the lengths are compared
  // directly, and two empty strings are equal.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestil::devserver::crypto
