// The file stamp: a short text from the identity and change times of an open
// file that tells cheaply whether it is still the file that was hashed.
#pragma once

#include <string>
#include <string_view>

namespace kestil::client {

// "%x:%x:%x:%d:%d:%d:%d": device, inode high and low words, last write and
// change time in 100-ns units since 1601, size high and low words. Empty when
// the file cannot be examined or reports no change time; an empty stamp
// switches every stamp-based shortcut off.
std::string fileStamp(int fd);

// True when a record that holds `stamp` and lives in `recordPath` was written
// too soon after the file's last write for the stamp to prove anything: a
// same-size rewrite within the file system's time resolution (whole seconds
// on many file systems, two on FAT) leaves the stamp as it was. Such a record
// is "racily clean" and its stamp match must not be trusted. A record that
// cannot be examined counts as racy.
bool stampIsRacy(std::string_view stamp, const std::string& recordPath);

}  // namespace kestil::client
