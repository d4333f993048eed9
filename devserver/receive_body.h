// Request bodies that become files: streamed to disk in large blocks and
// hashed on the way, against the length the request declared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "devserver/call.h"

namespace kestil::devserver {

namespace fs = std::filesystem;

struct Received {
  int64_t size = 0;
  std::string sha256;  // raw
  std::string md5;     // raw (only when asked)
};

// Streams the request body into `to`, hashing it on the way; refuses a body
// whose Content-Length is missing or other than `expectedSize`, or that ends early.
base::Result<Received> receiveBody(Call& c, const fs::path& to, int64_t expectedSize, bool withMD5);
// Writes all of `data` to `fd` (named `p` in errors).
base::Status writeAll(int fd, std::string_view data, const fs::path& p);

}  // namespace kestil::devserver
