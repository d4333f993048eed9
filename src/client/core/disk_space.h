// The check before writing a large file: enough room left on the file system.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kestil::client {

// Fails with `pattern` (its two %s: the bytes needed, the bytes free) when
// the file system holding `dir` has less than `needed` bytes left for this
// user; passes when that cannot be told.
inline constexpr const char* kNoSpaceForDownload = "磁盘空间不足：下载需要 %s，目标位置只剩 %s";
base::Status checkDiskSpace(const std::string& dir, int64_t needed, const char* pattern = kNoSpaceForDownload);

}  // namespace kestil::client
