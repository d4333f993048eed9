/*
 * Thin wrappers over OpenSSL's EVP interfaces for SHA-256, MD5, HMAC, random bytes, AES-256-GCM,
 * scrypt, constant-time comparison and base64/hex text. Each OpenSSL context is held in a small
 * struct whose destructor frees it. Failures come back as Result errors or false rather than
 * OpenSSL codes. In both the one-shot GCM functions and the reusable AesGcm class, sealed data is
 * the ciphertext followed by a 16-byte tag.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>

namespace kestil::base {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  Impl(const Impl& o) : ctx(EVP_MD_CTX_new()) { EVP_MD_CTX_copy_ex(ctx, o.ctx); }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// The copy carries the running digest state, so a hash of a shared prefix can be forked and each
// branch finished separately.
Sha256::Sha256(const Sha256& o) : impl_(std::make_unique<Impl>(*o.impl_)) {}
Sha256& Sha256::operator=(const Sha256& o) {
  if (this != &o) impl_ = std::make_unique<Impl>(*o.impl_);
  return *this;
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { update(data.data(), data.size()); }
void Sha256::update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

Digest256 Sha256::finish() {
  Digest256 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  // Reinitialised after the digest, so the same object can hash a new message from empty.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return out;
}

Digest256 sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::array<uint8_t, 16> md5(std::string_view data) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // Returns the raw 32-byte MAC, not hex.
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string bytesOf(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // For n = 0 an empty string is returned without asking OpenSSL.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail("random source unavailable");
  }
  return out;
}

namespace {

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                               std::string_view aad) {
  if (key.size() != 32 || nonce.size() != 12) return fail("invalid AES-GCM key or nonce size");
  CipherCtx c;
  // Room for the ciphertext, which is as long as plain, plus the 16-byte tag: sealing 100 bytes
  // yields 116.
  std::string out(plain.size() + 16, '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // aad is passed with a null output buffer, so GCM authenticates it without encrypting it; empty
  // aad is skipped.
  if (EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c.p, nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(c.p, o, &len, u8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.p, o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) != 1) {
    return fail("AES-GCM encryption failed");
  }
  return out;
}

Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
  // Bad sizes and input too short to hold a tag give the same message as a failed tag check.
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < 16) return fail("message authentication failed");
  CipherCtx c;
  size_t n = sealed.size() - 16;
  std::string out(n, '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The last 16 bytes are the tag; only the first n are decrypted.
  std::string tag(sealed.substr(n));
  if (EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(c.p, nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(c.p, o, &len, u8(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.p, o + len, &len) != 1) {
    // DecryptFinal is where the tag is checked; on failure out is dropped, so unverified plaintext
    // is never returned.
    return fail("message authentication failed");
  }
  return out;
}

// One context for each direction, each given its key once in make().
struct AesGcm::Contexts {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ~Contexts() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

AesGcm::AesGcm(std::unique_ptr<Contexts> c) : c_(std::move(c)) {}
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

Result<AesGcm> AesGcm::make(std::string_view key) {
  if (key.size() != 32) return fail("invalid AES-GCM key size");
  auto c = std::make_unique<Contexts>();
  // The nonce comes with each message; only the key is set here.
  const bool ready = c->enc && c->dec && EVP_EncryptInit_ex(c->enc, EVP_aes_256_gcm(), nullptr, u8(key), nullptr) == 1 &&
                     EVP_DecryptInit_ex(c->dec, EVP_aes_256_gcm(), nullptr, u8(key), nullptr) == 1;
  if (!ready) return fail("AES-GCM setup failed");
  return AesGcm(std::move(c));
}

// The copy gets cipher contexts of its own with the same key, so sealing with one does not change
// the other's state.
Result<AesGcm> AesGcm::copy() const {
  auto c = std::make_unique<Contexts>();
  if (!c->enc || !c->dec || EVP_CIPHER_CTX_copy(c->enc, c_->enc) != 1 || EVP_CIPHER_CTX_copy(c->dec, c_->dec) != 1) {
    return fail("AES-GCM setup failed");
  }
  return AesGcm(std::move(c));
}

// out must have room for n + 16 bytes: the ciphertext at out[0..n) and the tag at out+n. The aad
// pieces are authenticated in list order as one joined string.
bool AesGcm::seal(const uint8_t nonce[12], std::initializer_list<std::string_view> aad, const char* in, size_t n,
                  char* out) {
  EVP_CIPHER_CTX* c = c_->enc;
  auto* o = reinterpret_cast<unsigned char*>(out);
  int len = 0;
  // The cipher and key are passed as null, so the key from make() is kept; only the 12-byte nonce
  // is set, which also restarts GCM for this message.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  for (std::string_view a : aad) {
    if (!a.empty() && EVP_EncryptUpdate(c, nullptr, &len, u8(a), static_cast<int>(a.size())) != 1) return false;
  }
  int written = 0;
  // With n = 0 the data step is skipped, so the tag covers the aad alone.
  if (n > 0 && EVP_EncryptUpdate(c, o, &written, reinterpret_cast<const unsigned char*>(in), static_cast<int>(n)) != 1) {
    return false;
  }
  // GCM output is as long as its input, so the tag lands right after the n ciphertext bytes.
  return EVP_EncryptFinal_ex(c, o + written, &len) == 1 && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, o + n) == 1;
}

bool AesGcm::open(const uint8_t nonce[12], std::initializer_list<std::string_view> aad, const char* in, size_t n,
                  char* out) {
  // in holds ciphertext then tag, and out receives n - 16 bytes; when false is returned, out may
  // already hold unverified bytes.
  if (n < 16) return false;
  EVP_CIPHER_CTX* c = c_->dec;
  const size_t plain = n - 16;
  auto* o = reinterpret_cast<unsigned char*>(out);
  unsigned char tag[16];
  std::memcpy(tag, in + plain, sizeof tag);
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  for (std::string_view a : aad) {
    if (!a.empty() && EVP_DecryptUpdate(c, nullptr, &len, u8(a), static_cast<int>(a.size())) != 1) return false;
  }
  int written = 0;
  if (plain > 0 &&
      EVP_DecryptUpdate(c, o, &written, reinterpret_cast<const unsigned char*>(in), static_cast<int>(plain)) != 1) {
    return false;
  }
  // The expected tag must be set before DecryptFinal, which compares it.
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 && EVP_DecryptFinal_ex(c, o + written, &len) == 1;
}

Result<std::string> scrypt(std::string_view password, std::string_view salt, uint64_t n, uint64_t r,
                           uint64_t p, size_t keyLen) {
  std::string out(keyLen, '\0');
  // Room for N*r*128 bytes of work memory plus slack, which OpenSSL's default cap is too small for.
  uint64_t maxMem = 128 * r * n + 256 * r * p + (64ULL << 20);
  if (EVP_PBE_scrypt(password.data(), password.size(), u8(salt), salt.size(), n, r, p, maxMem,
                     reinterpret_cast<unsigned char*>(out.data()), keyLen) != 1) {
    return fail("scrypt failed");
  }
  return out;
}

void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

bool sameSecret(std::string_view a, std::string_view b) {
  // A length mismatch returns at once; contents of equal length go through CRYPTO_memcmp, whose
  // time does not depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64Encode(std::string_view data) {
  // Four characters for each started 3-byte group, padded with '=': 5 bytes give 8 characters.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), u8(data), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  auto bad = [] { return fail("illegal base64 data"); };
  // Only the standard padded alphabet is accepted: whitespace, the URL-safe letters and unpadded
  // text all fail.
  if (text.size() % 4 != 0) return bad();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // '=' is allowed only in the last two places, and in the second-last only when the last is '='
    // too, so padding before a data character fails.
    if (c == '=') ok = i >= text.size() - 2 && (i == text.size() - 1 || text[text.size() - 1] == '=');
    if (!ok) return bad();
  }
  // EVP_DecodeBlock writes 3 bytes for each 4 characters and counts padding as zero bytes, so the
  // pad is cut off: a final group ending "==" yields 3 bytes, of which 2 are dropped.
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), u8(text), static_cast<int>(text.size()));
  if (n < 0) return bad();
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Lowercase, two digits per byte, high nibble first: byte 0xAB becomes "ab".
std::string hexEncode(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace kestil::base
