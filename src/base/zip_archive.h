// The archive file as a libzip source over our own descriptor, so libzip
// never makes a temporary file of its own; one implementation per platform
// (zip_archive_linux.cpp). Only zip_writer.cpp uses it.
#pragma once

#include <zip.h>

namespace kestil::base {

// The archive file: writes go straight to the descriptor at the write
// position libzip asks for.
struct ArchiveSink {
  int fd = -1;
  zip_uint64_t writeAt = 0;
  zip_uint64_t readAt = 0;
  zip_error_t error{};
};

// libzip's source callback for an ArchiveSink passed as `user`.
zip_int64_t archiveCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd);

}  // namespace kestil::base
