/*
 * Formats and checks the short texts the service exchanges: token digests, "sha256 <Base64>"
 * checksum texts, readable sizes, e-mail and ID syntax, and Content-Disposition values. The
 * functions are independent; the only state is each regex, compiled once on first use.
 */
#include "devserver/text_formats.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <regex>

#include "devserver/crypto.h"

namespace kestil::devserver {

std::string hashToken(const std::string& token) { return crypto::hex(crypto::sha256(token)); }

std::optional<std::string> parseChecksum(const std::string& text) {
  // rfind at position 0 is a prefix test. The 7 skipped characters are "sha256 " itself, and
  // anything that does not decode to exactly 32 bytes, the SHA-256 length, is refused.
  if (text.rfind("sha256 ", 0) != 0) return std::nullopt;
  auto raw = crypto::unbase64(std::string_view(text).substr(7));
  if (!raw || raw->size() != 32) return std::nullopt;
  return raw;
}

std::string checksumText(const std::string& raw) { return "sha256 " + crypto::base64(raw); }

std::string sizeText(int64_t bytes) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // Divides by 1024 until below 1024 or at TB: 1536 gives 1.5 with u 1, printed "1.5 KB", while
  // 2^50 bytes stops at TB as "1024.0 TB".
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

bool validEmail(const std::string& email) {
  static const std::regex re(R"(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$)");
  return email.size() <= 254 && std::regex_match(email, re);
}

bool validID(const std::string& id) {
  static const std::regex re("^[a-zA-Z0-9_-]{6,64}$");
  return std::regex_match(id, re);
}

bool allDigits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char ch) { return ch >= '0' && ch <= '9'; });
}

std::string contentDisposition(const std::string& filename) {
  std::string ascii;
  bool plain = true;
  // Non-ASCII bytes, control bytes and DEL become "_" in the ASCII filename, and quotes and
  // backslashes are escaped; any replacement also adds filename* with the bytes percent-encoded.
  // For "ré.txt" this gives filename="r_.txt"; filename*=UTF-8''r%C3%A9.txt.
  for (unsigned char ch : filename) {
    if (ch < 0x20 || ch == 0x7f) {
      ascii.push_back('_');
      plain = false;
    } else if (ch >= 0x80) {
      plain = false;
      // One "_" per UTF-8 sequence: continuation bytes add nothing.
      if ((ch & 0xC0) != 0x80) ascii.push_back('_');
    } else if (ch == '"' || ch == '\\') {
      ascii.push_back('\\');
      ascii.push_back(static_cast<char>(ch));
    } else {
      ascii.push_back(static_cast<char>(ch));
    }
  }
  std::string out = "attachment; filename=\"" + ascii + "\"";
  if (!plain) {
    static const char digits[] = "0123456789ABCDEF";
    std::string enc;
    for (unsigned char ch : filename) {
      if (std::isalnum(ch) || std::strchr("!#$&+-.^_`|~", ch) != nullptr) {
        enc.push_back(static_cast<char>(ch));
      } else {
        enc.push_back('%');
        enc.push_back(digits[ch >> 4]);
        enc.push_back(digits[ch & 15]);
      }
    }
    out += "; filename*=UTF-8''" + enc;
  }
  return out;
}

}  // namespace kestil::devserver
