/*
 * Linux console input: a line reader over one descriptor, echo control through termios, a signal
 * hook and a starter for the window program. Both reader methods share `buf_`, whose unread bytes
 * lie between `start_` and `end_`, so whatever one reads ahead the other still finds. `readLine`
 * waits in poll on the input and on an eventfd that a cancelled context writes to, while
 * `takePastedLine` reads only until a short deadline. The hook blocks SIGINT and SIGTERM and reads
 * them from a signalfd on a thread of its own, so it must exist before other threads start.
 */
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "clientcli/input.h"

extern char** environ;

namespace kestil::clientcli {

base::Result<std::string> LineReader::readLine(const base::Context& ctx) {
  std::string line;
  // When the eventfd cannot be made, `wake` is empty and poll watches only the input, so a cancel
  // is noticed at the next input rather than at once.
  base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto reg = ctx.onCancel([fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  for (;;) {
    // A full line is returned with its "\n"; anything after it stays buffered for the next call.
    for (size_t i = start_; i < end_; ++i) {
      if (buf_[i] == '\n') {
        line.append(buf_ + start_, i + 1 - start_);
        start_ = i + 1;
        return line;
      }
    }
    // No line break yet: the partial bytes move into `line` and the buffer is emptied, so the next
    // read fills it from the start.
    line.append(buf_ + start_, end_ - start_);
    start_ = end_ = 0;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int ready = ::poll(fds, wake ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::string("read input: ") + std::strerror(errno));
    }
    // Checked after every wake, so a cancel wins even when input is ready at the same moment.
    if (auto st = ctx.err(); !st) return std::unexpected(st.error());
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0) {
      // EAGAIN covers an input set non-blocking: poll is simply called again.
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::fail(std::string("read input: ") + std::strerror(errno));
    }
    // The partial line held in `line` is dropped here, and the buffer is already empty.
    if (n == 0) return base::fail("EOF");
    end_ = static_cast<size_t>(n);
  }
}

std::optional<std::string> LineReader::takePastedLine(const std::function<bool(std::string_view)>& wanted,
                                                      std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const char* begin = buf_ + start_;
    const char* nl = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    if (nl != nullptr) {
      std::string line(begin, nl + 1);
      // A refused line stays in the buffer untouched, with `start_` unchanged, for `readLine`.
      if (!wanted(line)) return std::nullopt;
      start_ += line.size();
      return line;
    }
    // Keep what is buffered and make room behind it; a line longer than the
    // buffer is left to readLine.
    std::memmove(buf_, buf_ + start_, end_ - start_);
    // For example, with `start_` 100 and `end_` 150, the 50 unread bytes move to 0..50, so `end_`
    // becomes 50 and `start_` 0.
    end_ -= start_;
    start_ = 0;
    if (end_ == sizeof buf_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is counted again on each pass; under one millisecond it truncates to 0, and
    // poll then only looks without waiting.
    if (left.count() < 0) return std::nullopt;
    pollfd fds[1] = {{fd_, POLLIN, 0}};
    int ready = ::poll(fds, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::read(fd_, buf_ + end_, sizeof buf_ - end_);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // On end of input or an error nothing is taken, but bytes already read stay buffered for
    // `readLine`.
    if (n <= 0) return std::nullopt;
    end_ += static_cast<size_t>(n);
  }
}

int consoleInput() { return STDIN_FILENO; }

std::function<void()> muteInput(int fd) {
  termios saved{};
  // `tcgetattr` fails on an input that is not a terminal, so the restorer does nothing.
  if (::tcgetattr(fd, &saved) != 0) return [] {};
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return [] {};
  return [fd, saved] { ::tcsetattr(fd, TCSANOW, &saved); };
}

struct InterruptHook::Impl {
  sigset_t mask{};
  sigset_t previous{};
  base::Fd signals;
  base::Fd stop;
  std::thread watcher;
};

// Both signals cancel the same context.
InterruptHook::InterruptHook(base::Context ctx) : InterruptHook([ctx] { ctx.cancel(); }, [ctx] { ctx.cancel(); }) {}

InterruptHook::InterruptHook(std::function<void()> onInterrupt, std::function<void()> onTerminate)
    : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->mask);
  sigaddset(&impl_->mask, SIGINT);
  sigaddset(&impl_->mask, SIGTERM);
  // Blocked before any worker thread exists, so every thread inherits the mask
  // and the signals are only ever read from the signalfd.
  pthread_sigmask(SIG_BLOCK, &impl_->mask, &impl_->previous);
  impl_->signals = base::Fd(::signalfd(-1, &impl_->mask, SFD_CLOEXEC));
  impl_->stop = base::Fd(::eventfd(0, EFD_CLOEXEC));
  impl_->watcher = std::thread([sig = impl_->signals.get(), stop = impl_->stop.get(), onInterrupt, onTerminate] {
    for (;;) {
      pollfd fds[2] = {{sig, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is checked before any signal is read, so the destructor's join returns even while a
      // signal is pending.
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      if (::read(sig, &info, sizeof info) != sizeof info) continue;
      if (info.ssi_signo == SIGINT) {
        onInterrupt();
      } else {
        // Only SIGINT and SIGTERM are in the mask, so anything else read here is SIGTERM.
        onTerminate();
      }
    }
  });
}

// The mask is restored only after the watcher has been joined.
InterruptHook::~InterruptHook() {
  uint64_t one = 1;
  (void)!::write(impl_->stop.get(), &one, sizeof one);
  impl_->watcher.join();
  pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
}

base::Status LaunchURL(const std::string& link) {
  char self[PATH_MAX];
  // `readlink` adds no terminating zero, so one byte is kept free for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) return base::fail(base::systemError("readlink", "/proc/self/exe", errno));
  self[n] = '\0';
  std::string program = base::joinPath(base::dirName(self), "kestil-desktop-window");
  std::vector<char*> argv{program.data()};
  std::string arg = link;
  // An empty link starts the window with no argument.
  if (!link.empty()) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The window outlives this process; its own session keeps a terminal's
  // hang-up from taking it down.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // The child is not waited for, and it gets this process's environment.
  int err = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return base::fail(base::systemError("start", program, err));
  return {};
}

}  // namespace kestil::clientcli
