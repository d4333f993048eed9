/*
 * Implements a libzip source over an open file descriptor held in an ArchiveSink. archiveCallback
 * answers the capability, stat, error and free commands itself and hands every other command to
 * one of two helpers. archiveRead reads with pread at readAt. archiveWrite truncates on
 * BEGIN_WRITE and writes with pwrite at writeAt. The two positions move independently, and
 * failures are stored in the sink's zip_error_t for ZIP_SOURCE_ERROR to report.
 */
#include "base/zip_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestil::base {

namespace {

zip_int64_t fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<zip_int64_t>(st.st_size) : -1;
}

zip_int64_t failSys(zip_error_t* e, int code) {
  zip_error_set(e, code, errno);
  return -1;
}

// Moves `at`, the read or the write position, where libzip's seek request says.
zip_int64_t seekTo(ArchiveSink& a, zip_uint64_t& at, void* data, zip_uint64_t len) {
  // The file's current size is the base for a seek relative to the end.
  zip_int64_t size = fileSize(a.fd);
  zip_int64_t to = zip_source_seek_compute_offset(at, static_cast<zip_uint64_t>(size), data, len, &a.error);
  if (to < 0) return -1;
  at = static_cast<zip_uint64_t>(to);
  return 0;
}

zip_int64_t archiveRead(ArchiveSink& a, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      a.readAt = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // A short read is returned as it is, and pread gives 0 at end of file.
      ssize_t n = ::pread(a.fd, data, len, static_cast<off_t>(a.readAt));
      if (n < 0) return failSys(&a.error, ZIP_ER_READ);
      a.readAt += static_cast<zip_uint64_t>(n);
      return n;
    }
    case ZIP_SOURCE_SEEK:
      return seekTo(a, a.readAt, data, len);
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(a.readAt);
    default:
      return 0;  // CLOSE
  }
}

zip_int64_t archiveWrite(ArchiveSink& a, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  switch (cmd) {
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_REMOVE:
      // Both commands empty the file and restart at offset zero, so libzip rewrites the whole
      // archive rather than updating it in place.
      a.writeAt = 0;
      return ::ftruncate(a.fd, 0) == 0 ? 0 : failSys(&a.error, ZIP_ER_WRITE);
    case ZIP_SOURCE_WRITE: {
      const char* p = static_cast<const char*>(data);
      zip_uint64_t left = len;
      // Retries after EINTR and after partial writes until all len bytes are written, so libzip
      // sees either the full length or an error.
      while (left > 0) {
        ssize_t n = ::pwrite(a.fd, p, left, static_cast<off_t>(a.writeAt));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failSys(&a.error, ZIP_ER_WRITE);
        p += n;
        left -= static_cast<zip_uint64_t>(n);
        a.writeAt += static_cast<zip_uint64_t>(n);
      }
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE:
      return seekTo(a, a.writeAt, data, len);
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(a.writeAt);
    default:
      return 0;  // COMMIT_WRITE, ROLLBACK_WRITE: the caller owns the file
  }
}

}  // namespace

zip_int64_t archiveCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& a = *static_cast<ArchiveSink*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      // Declares the source writable, which lets libzip send the write commands that reach
      // archiveWrite.
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &a.error);
      if (!st) return -1;
      zip_stat_init(st);
      zip_int64_t size = fileSize(a.fd);
      if (size < 0) return failSys(&a.error, ZIP_ER_READ);
      st->size = static_cast<zip_uint64_t>(size);
      st->valid |= ZIP_STAT_SIZE;
      // libzip takes the size of the filled stat structure as the result.
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&a.error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
      return archiveRead(a, data, len, cmd);
    default:
      return archiveWrite(a, data, len, cmd);
  }
}

}  // namespace kestil::base
