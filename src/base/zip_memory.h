// ZIP archives held in memory, over libzip (which nothing outside base
// includes): read entry by entry, or written whole as a flat archive of stored
// entries. Errors carry libzip's own text, so a caller can say which archive
// and which entry it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestil::base {

class ZipReader {
 public:
  struct Entry {
    std::string name;
    uint64_t size = 0;  // uncompressed
  };

  // One entry's bytes, read in order.
  class File {
   public:
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    ~File();
    // Up to n bytes; 0 at the end.
    Result<size_t> read(char* buf, size_t n);

   private:
    friend class ZipReader;
    struct Impl;
    explicit File(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
  };

  // The archive in `bytes`, which must outlive the reader; its directory is
  // checked for consistency before anything is read.
  static Result<ZipReader> open(std::string_view bytes);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  size_t count() const;
  Result<Entry> entry(size_t index) const;
  Result<File> openEntry(size_t index) const;

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The archive of `entries` (name, bytes) in their order, every entry stored
// uncompressed with UTF-8 names and the modification time `mtime` (seconds
// since 1970-01-01 UTC), so the same entries give the same bytes. An entry's
// error reads "name: reason".
Result<std::string> storedZip(const std::vector<std::pair<std::string, std::string>>& entries, int64_t mtime);

}  // namespace kestil::base
