#include <sys/stat.h>

#include <charconv>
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

constexpr int64_t kSecond100ns = 10000000LL;
// A stamp with a whole-second write time most likely comes from a file system
// that keeps no more; FAT keeps even seconds, so two cover both. Finer file
// systems take their times from the kernel's tick clock, a few milliseconds.
constexpr int64_t kCoarseResolution = 2 * kSecond100ns;
constexpr int64_t kFineResolution = kSecond100ns / 100;

// Field 4 of a stamp: the last write time.
bool stampWriteTime(std::string_view stamp, int64_t& out) {
  for (int field = 0; field < 3; ++field) {
    size_t colon = stamp.find(':');
    if (colon == std::string_view::npos) return false;
    stamp.remove_prefix(colon + 1);
  }
  std::string_view text = stamp.substr(0, stamp.find(':'));
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool stampIsRacy(std::string_view stamp, const std::string& recordPath) {
  int64_t written = 0;
  struct stat rec {};
  if (!stampWriteTime(stamp, written) || ::stat(recordPath.c_str(), &rec) != 0) return true;
  // The record's own modification time is when it was written, by the same
  // clock that stamps files; a file written at or after that moment (to the
  // resolution of its times) may differ from what the record describes.
  const int64_t resolution = written % kSecond100ns == 0 ? kCoarseResolution : kFineResolution;
  return written + resolution > fileTime(rec.st_mtim);
}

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
