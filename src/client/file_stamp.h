// The file stamp: a short text from the identity and change times of an open
// file that tells cheaply whether it is still the file that was hashed.
#pragma once

#include <string>

namespace kestil::client {

// "%x:%x:%x:%d:%d:%d:%d": device, inode high and low words, last write and
// change time in 100-ns units since 1601, size high and low words. Empty when
// the file cannot be examined or reports no change time; an empty stamp
// switches every stamp-based shortcut off.
std::string fileStamp(int fd);

}  // namespace kestil::client
