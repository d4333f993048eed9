// Writing standard ZIP archives of stored (uncompressed) entries into an open
// file. The same entries with the same bytes give the same archive bytes:
// names, sizes, times and modes come only from the entries, nothing from the
// clock or the machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestil::base {

struct ZipEntry {
  std::string name;  // "/"-separated path inside the archive
  int64_t size = 0;  // the byte count the content is expected to give
  int64_t mtime = 0;  // seconds since 1970-01-01 UTC
  uint32_t mode = 0;  // st_mode: file type and permission bits
};

// Supplies the entries' bytes while the archive is written: open(i), reads
// until a read gives 0, then end(i, copied), which may refuse what it got.
class ZipContent {
 public:
  virtual ~ZipContent() = default;
  virtual Status open(size_t index) = 0;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  virtual Status end(size_t index, int64_t copied) = 0;
};

// Writes the archive into `fd` (truncated first) in entry order. The first
// error of `content` is the one returned.
Status writeZip(int fd, const std::vector<ZipEntry>& entries, ZipContent& content);

}  // namespace kestil::base
