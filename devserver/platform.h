// The few system calls the reference service makes itself, behind names of
// its own: files opened by descriptor, the data folder's lock, copying a file
// into a socket, ending sockets and taking signals. Each system has its own
// platform_<system>.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/files.h"

namespace kestil::devserver::platform {

// Opens an existing file for reading; an empty Fd when it cannot.
base::Fd openForReading(const std::filesystem::path& path);
// Creates or empties a file (0600) for writing; an empty Fd when it cannot.
base::Fd createForWriting(const std::filesystem::path& path);
// Reads up to `n` bytes from the position: the count, 0 at the end, -1 on error.
int64_t readSome(int fd, char* buf, size_t n);
// Reads up to `n` bytes at `offset`, leaving the position alone; as readSome.
int64_t readAt(int fd, char* buf, size_t n, int64_t offset);
// Opens (creating it, 0600) and locks `path` for this process alone without
// waiting; an empty Fd when another holder has it. The lock lasts as long as
// the descriptor.
base::Fd lockExclusive(const std::filesystem::path& path);

// Hands up to `n` bytes of `file` from `offset` to the socket `socket` inside
// the kernel: the count sent, -1 on error.
int64_t sendFileRange(int socket, int file, int64_t offset, size_t n);
// Ends both directions of a socket, so that a thread blocked on it returns.
void shutdownSocket(int socket);
// Makes a write to a socket whose peer went away fail on the calling thread
// instead of ending the process.
void blockBrokenPipeOnThisThread();

// For the program's main thread, before it starts any other: the stop
// signals (Ctrl+C, a termination request) are kept for waitForStopSignal
// alone, and broken pipes end writes instead of the process.
void takeStopSignals();
// Returns once a stop signal has arrived.
void waitForStopSignal();

}  // namespace kestil::devserver::platform
