// Cryptography over OpenSSL, which nothing outside base includes: the
// digests, the sealing cipher, the password KDF, random bytes, wiping and
// comparing secrets, and the encodings the product's files and headers use.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestil::base {

using Digest256 = std::array<uint8_t, 32>;

// Streaming SHA-256; copyable so a running hash can be forked.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&);
  Sha256& operator=(const Sha256&);
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();
  void update(std::string_view data);
  void update(const void* data, size_t n);
  Digest256 finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest256 sha256(std::string_view data);
std::array<uint8_t, 16> md5(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);

std::string bytesOf(const uint8_t* p, size_t n);
template <size_t N>
std::string bytesOf(const std::array<uint8_t, N>& a) {
  return bytesOf(a.data(), N);
}

// Cryptographically random bytes; fails only when the system's source does.
Result<std::string> randomBytes(size_t n);

// AES-256-GCM with a 12-byte nonce. seal returns ciphertext followed by the
// 16-byte tag; open refuses anything whose tag does not match.
Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                               std::string_view aad = {});
Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad = {});

// AES-256-GCM under one key set up once, for many messages: the key lives
// only inside the cipher's contexts, so the caller can wipe its copy at once.
// Each message gets its own 12-byte nonce; `aad` is the concatenation of the
// given pieces.
class AesGcm {
 public:
  // Fails unless `key` has 32 bytes.
  static Result<AesGcm> make(std::string_view key);
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();

  // `out` receives n + 16 bytes: ciphertext, then the tag.
  bool seal(const uint8_t nonce[12], std::initializer_list<std::string_view> aad, const char* in, size_t n,
            char* out);
  // `in` holds n bytes including the 16-byte tag; `out` receives n - 16.
  // False when the tag does not match.
  bool open(const uint8_t nonce[12], std::initializer_list<std::string_view> aad, const char* in, size_t n,
            char* out);
  // A second cipher under the same key.
  Result<AesGcm> copy() const;

 private:
  struct Contexts;
  explicit AesGcm(std::unique_ptr<Contexts> c);
  std::unique_ptr<Contexts> c_;
};

Result<std::string> scrypt(std::string_view password, std::string_view salt, uint64_t n, uint64_t r,
                           uint64_t p, size_t keyLen);

// Overwrites the bytes in a way the compiler does not drop, for keys and
// passwords that must not outlive their use.
void wipe(void* p, size_t n);
// Whether a and b hold the same bytes, for comparing secrets: the sizes are
// compared first (a length is no secret), the bytes in a time that does not
// depend on where they first differ.
bool sameSecret(std::string_view a, std::string_view b);

std::string base64Encode(std::string_view data);
// Standard alphabet with padding; anything else fails.
Result<std::string> base64Decode(std::string_view text);
std::string hexEncode(std::string_view data);

}  // namespace kestil::base
