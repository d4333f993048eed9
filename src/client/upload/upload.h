// The multipart upload session as the server describes it, and the resume
// record kept for each (server, source path, expiry setting).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestil::client {

inline constexpr int64_t kMaxPartSize = 64LL << 20;
inline constexpr int64_t kPreferredPartSize = 10LL << 20;

struct Part {
  int64_t partNumber = 0;
  std::string uploadUrl;
  std::string etag;
  bool completed = false;
  int64_t expectedSize = 0;
};

struct UploadSession {
  bool directUpload = false;
  std::string id;
  std::string expiresAt;
  std::string mode;
  std::string status;
  std::string uploadToken;  // never written to disk in the clear
  int64_t partSize = 0;
  std::vector<Part> parts;
  std::string downloadUrl;
  bool reused = false;

  base::OrderedJson toJson() const;
  // Keys are matched without regard to letter case; a value of the wrong type
  // is an error.
  static base::Result<UploadSession> fromJson(const base::Json& j);
};

struct UploadState {
  std::string Server;
  std::string Path;
  std::string Checksum;  // empty while a pipelined session has not finished reading
  std::string Token;     // sealed with protect()
  std::string Stamp;
  int64_t Size = 0;
  UploadSession Session;

  base::OrderedJson toJson() const;
  static base::Result<UploadState> fromJson(const base::Json& j);
};

// <config>/uploads/<taskID(server "\n" path "\nexpiry:" hours)>.json
std::string uploadStatePath(const std::string& configDir, std::string_view server, std::string_view absPath,
                            int expiryHours);

// The MIME type of a path by its extension; "application/octet-stream" when
// the extension is missing or unknown.
std::string contentType(std::string_view path);

}  // namespace kestil::client
