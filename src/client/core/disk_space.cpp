/*
 * Compares the space freeSpace reports for a folder with the bytes needed, and turns a shortfall
 * into an error showing both sizes in shareSize's form; needing exactly what is free passes.
 */
#include "client/core/disk_space.h"

#include "base/utf8.h"
#include "client/core/sharing.h"
#include "client/files/file_ops.h"

namespace kestil::client {

base::Status checkDiskSpace(const std::string& dir, int64_t needed, const char* pattern) {
  auto free = freeSpace(dir);
  if (!free || needed <= *free) return {};
  return base::fail(base::format(pattern, {shareSize(needed), shareSize(*free)}));
}

}  // namespace kestil::client
