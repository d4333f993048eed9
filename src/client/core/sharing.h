// Share options carried by every upload and publish.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kestil::client {

struct UploadOptions {
  bool Encrypt = false;
  bool NotifyUpload = false;
  bool NotifyDownload = false;
  int ExpiryHours = 0;  // 0 leaves the lifetime to the server

  base::Status Validate() const;
  base::OrderedJson toJson() const;
  static base::Result<UploadOptions> fromJson(const base::Json& j);
};

// The expiresAt of a server request for a lifetime in hours: empty for the
// server's default (hours < 1), otherwise now + hours - 1 s in UTC with whole
// seconds, so the server's "at most N hours" check never rounds against us.
std::string expiryInput(int hours);
std::string expiryInput(int hours, std::chrono::system_clock::time_point now);

// "%.1f %s" in B, KB, MB, GB or TB.
std::string shareSize(int64_t bytes);

// The share text and its intro line in the configured language ("en" or
// Chinese). `count` >= 1 adds the file count; `encrypted` adds the password note.
struct ShareText {
  std::string intro;
  std::string text;
};
ShareText composeShareText(std::string_view language, std::string_view name, std::string_view link,
                           std::string_view expiry, int64_t size, int count, bool encrypted, bool complete);

}  // namespace kestil::client
