// The types a system names an open file and a socket by, chosen once per
// system here so that the headers above them (client/files/file_ops.h,
// base/net.h) say the same on each and only their platform files differ.
#pragma once

namespace kestil::base {

#if defined(__linux__)
// File descriptors.
using FileHandle = int;
inline constexpr FileHandle kNoFileHandle = -1;
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#else
#error "base/handles.h has handle types for Linux only so far"
#endif

}  // namespace kestil::base
