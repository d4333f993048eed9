// Reading sources for uploads: the checksum text, whole-file hashing with
// cancellation, and readers over a byte range of an open file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "client/core/storage.h"

namespace kestil::client {

// "sha256 " + Base64 of the digest: the one form a SHA-256 travels in, to the
// server and into every state file.
std::string checksumText(const base::Digest256& digest);
// The text has the form above and carries exactly 32 bytes.
bool validChecksumText(std::string_view text);

// Reads from the file's current position to its end and returns the checksum
// text; the read error or the context's error otherwise.
base::Result<std::string> digestFile(const base::Context& ctx, int fd);
// The SHA-256 of everything `r` yields up to its end.
base::Result<base::Digest256> sha256ToEnd(const Reader& r);

// A reader over `length` bytes of `fd` from `offset` (positioned reads, so the
// descriptor's own position is left alone). It ends after `length` bytes or at
// the end of the file, whichever comes first.
Reader fileRangeReader(int fd, int64_t offset, int64_t length);

// Fills all of `buf` from `r`; a reader that ends sooner fails with the
// changed-file message, since a source only comes up short when it shrank.
base::Status readFull(const Reader& r, char* buf, size_t n);

// Removes the checksum cache entry of `key` (a source's absolute path).
void forgetChecksum(const std::string& configDir, std::string_view key);

// "上传时文件发生变化，请重新上传".
base::Error fileChangedError();

}  // namespace kestil::client
