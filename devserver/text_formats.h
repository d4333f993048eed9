// The small texts the service reads and writes: token hashes, the checksum
// field, sizes in messages, e-mail addresses and IDs, and Content-Disposition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestil::devserver {

// Hex SHA-256 of a token: only hashes of tokens are stored.
std::string hashToken(const std::string& token);
// Checksum text "sha256 " + Base64 of 32 bytes; returns the raw digest.
std::optional<std::string> parseChecksum(const std::string& text);
std::string checksumText(const std::string& rawSha256);
std::string sizeText(int64_t bytes);
bool validEmail(const std::string& email);
bool validID(const std::string& id);
bool allDigits(const std::string& text);
std::string contentDisposition(const std::string& filename);

}  // namespace kestil::devserver
