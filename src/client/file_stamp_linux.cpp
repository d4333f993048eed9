#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

#include "client/file_stamp.h"

namespace kestil::client {

namespace {

// Seconds between 1601-01-01 and 1970-01-01, so stamps keep the same epoch and
// units on every platform.
constexpr int64_t kEpochDelta100ns = 116444736000000000LL;

int64_t fileTime(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 10000000LL + t.tv_nsec / 100 + kEpochDelta100ns;
}

}  // namespace

std::string fileStamp(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  if (st.st_ctim.tv_sec == 0 && st.st_ctim.tv_nsec == 0) return {};
  const uint64_t ino = static_cast<uint64_t>(st.st_ino);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  char buf[160];
  std::snprintf(buf, sizeof buf, "%" PRIx64 ":%" PRIx32 ":%" PRIx32 ":%" PRId64 ":%" PRId64 ":%" PRIu32 ":%" PRIu32,
                static_cast<uint64_t>(st.st_dev), static_cast<uint32_t>(ino >> 32), static_cast<uint32_t>(ino),
                fileTime(st.st_mtim), fileTime(st.st_ctim), static_cast<uint32_t>(size >> 32),
                static_cast<uint32_t>(size));
  return buf;
}

}  // namespace kestil::client
