// The archive the setup program carries: every file it installs, checked
// against the archive's own SHA-256 list before anything is written.
//
// The archive is appended to the setup program's own file at build time,
// followed by a trailer giving its length, so the program reads it from its
// file without unpacking anything to disk.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestil::clientinstall {

// Entry name → content.
using PayloadFiles = std::map<std::string, std::string>;

inline constexpr const char* kChecksumFile = "SHA256SUMS.json";
inline constexpr int64_t kMaxEntrySize = 80LL * 1024 * 1024;
inline constexpr int64_t kMaxPayloadSize = 150LL * 1024 * 1024;

// The archive carried by the program file `image` (its bytes).
base::Result<std::string_view> embeddedPayload(std::string_view image);
// Unpacks and verifies an archive held in memory.
base::Result<PayloadFiles> unpackPayload(std::string_view zip);

// A flat, stored, deterministic archive of `entries` in their order, followed
// by SHA256SUMS.json listing each of them.
base::Result<std::string> buildPayload(const std::vector<std::pair<std::string, std::string>>& entries);
// A flat, stored archive of exactly `entries` (no checksum list added).
base::Result<std::string> buildZip(const std::vector<std::pair<std::string, std::string>>& entries);
// The setup program `stub` with `zip` attached.
std::string attachPayload(std::string_view stub, std::string_view zip);

}  // namespace kestil::clientinstall
