// Answers whose body is a stored file: a byte range of it, or a whole object
// served with Range and If-Range.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "devserver/call.h"
#include "devserver/records.h"

namespace kestil::devserver {

// Streams [offset, offset+length) of `file` as the response body.
Reply serveFileRange(Call& c, const fs::path& file, int64_t offset, int64_t length, const std::string& contentType,
                     std::function<void(int64_t)> onSent);
// Serves an object with ranges and If-Range; the caller has set the other headers.
Reply serveObject(Call& c, const fs::path& file, const ObjectRec& obj, const std::string& contentType,
                  std::function<void(int64_t sent, bool reachedEnd)> onSent);

}  // namespace kestil::devserver
