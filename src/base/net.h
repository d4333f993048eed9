// The few socket-level calls the HTTP client makes itself; one implementation
// per platform (net_linux.cpp).
#pragma once

#include <string>

#include "base/handles.h"

namespace kestil::base::net {

// Whether `text` is an IP address literal of the loopback interface:
// 127.0.0.0/8, ::1, or an IPv4-mapped 127 address.
bool isLoopbackAddress(const std::string& text);

// A socket for the HTTP client that child processes do not inherit; kNoSocket
// on failure.
SocketHandle openSocket(int family, int type, int protocol);
int closeSocket(SocketHandle fd);
// Marks a descriptor made by another library (Asio's sockets) so that child
// processes do not inherit it.
void keepFromChildren(SocketHandle fd);

}  // namespace kestil::base::net
