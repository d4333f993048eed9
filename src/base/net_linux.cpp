/*
 * Linux versions of the socket helpers: a loopback test on IP literals, and sockets or descriptors
 * kept from child processes through close-on-exec.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestil::base::net {

bool isLoopbackAddress(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // In an IPv4-mapped address, bytes 12 to 15 hold the IPv4 address, so byte 12 is its first
    // octet.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

SocketHandle openSocket(int family, int type, int protocol) {
  // SOCK_CLOEXEC sets close-on-exec at creation, so no fork in another thread can inherit the
  // socket.
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? kNoSocket : fd;
}

int closeSocket(SocketHandle fd) { return ::close(fd); }

void keepFromChildren(SocketHandle fd) {
  int flags = ::fcntl(fd, F_GETFD);
  // Other descriptor flags are kept, and a failed F_GETFD leaves the descriptor untouched.
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace kestil::base::net
