// The few primitives the service needs, straight on OpenSSL, kept in one place so
// that every token, digest and signature comes from the same audited calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestil::devserver::crypto {

// Bytes from the operating system's cryptographic source. Aborts when that source
// fails: a service that cannot make unguessable tokens must not run.
std::string randomBytes(size_t n);
// Text of n characters from [A-Za-z0-9], uniformly drawn.
std::string randomAlnum(size_t n);
// n decimal digits, uniformly drawn (sign-in codes).
std::string randomDigits(size_t n);
// URL-safe token text carrying `bytes` random bytes.
std::string randomToken(size_t bytes);

std::string hex(std::string_view bytes);
std::optional<std::string> unhex(std::string_view text);
std::string base64(std::string_view bytes);
std::string base64Url(std::string_view bytes);
// Strict standard Base64 with padding; nullopt on any other form.
std::optional<std::string> unbase64(std::string_view text);

std::string sha256(std::string_view data);
std::string md5(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
// Constant-time comparison; lengths are not secret.
bool equal(std::string_view a, std::string_view b);

// Incremental digest for streamed bodies.
class Hasher {
 public:
  enum class Kind { SHA256, MD5 };
  explicit Hasher(Kind kind);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(const void* data, size_t n);
  std::string finish();  // raw digest

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestil::devserver::crypto
