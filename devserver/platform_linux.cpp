/*
 * Linux versions of the platform calls. Every descriptor is opened close-on-exec; read, pread and
 * sendfile are retried when a signal interrupts them, and any other failure comes back as -1 with
 * errno set. The data folder's lock is a non-blocking flock. The stop signals must be blocked by
 * takeStopSignals on the main thread before other threads start, so that they inherit the mask and
 * waitForStopSignal can collect the signal synchronously with sigwait.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "devserver/platform.h"

namespace kestil::devserver::platform {

namespace {

// SIGINT and SIGTERM. takeStopSignals and waitForStopSignal both build their set here, so the set
// that is blocked is the same set that is waited on.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

base::Fd openForReading(const std::filesystem::path& path) {
  return base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

base::Fd createForWriting(const std::filesystem::path& path) {
  return base::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

// Only EINTR is retried; any other error returns -1 at once, and 0 means end of file.
int64_t readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

int64_t readAt(int fd, char* buf, size_t n, int64_t offset) {
  for (;;) {
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

base::Fd lockExclusive(const std::filesystem::path& path) {
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // flock refuses when another open file holds the lock. Resetting closes the descriptor, so the
  // caller gets an empty Fd, although the file has still been created.
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.reset();
  return fd;
}

int64_t sendFileRange(int socket, int file, int64_t offset, size_t n) {
  for (;;) {
    off_t off = static_cast<off_t>(offset);
    // Because an offset pointer is passed, the file's own position is left alone. The pointer is
    // reset from `offset` on each retry.
    ssize_t sent = ::sendfile(socket, file, &off, n);
    if (sent >= 0 || errno != EINTR) return sent;
  }
}

void shutdownSocket(int socket) { ::shutdown(socket, SHUT_RDWR); }

void blockBrokenPipeOnThisThread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // This changes only the calling thread's mask, so a broken pipe makes the write fail rather than
  // delivering the signal.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void takeStopSignals() {
  // Blocked here, so every thread started later inherits the mask and only
  // waitForStopSignal sees them.
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Ignored for the whole process as well, so threads that did not block it also see failed writes
  // instead of being ended.
  signal(SIGPIPE, SIG_IGN);
}

void waitForStopSignal() {
  sigset_t set = stopSignals();
  int sig = 0;
  // The signal number is not used; this only waits for one to arrive.
  sigwait(&set, &sig);
}

}  // namespace kestil::devserver::platform
